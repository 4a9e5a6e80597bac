#!/usr/bin/env bash
# lintian on the built packages: no error and no warning.
set -euo pipefail
dir=${1:?usage: lintian.sh <packages directory>}
command -v lintian >/dev/null 2>&1 ||
  { echo "lintian check: lintian is missing (scripts/packages.txt installs it)" >&2; exit 1; }
shopt -s nullglob
debs=("$dir"/ovkplug_*.deb "$dir"/ovkplug-sim_*.deb)
[ "${#debs[@]}" -eq 2 ] || { echo "lintian check: expected the two packages in $dir, found ${#debs[@]}" >&2; exit 1; }
rc=0
out=$(lintian --fail-on error,warning --display-level '>=warning' "${debs[@]}" 2>&1) || rc=$?
# Root is what CI runs as; lintian's remark about it is no finding on the packages.
grep -v '^running with root privileges is not recommended!$' <<<"$out" || true
if [ "$rc" -ne 0 ]; then
  echo "lintian check: lintian exited $rc: errors or warnings (above)"
  exit 1
fi
echo "lintian check: ${debs[*]##*/} clean"
