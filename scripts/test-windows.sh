#!/usr/bin/env bash
# The Windows pass of the test command: builds the Windows DLLs and tests into build-win/
# (scripts/build-windows.sh) and runs the tests under Wine with the build tree's prefix.
# The Wine server and its background services are started first with nothing of ctest's
# (its output pipes would keep ctest waiting for them), and stopped again on every exit.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/build-windows.sh
build=$(realpath -m "${OVK_WINDOWS_BUILD_DIR:-build-win}")
export WINEPREFIX="$build/wine-prefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
stop_wine() { /usr/lib/wine/wineserver -k >/dev/null 2>&1 || true; }
trap stop_wine EXIT
# -p keeps the server up between the test programs; it refuses when one is up already.
/usr/lib/wine/wineserver -p </dev/null >/dev/null 2>&1 || true
/usr/lib/wine/wine64 cmd /c exit </dev/null >/dev/null 2>&1
# One test at a time: every test process of the prefix shares its registry, where the
# plug-in's settings live.
# A test program that ends in no time with no output at all was not started by Wine (it
# happens about once in a few hundred starts): the failed ones run once more, and say so.
if ! ctest --test-dir "$build" --output-on-failure -j 1 --timeout 300 --no-tests=error; then
  echo "test-windows: running the failed tests once more"
  ctest --test-dir "$build" --output-on-failure -j 1 --timeout 300 --rerun-failed
fi
