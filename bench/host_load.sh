#!/usr/bin/env bash
# Loads ovkhost (the built plug-in behind it, the simulated engine behind that) and, in
# the same run, the bare Beast server with the same thread count, each with wrk on
# loopback: the health request and "API" 11. All three servers of a thread count run at
# once, idle but for the one being loaded, so each host run is followed at once by the
# bare run it is held against, and the pairs are run in several rounds: the report takes
# the round of the median ratio, as a shared machine's neighbours come and go. Prints
# requests/s, latency percentiles, the processor time each server spent per request, the
# resident set of each server after its run and the ratios; writes the figures as JSON
# lines for the report.
#
#   bench/host_load.sh [BUILD_DIR]
#
# Environment: LOAD_SECONDS (10), LOAD_ROUNDS (3), LOAD_THREADS ("1 4"),
# LOAD_CONNECTIONS (32), WRK_THREADS (2), PERF_OUT (BUILD_DIR/perf-results), LOAD_PIN (0:
# wherever the scheduler puts them; 1: the servers on processors 1 to threads + 1 and wrk
# on the next ones; on a virtual machine whose processors share their cores with other
# machines' the rounds spread more with it than without).
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:-${OVK_BUILD_DIR:-$here/../build}}" && pwd)"
seconds="${LOAD_SECONDS:-10}"
rounds="${LOAD_ROUNDS:-3}"
threads_list="${LOAD_THREADS:-1 4}"
connections="${LOAD_CONNECTIONS:-32}"
wrk_threads="${WRK_THREADS:-2}"
out="${PERF_OUT:-$build/perf-results}"
pin="${LOAD_PIN:-0}"
# Every server started here is ended by the script, and by itself after this long.
server_limit=$((seconds * 4 * rounds + 60))

ovkhost="$build/host/ovkhost"
plugin="$build/libovkplug.so"
bare="$build/bench/bare_server"
engines="$build/engines/full"
for f in "$ovkhost" "$plugin" "$bare" "$engines/tpx64.dll"; do
    [[ -e "$f" ]] || { echo "host_load: $f is missing; build first" >&2; exit 2; }
done
command -v wrk >/dev/null || { echo "host_load: wrk is not installed" >&2; exit 2; }

mkdir -p "$out"
results="$out/host_load.jsonl"
: > "$results"
work="$(mktemp -d "${TMPDIR:-/tmp}/ovk-load-XXXXXX")"
server_pids=()
cleanup() {
    stop_servers
    rm -rf "$work"
}
trap cleanup EXIT

cat > "$work/settings.json" <<JSON
{"FILELOCALE":"$engines","InstallDir":"$work/keystead/","OvkPluginLogLevel":0}
JSON

# Starts a server whose first output line names its port; sets server_pid (the server's
# own, for its resident set) and port.
start_server() {
    local log="$1"; shift
    : > "$log"
    timeout "$server_limit" ${server_cpus:+taskset -c "$server_cpus"} "$@" >> "$log" 2>&1 &
    local timeout_pid=$!
    server_pids+=("$timeout_pid")
    server_pid=""
    port=""
    for _ in $(seq 100); do
        port="$(sed -n 's|.*listening on http://127\.0\.0\.1:\([0-9]*\)$|\1|p' "$log" | head -n1)"
        if [[ -n "$port" ]]; then
            server_pid="$(pgrep -P "$timeout_pid" | head -n1)"
            return 0
        fi
        kill -0 "$timeout_pid" 2>/dev/null || break
        sleep 0.1
    done
    echo "host_load: server did not start:" >&2
    cat "$log" >&2
    exit 1
}

stop_servers() {
    local pid
    for pid in "${server_pids[@]}"; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    server_pids=()
}

# Resident set of a process in KiB, now and at its peak.
rss_fields() {
    local rss hwm
    rss="$(awk '/^VmRSS:/ {print $2}' "/proc/$1/status" 2>/dev/null || true)"
    hwm="$(awk '/^VmHWM:/ {print $2}' "/proc/$1/status" 2>/dev/null || true)"
    echo "\"rss_kib\":${rss:-0},\"rss_peak_kib\":${hwm:-0}"
}

