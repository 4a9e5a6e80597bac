#!/usr/bin/env bash
# Soak of the host: ovkhost with the plug-in and the simulated engine on a free loopback
# port, under wrk (health probes and data requests, every answer checked) while rounds of
# several WAMP sessions at once subscribe, each receive every NFC event of simulated card
# taps (a session of another origin none), unsubscribe and leave. Reports the requests
# answered, the errors, and the host's resident memory and open descriptors after warm-up
# and at the end.
#
#   bench/soak.sh [SECONDS]          the measured time after warm-up, default 600
#
# The binaries come from OVKHOST, OVK_PLUGIN and OVK_ENGINES_DIR, else from the build
# directory OVK_BUILD_DIR (default build/); the engine is engines/full/.
# Settings: OVK_SOAK_MIX (health probes and data requests; "health" for probes only),
# OVK_SOAK_WARMUP (seconds, default a tenth of the time, 5 to 60), OVK_SOAK_CONNECTIONS
# (16), OVK_SOAK_THREADS (wrk's, 4), OVK_SOAK_WAMP_SESSIONS (WAMP sessions of a round
# that receive the events, besides the one of another origin; 3),
# OVK_SOAK_HOST_THREADS (the host's, 4), OVK_SOAK_SAMPLES (a file for the samples of
# memory and descriptors, every 5 s), OVK_SOAK_MAX_GROWTH (percent the memory and
# descriptor counts may grow from warm-up to the end; default 5, "off" to only report).
# Exit status 0 when every request and every event came through, the host stopped
# cleanly and the growth stayed within bounds.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

seconds=${1:-600}
case "$seconds" in
  '' | *[!0-9]*) echo "soak.sh: SECONDS must be a whole number, not '$seconds'" >&2; exit 2 ;;
esac
build=${OVK_BUILD_DIR:-$root/build}
ovkhost=${OVKHOST:-$build/host/ovkhost}
plugin=${OVK_PLUGIN:-$build/libovkplug.so}
engines=${OVK_ENGINES_DIR:-$build/engines}
warmup=${OVK_SOAK_WARMUP:-$((seconds / 10))}
[ "$warmup" -ge 5 ] || warmup=5
[ "$warmup" -le 60 ] || warmup=60
connections=${OVK_SOAK_CONNECTIONS:-16}
wrk_threads=${OVK_SOAK_THREADS:-4}
host_threads=${OVK_SOAK_HOST_THREADS:-4}
wamp_sessions=${OVK_SOAK_WAMP_SESSIONS:-3}
max_growth=${OVK_SOAK_MAX_GROWTH:-5}
python=/usr/bin/python3 # Debian's, which has python3-autobahn

for f in "$ovkhost" "$plugin" "$engines/full/tpx64.dll"; do
  [ -e "$f" ] || { echo "soak.sh: $f is missing; build first (cmake --build $build)" >&2; exit 2; }
