#!/usr/bin/python3
"""WAMP event latency end to end: the engine emits timed card events at a fixed rate
from its own thread (the bench_rate copy of the simulated engine), the plug-in publishes
them through ovkhost, and a WAMP client over WebSocket notes when each arrives. Prints
the percentiles of engine-to-client time and writes them as JSON.

    bench/wamp_latency.py [--build DIR] [--rate 1000] [--count 10000] [--threads 4]
                          [--serializer json|msgpack]

The client speaks the one serialization named (JSON unless told), as the host sends each
session its own. Needs Debian's python3-autobahn (and python3-msgpack for MessagePack). Everything listens on 127.0.0.1 and stops by itself.
"""

import argparse
import asyncio
import base64
import json
import os
import re
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

from autobahn.asyncio.wamp import ApplicationRunner, ApplicationSession
from autobahn.wamp.serializer import JsonSerializer, MsgPackSerializer

SERIALIZERS = {"json": JsonSerializer, "msgpack": MsgPackSerializer}

APP = "C41A0B7E93D24F58A6E1B3C07D952F1A"
TOPIC = "security.ovk.nfc"
STAMP_AT = 7
WARMUP = 100
LISTEN_RE = re.compile(r"listening on http://127\.0\.0\.1:(\d+)$")


def percentile(sorted_values, q):
    if not sorted_values:
        return 0.0
    k = min(len(sorted_values) - 1, max(0, int(round(q / 100.0 * (len(sorted_values) - 1)))))
    return sorted_values[k]


def start_host(build, work, args):
    settings = os.path.join(work, "settings.json")
    with open(settings, "w") as f:
        json.dump({"FILELOCALE": os.path.join(build, "engines", "bench_rate"),
                   "InstallDir": os.path.join(work, "keystead") + "/", "OvkPluginLogLevel": int(os.environ.get("OVK_BENCH_LOG", "0"))}, f)
    env = dict(os.environ)
    env.update({"OVK_SETTINGS": settings, "OVK_BENCH_EVENT_APP": APP,
                "OVK_BENCH_EVENT_RATE": str(args.rate),
                "OVK_BENCH_EVENT_COUNT": str(args.count + WARMUP),
                "OVK_BENCH_EVENT_SECONDS": str(args.limit)})
    log = open(os.environ.get("OVK_BENCH_HOST_LOG") or os.path.join(work, "ovkhost.log"), "w")
    # timeout: the host ends by itself even if this script is killed.
    proc = subprocess.Popen(["timeout", str(args.limit + 30), os.path.join(build, "host", "ovkhost"),
                             "--plugin", os.path.join(build, "libovkplug.so"),
                             "--listen", "127.0.0.1:0", "--threads", str(args.threads)],
                            stdout=log, stderr=subprocess.STDOUT, env=env)
    deadline = time.monotonic() + 15
    while time.monotonic() < deadline:
        with open(log.name) as f:
            for line in f:
                m = LISTEN_RE.search(line.strip())
                if m:
                    return proc, int(m.group(1))
        if proc.poll() is not None:
            break
        time.sleep(0.05)
    proc.kill()
    sys.exit("wamp_latency: ovkhost did not start:\n" + open(log.name).read())


def request(port, path, body=None):
    req = urllib.request.Request("http://127.0.0.1:%d/%s" % (port, path),
                                 data=body.encode() if body is not None else None,
                                 method="POST" if body is not None else "GET")
    with urllib.request.urlopen(req, timeout=5) as r:
        return json.loads(r.read())


# Run beside the measurement in a process of its own: how late the machine wakes a
# thread that sleeps to a deadline at the same rate. A floor that no server can beat.
WAKEUP_PROBE = r"""
import sys, time
rate, seconds = int(sys.argv[1]), float(sys.argv[2])
period = 1e9 / rate
start = time.monotonic_ns()
late = []
k = 1
while time.monotonic_ns() - start < seconds * 1e9:
    due = start + k * period
    delay = due - time.monotonic_ns()
    if delay > 0:
        time.sleep(delay / 1e9)
    late.append(time.monotonic_ns() - due)
    k += 1
late.sort()
print(" ".join(str(late[min(len(late) - 1, int(q / 100.0 * (len(late) - 1)))]) for q in (50, 99)))
"""


def start_wakeup_probe(args):
    seconds = (args.count + WARMUP) / args.rate
    return subprocess.Popen([sys.executable, "-c", WAKEUP_PROBE, str(args.rate), str(seconds)],
                            stdout=subprocess.PIPE, text=True)


