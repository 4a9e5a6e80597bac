#!/usr/bin/env bash
# Builds the Windows x64 DLLs into build-win/ (or OVK_WINDOWS_BUILD_DIR) with Debian's
# mingw-w64: ovkplug.dll, the simulated engine as engines/<variant>/tpx64.dll, and the
# tests as .exe programs for Wine. Installs what is missing first (scripts/packages.txt)
# and builds the dependencies Debian has no Windows build of into build-win/deps once.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh
build=$(realpath -m "${OVK_WINDOWS_BUILD_DIR:-build-win}")
bash scripts/windows-deps.sh "$build/deps"
werror=OFF
[ "${CI:-}" = "true" ] && werror=ON
jobs=$(nproc)
cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DOVK_WINDOWS_DEPS="$build/deps" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOVK_WERROR=$werror \
  -DOVK_HOST=OFF -DOVK_BENCH=OFF
cmake --build "$build" -j "$jobs"
