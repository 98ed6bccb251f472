# shellcheck shell=bash
# Sourced by the scripts that build, from the top of the clone: the compiler cache that
# scripts/setup installs, for every build folder (the launchers take effect when a folder is
# first configured). Paths are taken relative to the clone, so that a fresh clone elsewhere
# reuses what an earlier one compiled.
if command -v ccache >/dev/null; then
  export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
  export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true
fi
