#!/usr/bin/env bash
# Fails, naming the files and the first lines to change, when a C or C++ file of the
# repository is not as clang-format (with the root .clang-format) writes it.
# Fix with: git ls-files '*.cpp' '*.h' '*.c' | xargs clang-format -i
set -euo pipefail
root=${1:?usage: check_format.sh <repository root>}
cd "$root"
command -v clang-format >/dev/null 2>&1 ||
  { echo "format check: clang-format is missing (scripts/packages.txt installs it)" >&2; exit 1; }
mapfile -t files < <(git ls-files '*.cpp' '*.h' '*.c' 2>/dev/null || find . -path ./build\* -prune -o \( -name '*.cpp' -o -name '*.h' -o -name '*.c' \) -print)
[ "${#files[@]}" -gt 0 ] || { echo "format check: no source files found under $root" >&2; exit 1; }
bad=0
for f in "${files[@]}"; do
  if ! out=$(clang-format --dry-run -Werror "$f" 2>&1); then
    bad=$((bad + 1))
    printf '%s\n' "$out" | head -6
  fi
done
if [ "$bad" -gt 0 ]; then
  echo "format check: $bad of ${#files[@]} files differ from clang-format's output"
  exit 1
fi
echo "format check: ${#files[@]} files as clang-format writes them"