done
# The simulated engine keeps no record of the calls unless a test asks for one.
engine_dir="$engines/full"
command -v wrk >/dev/null || { echo "soak.sh: wrk is missing (scripts/install-deps.sh)" >&2; exit 2; }
"$python" -c 'import autobahn' 2>/dev/null ||
  { echo "soak.sh: $python lacks autobahn (scripts/install-deps.sh)" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/ovk-soak.XXXXXX")
host_pid=""
cleanup() {
  if [ -n "$host_pid" ] && kill -0 "$host_pid" 2>/dev/null; then
    kill "$host_pid" 2>/dev/null || true
    wait "$host_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

cat >"$work/settings.json" <<EOF
{"FILELOCALE": "$engine_dir/", "InstallDir": "$work/keystead/"}
EOF
OVK_SETTINGS="$work/settings.json" TPXSIM_STATE_DIR="$work/engine-state" \
  "$ovkhost" --plugin "$plugin" --listen 127.0.0.1:0 --threads "$host_threads" \
  >"$work/host.out" 2>"$work/host.err" &
host_pid=$!
port=""
for _ in $(seq 1 150); do
  port=$(sed -n 's|^ovkhost: listening on http://127\.0\.0\.1:\([0-9]*\)$|\1|p' "$work/host.out")
  [ -n "$port" ] && break
  kill -0 "$host_pid" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$port" ]; then
  echo "soak.sh: ovkhost did not start:" >&2
  cat "$work/host.out" "$work/host.err" >&2
  exit 1
fi
base="http://127.0.0.1:$port"
health=$(curl -sS "$base/security/ovk/health")
[ "$health" = '{"alive":"true","success":"true"}' ] ||
  { echo "soak.sh: the engine did not load: $health" >&2; exit 1; }

rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$host_pid/status"; }
fds() { find "/proc/$host_pid/fd" -mindepth 1 -maxdepth 1 | wc -l; }
percent() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%+.1f", (b - a) * 100.0 / a }'; }

echo "soak.sh: host on $base; warm-up ${warmup}s, then ${seconds}s of load"
total=$((warmup + seconds))
"$python" "$root/bench/soak_wamp_client.py" "$base" "$total" "$wamp_sessions" \
  >"$work/wamp.out" 2>"$work/wamp.err" &
wamp_pid=$!
wrk -t "$wrk_threads" -c "$connections" -d "${warmup}s" --timeout 10s \
  -s "$root/bench/soak.lua" "$base" >"$work/warmup.out" 2>&1
rss_start=$(rss_kb)
fds_start=$(fds)
rss_max=$rss_start
fds_max=$fds_start
(
  while kill -0 "$host_pid" 2>/dev/null; do
    echo "$(rss_kb) $(fds)"
    sleep 5
  done
) >"$work/samples" 2>/dev/null &
sampler_pid=$!
wrk -t "$wrk_threads" -c "$connections" -d "${seconds}s" --timeout 10s \
  -s "$root/bench/soak.lua" "$base" >"$work/load.out" 2>&1
wait "$wamp_pid" || true
# Let connections the clients closed be torn down before the last count.
sleep 1
rss_end=$(rss_kb)
fds_end=$(fds)
kill "$sampler_pid" 2>/dev/null || true
wait "$sampler_pid" 2>/dev/null || true
while read -r r f; do
  [ -n "$r" ] && [ "$r" -gt "$rss_max" ] && rss_max=$r
  [ -n "$f" ] && [ "$f" -gt "$fds_max" ] && fds_max=$f
done <"$work/samples"
# OVK_SOAK_SAMPLES: where to keep the samples (resident kB and descriptors, every 5 s).
[ -z "${OVK_SOAK_SAMPLES:-}" ] || cp "$work/samples" "$OVK_SOAK_SAMPLES"

kill -TERM "$host_pid"
host_status=0
wait "$host_pid" || host_status=$?
host_pid=""

failed=0
line=$(grep '^soak-http ' "$work/load.out" | head -1 || true)
echo "warm-up: $(grep '^soak-http requests' "$work/warmup.out" || echo 'no figures')"
echo "http:    ${line:-no figures}"
grep '^soak-http first wrong' "$work/load.out" "$work/warmup.out" || true
if [ -z "$line" ]; then
  failed=1
  cat "$work/load.out" >&2
fi
for key in connect_errors read_errors write_errors timeouts non_2xx wrong_answers; do
  for out in "$work/warmup.out" "$work/load.out"; do
    value=$(sed -n "s/^soak-http .* $key=\([0-9]*\).*/\1/p" "$out")
    [ "${value:-1}" = "0" ] || failed=1
  done
done

wamp=$(tail -1 "$work/wamp.out" 2>/dev/null || true)
echo "wamp:    ${wamp:-no figures}"
wamp_ok=1
if ! "$python" - "$wamp" <<'EOF'; then wamp_ok=0; failed=1; fi
import json, sys
try:
    f = json.loads(sys.argv[1])
except ValueError:
    sys.exit(1)
ok = (f["errors"] == 0 and f["events_unexpected"] == 0 and f["rounds"] > 0 and
      f["sessions_at_once"] > 1 and f["events_received"] == f["events_expected"] > 0 and
      f["subscribed"] == f["unsubscribed"] == f["sessions"])
sys.exit(0 if ok else 1)
EOF
if [ $wamp_ok -eq 0 ] && [ -s "$work/wamp.err" ]; then
  echo "the WAMP client's log:"
  tail -20 "$work/wamp.err"
fi

echo "host:    rss ${rss_start} kB after warm-up, ${rss_end} kB at the end ($(percent "$rss_start" "$rss_end")%), at most ${rss_max} kB"
echo "         descriptors ${fds_start} after warm-up, ${fds_end} at the end ($(percent "$fds_start" "$fds_end")%), at most ${fds_max}"
echo "         exit status $host_status"
[ "$host_status" -eq 0 ] || { failed=1; tail -30 "$work/host.err" >&2; }
if grep -qE '^(==[0-9]+==ERROR|SUMMARY: (Address|Leak|UndefinedBehavior|Thread)Sanitizer)' \
  "$work/host.err"; then
  failed=1
  grep -E -A20 '==[0-9]+==ERROR' "$work/host.err" | head -40 >&2
fi
if [ "$max_growth" != "off" ]; then
  for pair in "$rss_start $rss_end memory" "$fds_start $fds_end descriptors"; do
    set -- $pair
    if awk -v a="$1" -v b="$2" -v m="$max_growth" 'BEGIN { exit !(b > a * (1 + m / 100.0)) }'; then
      echo "soak.sh: the host's $3 grew by more than ${max_growth}% from warm-up to the end" >&2
      failed=1
    fi
  done
fi
if [ $failed -ne 0 ]; then
  echo "soak.sh: FAILED" >&2
  exit 1
fi
echo "soak.sh: passed"
