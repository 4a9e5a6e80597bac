#!/usr/bin/env bash
# Another local user floods the host's port with connections, which it refuses, while the
# owner's requests are measured: wrk on loopback against the health request, first quiet,
# then under the flood (FLOOD_PROCESSES processes of uid 65534, each connecting and closing
# in a loop), FLOOD_ROUNDS times in turn. Prints one JSON line per run: requests/s and
# latency percentiles of the owner's requests, the bytes and lines of warnings the host
# wrote meanwhile, and the refusals it counted; then the medians of each kind of run, as a
# shared machine's neighbours come and go. Everything it starts stops by itself; loopback
# only. Needs root (to run the flood as another user) and setpriv.
#
#   bench/refusal_flood.sh [BUILD_DIR]
#
# Environment: FLOOD_SECONDS (6), FLOOD_ROUNDS (3), FLOOD_PROCESSES (8), LOAD_CONNECTIONS
# (16), WRK_THREADS (2), FLOOD_UID (65534), LOAD_THREADS (4: the host's worker threads).
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:-${OVK_BUILD_DIR:-$here/../build}}" && pwd)"
seconds="${FLOOD_SECONDS:-6}"
rounds="${FLOOD_ROUNDS:-3}"
processes="${FLOOD_PROCESSES:-8}"
connections="${LOAD_CONNECTIONS:-16}"
wrk_threads="${WRK_THREADS:-2}"
flood_uid="${FLOOD_UID:-65534}"
threads="${LOAD_THREADS:-4}"
server_limit=$(((seconds * 2 + 5) * rounds + 60))

ovkhost="$build/host/ovkhost"
plugin="$build/libovkplug.so"
engines="$build/engines/full"
for f in "$ovkhost" "$plugin" "$engines/tpx64.dll"; do
    [[ -e "$f" ]] || { echo "refusal_flood: $f is missing; build first" >&2; exit 2; }
done
command -v wrk >/dev/null || { echo "refusal_flood: wrk is not installed" >&2; exit 2; }
command -v setpriv >/dev/null || { echo "refusal_flood: setpriv is not installed" >&2; exit 2; }
[[ "$(id -u)" == 0 ]] || { echo "refusal_flood: the flood runs as uid $flood_uid: run as root" >&2; exit 2; }

work="$(mktemp -d "${TMPDIR:-/tmp}/ovk-flood-XXXXXX")"
chmod 0755 "$work"
pids=()
cleanup() {
    local pid
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT

cat > "$work/settings.json" <<JSON
{"FILELOCALE":"$engines/","InstallDir":"$work/keystead/","OvkPluginLogLevel":0}
JSON
export OVK_SETTINGS="$work/settings.json"
admin="$work/admin.sock"
timeout "$server_limit" "$ovkhost" --plugin "$plugin" --listen 127.0.0.1:0 --threads "$threads" \
    --admin-socket "$admin" > "$work/out.log" 2> "$work/err.log" &
pids+=($!)
port=""
for _ in $(seq 100); do
    port="$(sed -n 's|^ovkhost: listening on http://127\.0\.0\.1:\([0-9]*\)$|\1|p' "$work/out.log" | head -n1)"
    [[ -n "$port" ]] && break
    sleep 0.1
done
[[ -n "$port" ]] || { echo "refusal_flood: the host did not start:" >&2; cat "$work/out.log" "$work/err.log" >&2; exit 1; }
curl -sf "http://127.0.0.1:$port/security/ovk/health" > /dev/null

refusals() {
    curl -sf --unix-socket "$admin" http://admin/metrics |
        awk '/^ovkhost_refusals_total\{reason="user"\}/ {print $2}'
}

# One flooding process: connects and closes until its time is up; prints how often.
flood_code='
import socket, sys, time
port, until = int(sys.argv[1]), time.monotonic() + float(sys.argv[2])
n = 0
while time.monotonic() < until:
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=1)
        s.close()
        n += 1
    except OSError:
        pass
print(n)
'

run() {
    local label="$1" flood="$2"
    local err_before lines_before refused_before
    err_before="$(stat -c %s "$work/err.log")"
    lines_before="$(wc -l < "$work/err.log")"
    refused_before="$(refusals)"
    local flooders=()
    if [[ "$flood" == 1 ]]; then
        for i in $(seq "$processes"); do
            setpriv --reuid="$flood_uid" --regid="$flood_uid" --clear-groups \
                timeout $((seconds + 10)) /usr/bin/python3 -c "$flood_code" "$port" $((seconds + 1)) \
                > "$work/flood-$i.out" &
            flooders+=($!)
            pids+=($!)
        done
        sleep 0.5 # the flood is under way before the owner's requests are measured
    fi
    local line
    line="$(wrk -t"$wrk_threads" -c"$connections" -d"${seconds}s" --timeout 2s \
        -s "$here/wrk_report.lua" "http://127.0.0.1:$port/security/ovk/health" | tail -n1)"
    local connects=0 pid
    for pid in "${flooders[@]}"; do
        wait "$pid" || true
    done
    if [[ "$flood" == 1 ]]; then
        connects="$(cat "$work"/flood-*.out | awk '{n += $1} END {print n + 0}')"
    fi
    sleep 1.5 # the summary of a burst comes once its window has passed
    local err_bytes=$(($(stat -c %s "$work/err.log") - err_before))
    local err_lines=$(($(wc -l < "$work/err.log") - lines_before))
    local refused=$(($(refusals) - refused_before))
    [[ "$line" == \{* ]] || { echo "refusal_flood: wrk gave no figures" >&2; exit 1; }
    echo "{\"run\":\"$label\",\"round\":$round,\"flood_processes\":$((flood * processes)),\"flood_connects\":$connects,\"refusals_counted\":$refused,\"warning_bytes\":$err_bytes,\"warning_lines\":$err_lines,${line#\{}"
}

for round in $(seq "$rounds"); do
    run quiet 0
    run flood 1
done | tee "$work/results.jsonl"

/usr/bin/python3 - "$work/results.jsonl" <<'PY'
import json, statistics, sys
runs = [json.loads(line) for line in open(sys.argv[1]) if line.startswith("{")]
for label in ("quiet", "flood"):
    these = [r for r in runs if r["run"] == label]
    median = lambda key: statistics.median(r[key] for r in these)
    print("%s: median of %d: %.0f requests/s, p50 %.0f us, p99 %.0f us, p99.9 %.0f us, "
          "%.0f warning lines (%.0f bytes), %.0f refusals counted"
          % (label, len(these), median("rps"), median("p50_us"), median("p99_us"), median("p999_us"),
             median("warning_lines"), median("warning_bytes"), median("refusals_counted")))
PY
