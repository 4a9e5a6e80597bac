#!/usr/bin/env bash
# Runs the fuzz targets (in parallel, one process each) for a given time and copies
# every crash, leak, hang or out-of-memory input they find into the seed corpus
# fuzz/corpus/<target>/, so the replay in the test suite runs it from then on.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]     default: 60 seconds, every target
#
# Builds with clang into build-fuzz/ (OVK_FUZZ_BUILD_DIR overrides). The inputs each
# run discovers stay in <build>/fuzz-runs/<target>/corpus and are reused by the next
# run; the figures of the run (executions, coverage) are printed at the end.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

seconds=${1:-60}
[ $# -gt 0 ] && shift
all_targets=(process_request authenticate_token wamp_message dom nfc_event wamp_router wamp_msgpack)
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=("${all_targets[@]}")
case "$seconds" in
  '' | *[!0-9]*) echo "fuzz.sh: SECONDS must be a whole number, not '$seconds'" >&2; exit 2 ;;
esac
for t in "${targets[@]}"; do
  [ -f "fuzz/fuzz_$t.cpp" ] || { echo "fuzz.sh: no target '$t' (have: ${all_targets[*]})" >&2; exit 2; }
done

build=${OVK_FUZZ_BUILD_DIR:-build-fuzz}
bash scripts/install-deps.sh
cmake -S . -B "$build" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DOVK_FUZZ=ON -DOVK_HOST=OFF -DOVK_BENCH=OFF >/dev/null
cmake --build "$build" --target ovk_fuzzers ovk_engines

# The token store syncs every file it files; on a tmpfs that costs nothing.
if [ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then
  export TMPDIR=/dev/shm
fi

# A data request may ask for a 4 GiB buffer: the allocator refuses it quickly (as a
# machine without that much memory would) and the plug-in must answer "14".
# malloc_context_size: the system's JsonCpp has no frame pointers, so deeper allocation
# stacks read through it are garbage that the sanitizer keeps forever as new stacks,
# until the memory limit ends the run; replaying a finding shows the full stack.
export ASAN_OPTIONS="allocator_may_return_null=1:max_allocation_size_mb=512:malloc_context_size=2${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"

runs="$build/fuzz-runs"
pids=()
for t in "${targets[@]}"; do
  mkdir -p "$runs/$t/corpus" "$runs/$t/artifacts"
  # Findings of earlier runs are seeds already.
  rm -f "$runs/$t/artifacts"/*
  dict=()
  [ -f "fuzz/$t.dict" ] && dict=("-dict=fuzz/$t.dict")
  # -close_fd_mask=2: the plug-in's diagnostic log stays out of the report (libFuzzer's
  # own report and the sanitizers' still come through).
  "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -close_fd_mask=2 -print_final_stats=1 "${dict[@]}" \
    -artifact_prefix="$runs/$t/artifacts/" "$runs/$t/corpus" "fuzz/corpus/$t" \
    >"$runs/$t/log" 2>&1 &
  pids+=($!)
done
echo "fuzz.sh: ${#targets[@]} targets for ${seconds}s each; logs in $runs/<target>/log"
status=0
for i in "${!pids[@]}"; do
  wait "${pids[$i]}" || status=1
done

found=0
printf '%-20s %12s %8s %8s %10s\n' target executions cov ft seconds
for t in "${targets[@]}"; do
  log="$runs/$t/log"
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  done_line=$(grep -E '^#[0-9]+.*(DONE|pulse|NEW|REDUCE)' "$log" | tail -1 || true)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$done_line")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$done_line")
  took=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log" | tail -1)
  printf '%-20s %12s %8s %8s %10s\n' "$t" "${execs:-?}" "${cov:-?}" "${ft:-?}" "${took:-?}"
  for f in "$runs/$t/artifacts"/*; do
    [ -f "$f" ] || continue
    cp "$f" "fuzz/corpus/$t/$(basename "$f")"
    echo "fuzz.sh: $t found $(basename "$f"), now a seed in fuzz/corpus/$t/ (log: $log)"
    found=1
  done
done
if [ $found -ne 0 ] || [ $status -ne 0 ]; then
  echo "fuzz.sh: failures found; replay one with $build/fuzz/fuzz_<target> <file>" >&2
  exit 1
fi
