#!/usr/bin/env bash
# Prepares the browser tests: the Debian packages they need (through the project's
# install script when one is missing), playwright-core, puppeteer-core and Autobahn|JS from
# the committed lock file, installed into the tests' directory in the build tree, and the
# router test's web root beside them.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
dest=${1:?usage: setup.sh <directory holding package.json and package-lock.json>}

for tool in node npm chromium firefox-esr oathtool; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "browser test: $tool is missing; installing the project's packages"
    bash "$here/../../scripts/install-deps.sh"
    break
  fi
done
for tool in node npm oathtool; do
  command -v "$tool" >/dev/null 2>&1 || { echo "browser test: $tool is still missing" >&2; exit 1; }
done
command -v chromium >/dev/null 2>&1 || command -v chromium-browser >/dev/null 2>&1 ||
  { echo "browser test: no chromium on PATH" >&2; exit 1; }
command -v firefox-esr >/dev/null 2>&1 || command -v firefox >/dev/null 2>&1 ||
  { echo "browser test: no firefox-esr on PATH" >&2; exit 1; }

cd "$dest"
# npm ci starts from nothing each time; skip it while the installed tree matches the lock.
stamp=node_modules/.ovk-package-lock.json
if [ -f "$stamp" ] && cmp -s "$stamp" package-lock.json; then
  echo "browser test: the npm packages are installed"
else
  # Neither driver brings a browser of its own; Debian's chromium and firefox-esr are used.
  PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 PUPPETEER_SKIP_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error
  cp package-lock.json "$stamp"
  echo "browser test: the npm packages are installed from the lock file"
fi

# The router test's web root: the demo page, and under router/ the test page with the
# Autobahn|JS bundle, all from this checkout and the lock file's packages.
web=router-web
rm -rf "$web"
mkdir -p "$web/router"
cp -R "$here/../../web/." "$web/"
cp "$here/router_page/index.html" "$here/router_page/harness.js" \
  node_modules/autobahn-browser/autobahn.min.js "$web/router/"
echo "browser test: router test page assembled in $dest/$web"
