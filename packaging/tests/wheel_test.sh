#!/usr/bin/env bash
# The wheel as a user gets it: pip builds it from the source tree (setup.py, through the
# project's CMake), it is installed into a new virtual environment that sees the system's
# NumPy, and the example call runs with it under kiv emulate from a folder outside the source
# tree. Checks what the wheel carries (the module, its stubs, py.typed, NumPy as a dependency,
# none of the project's shared libraries) and that its version, the module's and kiv's agree.
# Usage: wheel_test.sh PYTHON SOURCE_DIR KIV EXAMPLES_DIR VERSION
set -euo pipefail
python="$1" source="$2" kiv="$3" examples="$4" version="$5"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work"
unset PYTHONPATH
export PYTHONDONTWRITEBYTECODE=1

"$python" -m pip wheel "$source" --no-build-isolation --no-deps --no-index --wheel-dir wheels \
  --quiet
wheels=(wheels/*.whl)
if [[ ${#wheels[@]} -ne 1 || ${wheels[0]} != wheels/kiv-"$version"-* ]]; then
  echo "expected one wheel of kiv $version, found: ${wheels[*]}" >&2
  exit 1
fi

# The system's pip installs into the environment it runs in, so the environment needs none of
# its own.
"$python" -m venv --system-site-packages --without-pip venv
venv/bin/python -m pip install --no-index --quiet "${wheels[0]}"
venv/bin/python - "$version" <<'PYTHON'
import importlib.metadata
import pathlib
import subprocess
import sys

import kiv
import kiv.dask

version = sys.argv[1]
package = pathlib.Path(kiv.__file__).parent
problems = []
if not package.is_relative_to(sys.prefix):
    problems.append(f"kiv imported from {package}, not from the environment {sys.prefix}")
if not kiv.__version__ == importlib.metadata.version("kiv") == version:
    problems.append(f"versions: module {kiv.__version__}, wheel "
                    f"{importlib.metadata.version('kiv')}, project {version}")
# Spaces and quotes in a marker vary with the version of setuptools that wrote it.
requirements = [r.replace(" ", "").replace("'", '"') for r in importlib.metadata.requires("kiv")]
if requirements != ["numpy", 'distributed;extra=="dask"']:
    problems.append(f"requirements: {importlib.metadata.requires('kiv')}")
for name in ("__init__.pyi", "py.typed", "dask.py", "dask.pyi"):
    if not (package / name).is_file():
        problems.append(f"{name} missing from {package}")
needed = subprocess.run(["readelf", "-d", kiv.__file__], check=True, capture_output=True,
                        text=True).stdout
if "libkiv" in needed:
    problems.append(f"{kiv.__file__} needs a shared library of the project:\n{needed}")
if problems:
    sys.exit("\n".join(problems))
print(f"kiv {version} from {package}")
PYTHON
test "$("$kiv" --version | cut -d' ' -f2)" = "$version"

"$kiv" emulate --device "$work/kiv0" -- \
  venv/bin/python "$source/examples/run_host_call.py" --device "$work/kiv0" "$examples"