def measure(port, args):
    latencies = []
    done = threading.Event()
    outcome = {}

    class Client(ApplicationSession):
        async def onJoin(self, details):
            def on_event(event, data):
                now = time.monotonic_ns()
                block = base64.b64decode(data)
                stamp = int.from_bytes(block[STAMP_AT:STAMP_AT + 8], "big")
                latencies.append(now - stamp)
                if len(latencies) >= args.count + WARMUP:
                    done.set()
            await self.subscribe(on_event, TOPIC)
            loop = asyncio.get_running_loop()
            enabled = await loop.run_in_executor(
                None, request, port, "security/ovk/tpxdata?API=21", json.dumps({"appname": APP}, separators=(",", ":")))
            outcome["enable"] = enabled
            if enabled.get("pluginRetCode") != "0":
                self.leave()
                return
            expected = (args.count + WARMUP) / args.rate + 10
            await loop.run_in_executor(None, done.wait, min(expected, args.limit))
            self.leave()

        def onDisconnect(self):
            asyncio.get_event_loop().stop()

    runner = ApplicationRunner("ws://127.0.0.1:%d/wamp" % port, "realm1",
                               serializers=[SERIALIZERS[args.serializer]()])
    runner.run(Client)
    return latencies, outcome


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default=os.environ.get("OVK_BUILD_DIR", os.path.join(here, "..", "build")))
    ap.add_argument("--rate", type=int, default=1000, help="events per second")
    ap.add_argument("--count", type=int, default=10000, help="events measured (after a warm-up)")
    ap.add_argument("--threads", type=int, default=4, help="host worker threads")
    ap.add_argument("--limit", type=int, default=120, help="seconds before everything stops")
    ap.add_argument("--serializer", choices=sorted(SERIALIZERS), default="json",
                    help="the WAMP serialization the client speaks")
    ap.add_argument("--out", help="write the figures here as JSON")
    ap.add_argument("--dump", help="write every latency (ns, in arrival order) here")
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    engine = os.path.join(build, "engines", "bench_rate", "tpx64.dll")
    if not os.path.exists(engine):
        sys.exit("wamp_latency: %s is missing; build the target tpxsim_bench_rate" % engine)

    with tempfile.TemporaryDirectory(prefix="ovk-wamp-") as work:
        proc, port = start_host(build, work, args)
        try:
            health = request(port, "security/ovk/health")
            if health.get("success") != "true":
                sys.exit("wamp_latency: the engine did not load: %s" % health)
            probe = start_wakeup_probe(args)
            latencies, outcome = measure(port, args)
            try:
                wake = [int(float(v)) for v in probe.communicate(timeout=args.limit)[0].split()]
            except (subprocess.TimeoutExpired, ValueError):
                probe.kill()
                wake = [0, 0]
        finally:
            proc.terminate()
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                proc.kill()
    if outcome.get("enable", {}).get("pluginRetCode") != "0":
        sys.exit("wamp_latency: enabling events failed: %s" % outcome.get("enable"))

    if args.dump:
        with open(args.dump, "w") as f:
            f.write("\n".join(str(v) for v in latencies) + "\n")
    measured = sorted(latencies[WARMUP:])
    us = lambda ns: round(ns / 1000.0, 1)
    figures = {"serializer": args.serializer, "rate": args.rate, "received": len(measured),
               "expected": args.count,
               "threads": args.threads,
               "p50_us": us(percentile(measured, 50)), "p90_us": us(percentile(measured, 90)),
               "p99_us": us(percentile(measured, 99)), "p999_us": us(percentile(measured, 99.9)),
               "max_us": us(measured[-1] if measured else 0),
               "wakeup_p50_us": us(wake[0]), "wakeup_p99_us": us(wake[1]),
               "load": os.getloadavg()[0]}
    print("WAMP event latency over %s at %d events/s, %d events (host threads %d):"
          % (args.serializer, args.rate, len(measured), args.threads))
    print("  p50 %.1f us   p90 %.1f us   p99 %.1f us   p99.9 %.1f us   max %.1f us"
          % (figures["p50_us"], figures["p90_us"], figures["p99_us"], figures["p999_us"],
             figures["max_us"]))
    print("  a thread of this machine sleeping to a deadline at the same rate woke late by "
          "p50 %.1f us, p99 %.1f us (load average %.1f)"
          % (figures["wakeup_p50_us"], figures["wakeup_p99_us"], figures["load"]))
    met = len(measured) >= args.count and figures["p99_us"] < 1000
    print("  target p99 < 1000 us: %s" % ("met" if met else "missed"))
    print(json.dumps(figures))
    if args.out:
        with open(args.out, "w") as f:
            json.dump(figures, f)
    if len(measured) < args.count:
        sys.exit("wamp_latency: only %d of %d events arrived" % (len(measured), args.count))


if __name__ == "__main__":
    main()
