#!/usr/bin/env bash
# The test command: installs what is missing, builds everything in build/ and runs the
# suite; then the whole suite again under AddressSanitizer and UndefinedBehaviorSanitizer
# (build-asan/, leaks checked) and the concurrency stress tests under ThreadSanitizer
# (build-tsan/); last the Windows build under Wine (build-win/, scripts/test-windows.sh).
# OVK_TEST_QUICK=1 skips the two sanitizer passes and OVK_TEST_WINDOWS=0 the Windows
# pass on a local run; CI (CI=true) always runs them. OVK_BUILD_DIR, OVK_ASAN_BUILD_DIR,
# OVK_TSAN_BUILD_DIR and OVK_WINDOWS_BUILD_DIR name other build directories.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh
werror=OFF
[ "${CI:-}" = "true" ] && werror=ON
build=${OVK_BUILD_DIR:-build}
asan_build=${OVK_ASAN_BUILD_DIR:-build-asan}
tsan_build=${OVK_TSAN_BUILD_DIR:-build-tsan}
jobs=$(nproc)
cmake -S . -B "$build" -G Ninja -DOVK_WERROR=$werror
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 600

windows_pass() {
  if [ "${OVK_TEST_WINDOWS:-}" = "0" ] && [ "${CI:-}" != "true" ]; then
    echo "test.sh: OVK_TEST_WINDOWS=0: the Windows pass is skipped"
    return 0
  fi
  bash scripts/test-windows.sh
}

if [ "${OVK_TEST_QUICK:-}" = "1" ] && [ "${CI:-}" != "true" ]; then
  echo "test.sh: OVK_TEST_QUICK=1: the sanitizer passes are skipped"
  windows_pass
  exit 0
fi

# GCC's warnings under the sanitizers include false alarms (std::regex and friends), so
# the sanitizer builds do not turn warnings into errors; the normal build above does.
# Every report of a sanitizer ends its program, and so fails its test.
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
export ASAN_OPTIONS="detect_leaks=1:strict_string_checks=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
cmake -S . -B "$asan_build" -G Ninja -DOVK_SANITIZE=address,undefined -DOVK_BENCH=OFF \
  -DOVK_WERROR=OFF
cmake --build "$asan_build" -j "$jobs"
ctest --test-dir "$asan_build" --output-on-failure -j "$jobs" --timeout 900

# The concurrency stress tests, labelled "stress" in tests/CMakeLists.txt: engine events,
# requests and WAMP traffic at once, the host's WAMP router under sessions, calls and
# events from several threads, and the other tests that run threads against one another.
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1${TSAN_OPTIONS:+:$TSAN_OPTIONS}"
cmake -S . -B "$tsan_build" -G Ninja -DOVK_SANITIZE=thread -DOVK_BENCH=OFF -DOVK_WERROR=OFF
cmake --build "$tsan_build" -j "$jobs"
ctest --test-dir "$tsan_build" --output-on-failure -j "$jobs" --timeout 900 -L '^stress$' \
  --no-tests=error

windows_pass
