#!/usr/bin/env bash
# Builds the Debian packages ovkplug and ovkplug-sim from this tree with debhelper
# (debian/) and prints the directory that holds them. Usage: scripts/package.sh [OUTDIR]
# (default build/packages). The build runs in a copy of the sources, OUTDIR/ovkplug-src,
# so the tree itself stays as it is.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$root/build/packages}
mkdir -p "$out"
out=$(cd "$out" && pwd)

for tool in dpkg-buildpackage dh fakeroot; do
  command -v "$tool" >/dev/null 2>&1 ||
    { echo "package: $tool is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }
done

src="$out/ovkplug-src"
rm -rf "$src"
mkdir -p "$src"
if git -C "$root" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  # Tracked and new files, none that .gitignore leaves out (build trees, node_modules).
  git -C "$root" ls-files -z --cached --others --exclude-standard |
    (cd "$root" && xargs -0 -r sh -c 'for f; do [ -e "$f" ] && printf "%s\0" "$f"; done' sh) |
    tar -C "$root" --null -T - -cf - | tar -C "$src" -xf -
else
  tar -C "$root" --exclude='./build*' --exclude='*/node_modules' -cf - . | tar -C "$src" -xf -
fi

# Only what an earlier run left: OUTDIR may hold other files.
rm -f "$out"/ovkplug_*.deb "$out"/ovkplug-sim_*.deb "$out"/ovkplug_*.buildinfo \
  "$out"/ovkplug_*.changes
# OVK_PACKAGE_JOBS: parallel compile jobs (default the processors, at most 6).
jobs=${OVK_PACKAGE_JOBS:-$(nproc)}
[ "$jobs" -le 6 ] || jobs=6
(cd "$src" &&
  DEB_BUILD_OPTIONS="nocheck noddebs parallel=$jobs" dpkg-buildpackage -b -us -uc)
ls "$out"/ovkplug_*.deb "$out"/ovkplug-sim_*.deb >/dev/null
echo "package: the packages are in $out"
