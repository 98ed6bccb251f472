"""Builds the kiv Python module through the project's CMake, for pip (see pyproject.toml).

The module's build folder is setuptools' temporary folder under build/, configured from the
default preset (the compiler, build type and options `scripts/test` uses) with
KIV_BUILD_BENCHMARKS off and the interpreter that runs the build; only the target kiv_python
and the libraries it links (statically, so the wheel needs nothing of the project beside it)
are built. The compiler cache is used when it is installed, with paths relative to the source
tree, so that a tree already built compiles little. CMAKE_ARGS (words, as a shell splits them)
adds options to the configuration, such as -DKIV_WARNINGS_AS_ERRORS=ON.
"""

import os
import re
import shlex
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

SOURCE = Path(__file__).resolve().parent


def project_version() -> str:
    """The version the top CMakeLists.txt gives in project(), the one place it is set."""
    text = (SOURCE / "CMakeLists.txt").read_text(encoding="utf-8")
    found = re.search(r"^project\(kiv VERSION ([0-9]+\.[0-9]+\.[0-9]+)\b", text, re.MULTILINE)
    if found is None:
        raise RuntimeError("CMakeLists.txt: no project(kiv VERSION X.Y.Z) line")
    return found.group(1)


class CMakeBuild(build_ext):
    """Builds the package folder python/kiv with CMake and copies it into the wheel's tree."""

    def build_extension(self, ext: Extension) -> None:
        build = Path(self.build_temp).resolve()
        environment = dict(os.environ)
        configure = ["cmake", "--preset", "default", "-B", str(build),
                     "-DKIV_BUILD_BENCHMARKS=OFF", f"-DPython3_EXECUTABLE={sys.executable}"]
        if shutil.which("ccache"):
            configure += ["-DCMAKE_C_COMPILER_LAUNCHER=ccache",
                          "-DCMAKE_CXX_COMPILER_LAUNCHER=ccache"]
            environment.setdefault("CCACHE_BASEDIR", str(SOURCE))
            environment.setdefault("CCACHE_NOHASHDIR", "true")
        configure += shlex.split(os.environ.get("CMAKE_ARGS", ""))
        subprocess.run(configure, cwd=SOURCE, env=environment, check=True)
        subprocess.run(["cmake", "--build", str(build), "--target", "kiv_python"],
                       env=environment, check=True)

        module = Path(self.get_ext_fullpath(ext.name))
        shutil.copytree(build / "python" / "kiv", module.parent, dirs_exist_ok=True,
                        ignore=shutil.ignore_patterns("__pycache__"))
        if not module.is_file():
            raise RuntimeError(f"{build}: the CMake build made no {module.name}"
                               f" for {sys.executable}")
        # Without its debug information, as the Debian package has it: a 40th of the size.
        subprocess.run(["strip", "--strip-unneeded", str(module)], check=True)


setup(
    version=project_version(),
    # The extension module is the package's __init__ (python/CMakeLists.txt).
    ext_modules=[Extension("kiv.__init__", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    # setuptools' own notes on the build go with its other folders, out of the source tree.
    options={"egg_info": {"egg_base": "build"}},
)
