#!/usr/bin/env bash
# A profile of ovkhost under load, drawn as a flame graph: the host with the built plug-in
# and the simulated engine, loaded by wrk on "API" 11 as host_load.sh loads it, sampled by
# perf with DWARF call stacks; perf's stackcollapse report folds the stacks and
# bench/flame_svg.py draws them.
#
#   bench/host_profile.sh [BUILD_DIR] [OUT.svg]     (default OUT: docs/host-flame.svg)
#
# Environment: PROFILE_THREADS (1), PROFILE_SECONDS (5), PROFILE_PATH (the "API" 11
# request), LOAD_CONNECTIONS (32), WRK_THREADS (2), PROFILE_FOLDED (a file to keep the
# folded stacks in). Needs perf (linux-perf) and the right
# to sample the host (root, or kernel.perf_event_paranoid at most 1).
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/.." && pwd)"
build="$(cd "${1:-${OVK_BUILD_DIR:-$repo/build-bench}}" && pwd)"
svg="${2:-$repo/docs/host-flame.svg}"
threads="${PROFILE_THREADS:-1}"
seconds="${PROFILE_SECONDS:-5}"
path="${PROFILE_PATH:-/security/ovk/tpxdata?API=11}"
connections="${LOAD_CONNECTIONS:-32}"
wrk_threads="${WRK_THREADS:-2}"
# The host ends by itself even if this script is stopped.
server_limit=$((seconds * 2 + 60))

for tool in perf wrk; do
    command -v "$tool" >/dev/null || { echo "host_profile: $tool is not installed" >&2; exit 2; }
done
for f in "$build/host/ovkhost" "$build/libovkplug.so" "$build/engines/full/tpx64.dll"; do
    [[ -e "$f" ]] || { echo "host_profile: $f is missing; build first" >&2; exit 2; }
done

work="$(mktemp -d "${TMPDIR:-/tmp}/ovk-profile-XXXXXX")"
timeout_pid=""
cleanup() {
    if [[ -n "$timeout_pid" ]]; then
        kill "$timeout_pid" 2>/dev/null || true
        wait "$timeout_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

cat > "$work/settings.json" <<JSON
{"FILELOCALE":"$build/engines/full","InstallDir":"$work/keystead/","OvkPluginLogLevel":0}
JSON
export OVK_SETTINGS="$work/settings.json"
timeout "$server_limit" "$build/host/ovkhost" --plugin "$build/libovkplug.so" \
    --listen 127.0.0.1:0 --threads "$threads" > "$work/host.log" 2>&1 &
timeout_pid=$!
port=""
for _ in $(seq 100); do
    port="$(sed -n 's|.*listening on http://127\.0\.0\.1:\([0-9]*\)$|\1|p' "$work/host.log" | head -n1)"
    [[ -n "$port" ]] && break
    sleep 0.1
done
[[ -n "$port" ]] || { echo "host_profile: the host did not start:" >&2; cat "$work/host.log" >&2; exit 1; }
host_pid="$(pgrep -P "$timeout_pid" | head -n1)"
curl -sf "http://127.0.0.1:$port/security/ovk/health" > /dev/null

# The load runs a second longer on each side than the sampling.
wrk -t"$wrk_threads" -c"$connections" -d"$((seconds + 2))s" --timeout 2s \
    "http://127.0.0.1:$port$path" > "$work/wrk.txt" &
wrk_pid=$!
sleep 1
perf record -q -F 997 --call-graph dwarf,16384 -p "$host_pid" -o "$work/perf.data" \
    -- sleep "$seconds" 2> "$work/perf.err" || { cat "$work/perf.err" >&2; exit 1; }
wait "$wrk_pid"
# perf's own report script that folds the stacks, as linux-perf installs it.
stackcollapse="${PERF_EXEC_PATH:-/usr/lib/perf-core}/scripts/python/stackcollapse.py"
[[ -f "$stackcollapse" ]] || { echo "host_profile: $stackcollapse is missing (linux-perf)" >&2; exit 2; }
perf script -i "$work/perf.data" -s "$stackcollapse" > "$work/folded.txt" 2> "$work/script.err" || {
    cat "$work/script.err" >&2
    exit 1
}
[[ -z "${PROFILE_FOLDED:-}" ]] || cp "$work/folded.txt" "$PROFILE_FOLDED"
/usr/bin/python3 "$here/flame_svg.py" "$work/folded.txt" "$svg" \
    --title "ovkhost, $threads worker thread(s), wrk -t$wrk_threads -c$connections on $path, $seconds s"
grep -E "Requests/sec|Latency" "$work/wrk.txt" || true
