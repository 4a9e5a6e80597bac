#!/usr/bin/env bash
# The manual pages render without a warning from man or groff, as lintian renders them in
# the packages; this runs in every build, the package build only in some.
set -euo pipefail
[ "$#" -gt 0 ] || { echo "usage: man_pages.sh PAGE..." >&2; exit 2; }
command -v man >/dev/null 2>&1 ||
  { echo "man page check: man is missing (scripts/packages.txt installs man-db)" >&2; exit 1; }
rc=0
for page in "$@"; do
  if ! out=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 \
      man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null); then
    echo "man page check: man could not render $page: $out"
    rc=1
  elif [ -n "$out" ]; then
    echo "man page check: $page:"
    echo "$out"
    rc=1
  fi
done
[ "$rc" -ne 0 ] || echo "man page check: $* clean"
exit "$rc"
