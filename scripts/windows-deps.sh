#!/usr/bin/env bash
# Builds the libraries the Windows DLLs link that Debian ships for Linux only (JsonCpp,
# libb64, OpenSSL's libcrypto for the simulated engine) from their Debian source
# packages, at the versions installed for the Linux build, with the mingw-w64 toolchain,
# into <prefix> (default build-win/deps). A prefix whose stamp names the same versions is
# kept as it is.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
prefix=$(realpath -m "${1:-$root/build-win/deps}")
toolchain=$root/cmake/mingw-w64-x86_64.cmake
jobs=$(nproc)
[ "$jobs" -gt 6 ] && jobs=6

# The source packages of these, at the versions installed.
sources=$(dpkg-query -W -f='${source:Package}=${source:Version}\n' libjsoncpp-dev libb64-dev \
  libssl-dev)
stamp_text=$sources
if [ -f "$prefix/stamp" ] && [ "$(cat "$prefix/stamp")" = "$stamp_text" ]; then
  echo "windows-deps: $prefix is up to date"
  exit 0
fi

sudo_cmd=""
[ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
work=$(mktemp -d)
src_list=/etc/apt/sources.list.d/ovk-windows-deps-src.sources
src_legacy_list=/etc/apt/sources.list.d/ovk-windows-deps-src.list
cleanup() {
  rm -rf "$work"
  if [ -f "$src_list" ] || [ -f "$src_legacy_list" ]; then
    $sudo_cmd rm -f "$src_list" "$src_legacy_list"
    $sudo_cmd apt-get update -qq || true
  fi
}
trap cleanup EXIT

# A source entry for every suite of the Debian archive the binary packages come from, for
# this run only (other repositories need not offer sources).
{
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && [ "$f" != "$src_list" ] || continue
    grep -q '^Types:.*\bdeb\b' "$f" || continue
    grep -q 'debian-archive-keyring' "$f" || continue
    sed -E 's/^Types:.*/Types: deb-src/' "$f"
    echo
  done
} | $sudo_cmd tee "$src_list" >/dev/null
if [ -f /etc/apt/sources.list ]; then
  sed -n 's/^deb /deb-src /p' /etc/apt/sources.list | $sudo_cmd tee "$src_legacy_list" >/dev/null
fi
$sudo_cmd apt-get update -qq ||
  echo "windows-deps: apt-get update reported errors; trying the source packages anyway"

cd "$work"
for src in $sources; do
  # The Linux build's version where the archive still has it, else the archive's own.
  if ! apt-get source -qq --only-source "$src" >/dev/null 2>&1; then
    echo "windows-deps: $src is not in the archive; building ${src%%=*} as the archive has it"
    apt-get source -qq --only-source "${src%%=*}" >/dev/null
  fi
done
rm -rf "$prefix"
mkdir -p "$prefix/include" "$prefix/lib"

# JsonCpp: its own CMake build, static only.
cmake -S "$(echo libjsoncpp-*/)" -B jsoncpp-build -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF \
  -DBUILD_STATIC_LIBS=ON -DBUILD_OBJECT_LIBS=OFF -DJSONCPP_WITH_TESTS=OFF \
  -DJSONCPP_WITH_POST_BUILD_UNITTEST=OFF -DJSONCPP_WITH_PKGCONFIG_SUPPORT=OFF >/dev/null
cmake --build jsoncpp-build -j "$jobs" >/dev/null
cmake --install jsoncpp-build >/dev/null

# libb64: two C files.
b64=$(echo libb64-*/)
mkdir -p "$prefix/include/b64"
cp "$b64"include/b64/*.h "$prefix/include/b64/"
for c in cencode cdecode; do
  x86_64-w64-mingw32-gcc-posix -O2 -I"$b64"include -c "${b64}src/$c.c" -o "$c.o"
done
x86_64-w64-mingw32-ar rcs "$prefix/lib/libb64.a" cencode.o cdecode.o

# libcrypto: the static library and headers only.
(
  cd "$(echo openssl-*/)"
  CC=x86_64-w64-mingw32-gcc-posix AR=x86_64-w64-mingw32-ar RANLIB=x86_64-w64-mingw32-ranlib \
    RC=x86_64-w64-mingw32-windres ./Configure mingw64 no-shared no-tests \
    no-module no-engine --prefix="$prefix" --libdir=lib >/dev/null
  make -j "$jobs" build_libs >/dev/null 2>&1 || make build_libs
  make install_dev >/dev/null
)
printf '%s' "$stamp_text" >"$prefix/stamp"
echo "windows-deps: built into $prefix"
