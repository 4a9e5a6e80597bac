#!/usr/bin/env bash
# Prepares the Autobahn|C++ test: unpacks the headers of Autobahn|C++ and of the
# MessagePack library it is written for from their Debian packages into DIR/root (installed,
# they would replace the project's Boost 1.81 by the 1.74 that libboost-dev names), then
# builds the test client against them.
#
#   autobahn_cpp_setup.sh DIR BUILD_DIR TARGET
set -euo pipefail
dir=${1:?usage: autobahn_cpp_setup.sh DIR BUILD_DIR TARGET}
build=${2:?usage: autobahn_cpp_setup.sh DIR BUILD_DIR TARGET}
target=${3:-}
packages=(autobahn-cpp-dev libmsgpack-cxx-dev)

if [ -z "$target" ]; then
  echo "autobahn-cpp test: websocketpp, Boost.Thread 1.81 or OpenSSL was not found when the" \
    "build was configured (scripts/install-deps.sh installs them; configure again)" >&2
  exit 1
fi

archive_version() {
  apt-cache show --no-all-versions "$1" 2>/dev/null | sed -n 's/^Version: //p' | head -1
}
# A machine that had every listed package already may have no package lists at all
# (install-deps.sh updates them only when it installs): read them once then.
if [ -z "$(archive_version "${packages[0]}")" ]; then
  echo "autobahn-cpp test: no package lists; running apt-get update"
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update -q >&2
fi
# The archive's versions now: unpacked again when they change.
stamp_text=""
for pkg in "${packages[@]}"; do
  version=$(archive_version "$pkg")
  [ -n "$version" ] || { echo "autobahn-cpp test: $pkg is not in the package lists" >&2; exit 1; }
  stamp_text+="$pkg=$version "
done
if [ -f "$dir/stamp" ] && [ "$(cat "$dir/stamp")" = "$stamp_text" ]; then
  echo "autobahn-cpp test: headers unpacked already ($stamp_text)"
else
  rm -rf "$dir"
  mkdir -p "$dir/root"
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  chmod 755 "$work" # apt's download user writes there
  (cd "$work" && apt-get download -q "${packages[@]}")
  for deb in "$work"/*.deb; do
    dpkg -x "$deb" "$dir/root"
  done
  echo "$stamp_text" > "$dir/stamp"
  echo "autobahn-cpp test: unpacked $stamp_text"
fi
cmake --build "$build" --target "$target"
