#!/usr/bin/env bash
# The Debian package as a user gets it: cpack makes it from the build, it is unpacked into a
# scratch root, and the programs there run as installed: `kiv --version`, `kiv package validate`
# on an installed example, the example call under the installed `kiv emulate` with kiv and with
# the Python module. Checks its version and that its dependencies are declared.
# Usage: debian_package_test.sh CPACK BUILD_DIR VERSION
set -euo pipefail
cpack="$1" build="$2" version="$3"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

"$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" ||
  { cat "$work/cpack.log" >&2; exit 1; }
deb="$(find "$work/out" -maxdepth 1 -name '*.deb')"
echo "$(basename "$deb"): $(du -h "$deb" | cut -f1)"
test "$(dpkg-deb -f "$deb" Package)" = kiv
test "$(dpkg-deb -f "$deb" Version)" = "$version"
depends="$(dpkg-deb -f "$deb" Depends)"
echo "Depends: $depends"
for package in libc6 libstdc++6 libfmt libcapnp libelf1 python3 python3-numpy; do
  if [[ ", $depends" != *", $package"* ]]; then
    echo "Depends lacks $package" >&2
    exit 1
  fi
done
# libkiv.so sits where the loader looks without configuration; the package refreshes its cache.
dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./postinst | grep -q ldconfig

root="$work/root"
dpkg-deb -x "$deb" "$root"
usr="$root/usr"
examples="$usr/share/kiv/examples"
for file in "lib/libkiv.so.$version" lib/libkiv_runtime.a lib/libkiv_emulator.so \
  lib/kiv/libkiv_emulator_preload.so include/kiv/runtime/runtime.hpp include/kiv/version.hpp \
  lib/cmake/kiv/kivConfig.cmake lib/pkgconfig/kiv.pc lib/pkgconfig/kiv-shared.pc \
  share/man/man1/kiv.1 share/bash-completion/completions/kiv \
  lib/python3/dist-packages/kiv/__init__.pyi lib/python3/dist-packages/kiv/py.typed \
  lib/python3/dist-packages/kiv/dask.py lib/python3/dist-packages/kiv/dask.pyi \
  share/kiv/examples/dask_map.py \
  share/kiv/examples/example-package.json share/kiv/examples/consumer/CMakeLists.txt; do
  test -e "$usr/$file" || { echo "the package lacks /usr/$file" >&2; exit 1; }
done

test "$("$usr/bin/kiv" --version | cut -d' ' -f2)" = "$version"
"$usr/bin/kiv" package validate "$examples/example.kivpkg"
"$usr/bin/kiv" emulate --device "$work/kiv0" -- \
  "$usr/bin/kiv" run --device "$work/kiv0" --config "$examples/example.kivcfg" \
  --package "$examples/example.kivpkg" --bootloader "$examples/example-bootloader.elf" \
  --call graph --input "$examples/example-graph-input.bin" --output "$work/answer.bin"
cmp "$work/answer.bin" "$examples/example-graph-expected.bin"

site_packages="$usr/lib/python3/dist-packages"
test "$(PYTHONPATH="$site_packages" /usr/bin/python3 -c 'import kiv.dask; print(kiv.__version__)')" = \
  "$version"
(cd "$work" && "$usr/bin/kiv" emulate --device "$work/kiv1" -- \
  env PYTHONPATH="$site_packages" PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 \
  "$examples/run_host_call.py" --device "$work/kiv1" "$examples")