# Processor time (user and system) a process has used so far, in clock ticks.
cpu_ticks() {
    awk '{print $14 + $15}' "/proc/$1/stat" 2>/dev/null || true
}

# One bounded wrk run against the server at port/pid; appends
# {"server","threads","request","round",...figures} to the results.
load() {
    local server="$1" threads="$2" request="$3" path="$4" port="$5" pid="$6" round="$7"
    local line before after
    before="$(cpu_ticks "$pid")"
    line="$(${wrk_cpus:+taskset -c "$wrk_cpus"} wrk -t"$wrk_threads" -c"$connections" -d"${seconds}s" --timeout 2s \
        -s "$here/wrk_report.lua" "http://127.0.0.1:$port$path" | tail -n1)"
    after="$(cpu_ticks "$pid")"
    [[ "$line" == \{* ]] || { echo "host_load: wrk gave no figures for $server $request" >&2; exit 1; }
    # A server gone before its figure was taken gives no processor time (the report shows n/a).
    local cpu=null
    if [[ -n "$before" && -n "$after" ]]; then
        cpu="$(awk -v t=$((after - before)) -v hz="$(getconf CLK_TCK)" 'BEGIN {printf "%.3f", t / hz}')"
    fi
    echo "{\"server\":\"$server\",\"threads\":$threads,\"request\":\"$request\",\"round\":$round,\"cpu_seconds\":$cpu,$(rss_fields "$pid"),${line#\{}" \
        | tee -a "$results"
}

health_path="/security/ovk/health"
version_path="/security/ovk/tpxdata?API=11"
for t in $threads_list; do
    server_cpus="" wrk_cpus=""
    # One processor for each worker thread and one for the host's log writer; processor 0
    # is left to the rest of the machine.
    if [[ "$pin" == 1 && $((t + 1 + wrk_threads)) -lt "$(nproc)" ]]; then
        server_cpus="1-$((t + 1))"
        wrk_cpus="$((t + 2))-$((t + 1 + wrk_threads))"
    elif [[ "$pin" == 1 ]]; then
        echo "host_load: $(nproc) processors are too few to pin $t server threads and $wrk_threads" \
            "wrk threads apart; they run unpinned" >&2
    fi
    export OVK_SETTINGS="$work/settings.json"
    start_server "$work/ovkhost.log" "$ovkhost" --plugin "$plugin" --listen 127.0.0.1:0 --threads "$t"
    # The first health request loads the engine; the bodies it gives are the bare server's.
    host_port="$port" host_pid="$server_pid"
    health_body="$(curl -sf "http://127.0.0.1:$port$health_path")"
    version_body="$(curl -sf "http://127.0.0.1:$port$version_path")"
    [[ "$health_body" == *'"success":"true"'* ]] || { echo "host_load: engine did not load: $health_body" >&2; exit 1; }
    start_server "$work/bare-health.log" "$bare" --listen 127.0.0.1:0 --threads "$t" \
        --seconds "$server_limit" --body "$health_body"
    bare_health_port="$port" bare_health_pid="$server_pid"
    start_server "$work/bare-api11.log" "$bare" --listen 127.0.0.1:0 --threads "$t" \
        --seconds "$server_limit" --body "$version_body"
    bare_api11_port="$port" bare_api11_pid="$server_pid"

    for round in $(seq "$rounds"); do
        load ovkhost "$t" health "$health_path" "$host_port" "$host_pid" "$round"
        load bare "$t" health "$health_path" "$bare_health_port" "$bare_health_pid" "$round"
        load ovkhost "$t" api11 "$version_path" "$host_port" "$host_pid" "$round"
        load bare "$t" api11 "$version_path" "$bare_api11_port" "$bare_api11_pid" "$round"
        # The access log grows by about 100 MB a round; the host appends to it, so emptying
        # it keeps a temporary directory in memory small.
        : > "$work/ovkhost.log"
    done
    stop_servers
done

/usr/bin/python3 "$here/report.py" host-table "$results"
