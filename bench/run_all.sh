#!/usr/bin/env bash
# Every measurement of docs/performance.md in one run: builds a release tree, runs the
# Google Benchmark programs, the host load and the WAMP latency, then writes the tables
# into docs/performance.md and the parser plot into docs/parsers.png.
#
#   bench/run_all.sh [BUILD_DIR]          (default: build-bench beside bench/)
#
# Environment: BENCH_REPETITIONS (5), BENCH_MIN_TIME (0.5 seconds per repetition),
# and those of host_load.sh and wamp_latency.py. Takes a few minutes.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/.." && pwd)"
build="${1:-${OVK_BUILD_DIR:-$repo/build-bench}}"
repetitions="${BENCH_REPETITIONS:-5}"
min_time="${BENCH_MIN_TIME:-0.5}"

cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DOVK_BENCH=ON -DOVK_HOST=ON >/dev/null
cmake --build "$build" --target ovkplug ovk_engines ovkhost bare_server tpxsim_bench_rate \
    bench_data_request bench_parsers bench_dom bench_events
build="$(cd "$build" && pwd)"
results="$build/perf-results"
rm -rf "$results"
mkdir -p "$results"
export PERF_OUT="$results"

machine() {
    /usr/bin/python3 - "$results/machine.json" "$1" <<'PY'
import json, os, platform, subprocess, sys, time
path, moment = sys.argv[1], sys.argv[2]
m = json.load(open(path)) if os.path.exists(path) else {}
cpu = "unknown CPU"
for line in open("/proc/cpuinfo"):
    if line.startswith("model name"):
        cpu = line.split(":", 1)[1].strip()
        break
m.update({"cpu": cpu, "cpus": os.cpu_count(), "kernel": platform.release(),
          "date": time.strftime("%Y-%m-%d %H:%M %Z")})
m["load_" + moment] = open("/proc/loadavg").read().split()[0]
json.dump(m, open(path, "w"))
PY
}
machine start

for program in bench_data_request bench_parsers bench_dom bench_events; do
    echo "== $program"
    "$build/bench/$program" --benchmark_repetitions="$repetitions" \
        --benchmark_min_time="$min_time" --benchmark_display_aggregates_only=true \
        --benchmark_out="$results/$program.json" --benchmark_out_format=json
done

echo "== host load"
"$here/host_load.sh" "$build"
echo "== WAMP event latency"
/usr/bin/python3 "$here/wamp_latency.py" --build "$build" --out "$results/wamp_latency.json" || \
    echo "run_all: the latency run did not finish; its table stays empty" >&2
/usr/bin/python3 "$here/wamp_latency.py" --build "$build" --serializer msgpack \
    --out "$results/wamp_latency_msgpack.json" || \
    echo "run_all: the MessagePack latency run did not finish; its row stays out" >&2

machine end
/usr/bin/python3 "$here/report.py" docs --results "$results" --doc "$repo/docs/performance.md" \
    --plot "$repo/docs/parsers.png"
