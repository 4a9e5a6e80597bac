#!/usr/bin/python3
"""Turns the figures of one benchmark run into the tables of docs/performance.md and the
parser plot.

    report.py host-table RESULTS/host_load.jsonl
    report.py docs --results RESULTS --doc docs/performance.md --plot docs/parsers.png

Only the standard library is used; the plot is drawn by gnuplot.
"""

import argparse
import json
import math
import os
import platform
import subprocess
import sys

START = "<!-- results:start -->"
END = "<!-- results:end -->"

# Targets, each a ratio within one run.
DATA_REQUEST_MAX = 1.5
GROWTH_MAX = 1.15
BODY_200B_MAX = 2.0
DOM_VS_RAPIDJSON_MAX = 1.5
JSONCPP_VS_DOM_MIN = 3.0
HOST_HEALTH_MIN = 0.90
HOST_API11_MIN = 0.85
HOST_P99_MAX = 1.5
HOST_P999_MAX = 3.0
WAMP_P99_MAX_US = 1000.0

PARSER_SIZES = [1000, 10000, 100000, 1000000]


def verdict(ok):
    return "met" if ok else "**missed**"


def load_benchmarks(path):
    """run name -> least real time in ns over the repetitions. Other work on the machine
    only ever adds time, so the least is the steadiest estimate of a program's own cost."""
    if not os.path.exists(path):
        return {}
    with open(path) as f:
        data = json.load(f)
    scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}
    out = {}
    for b in data.get("benchmarks", []):
        if b.get("run_type") == "aggregate":
            continue
        name = b.get("run_name", b["name"])
        t = b["real_time"] * scale[b.get("time_unit", "ns")]
        out[name] = min(t, out.get(name, t))
    return out


def load_jsonl(path):
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [json.loads(line) for line in f if line.strip().startswith("{")]


def fmt_ns(ns):
    if ns is None:
        return "n/a"
    if ns >= 1e6:
        return "%.2f ms" % (ns / 1e6)
    if ns >= 1e3:
        return "%.2f µs" % (ns / 1e3)
    return "%.0f ns" % ns


def ratio(a, b):
    return a / b if a is not None and b else None


def fmt_ratio(r):
    return "n/a" if r is None else "%.2f×" % r


# ---- host load

def median_of(values):
    """The middle value (the lower of the two middle ones), missing values left out."""
    known = sorted(v for v in values if v is not None)
    return known[(len(known) - 1) // 2] if known else None


def host_rows(records):
    """One row per thread count and request over the rounds in which both servers ran: the
    figures of the round whose requests/s ratio is the median, and the tail ratios as the
    median of every round's with the worst beside it, so that a stall in any round shows."""
    rounds = {}
    for r in records:
        key = (r["threads"], r["request"], r.get("round", 1))
        rounds.setdefault(key, {})[r["server"]] = r
    rows = []
    for threads in sorted({r["threads"] for r in records}):
        for request, label, rps_min in (("health", "health", HOST_HEALTH_MIN),
                                        ("api11", '"API" 11', HOST_API11_MIN)):
            pairs = [pair for (t, q, _), pair in sorted(rounds.items())
                     if t == threads and q == request and "ovkhost" in pair and "bare" in pair]
            if not pairs:
                continue
            ratios = [ratio(p["ovkhost"]["rps"], p["bare"]["rps"]) for p in pairs]
            rps = median_of(ratios)
            median = ratios.index(rps) if rps is not None else 0
            host, bare = pairs[median]["ovkhost"], pairs[median]["bare"]
            p99 = [ratio(p["ovkhost"]["p99_us"], p["bare"]["p99_us"]) for p in pairs]
            p999 = [ratio(p["ovkhost"].get("p999_us"), p["bare"].get("p999_us")) for p in pairs]
            rows.append({"threads": threads, "label": label, "host": host, "bare": bare,
                         "rps_ratio": rps, "rps_min": rps_min,
                         "round_ratios": ratios,
                         "p99_ratio": median_of(p99),
                         "p99_worst": max((x for x in p99 if x is not None), default=None),
                         "p999_ratio": median_of(p999),
                         "p999_worst": max((x for x in p999 if x is not None), default=None),
                         "errors": sum(p["ovkhost"]["errors"] + p["bare"]["errors"]
                                       for p in pairs)})
    return rows


def fmt_cpu(record):
    """Processor time the server spent per request it answered, in µs."""
    cpu, requests = record.get("cpu_seconds"), record.get("requests")
    return "n/a" if cpu is None or cpu <= 0 or not requests else "%.1f" % (cpu * 1e6 / requests)


def fmt_rss(record):
    kib = record.get("rss_kib")
    return "n/a" if not kib else "%.1f MiB" % (kib / 1024.0)


def host_table(records):
    lines = ["| threads | request | ovkhost req/s | bare req/s | ratio (target) | ratio of each round | "
             "ovkhost p50 / p99 / p99.9 | bare p50 / p99 / p99.9 | "
             "p99 ratio, median of the rounds (worst) (target ≤ %.1f×) | "
             "p99.9 ratio, median (worst) (target ≤ %.0f×) | CPU µs per request ovkhost / bare | "
             "RSS ovkhost / bare |" % (HOST_P99_MAX, HOST_P999_MAX),
             "|---|---|---|---|---|---|---|---|---|---|---|---|"]
    for r in host_rows(records):
        h, b = r["host"], r["bare"]
        lines.append("| %d | %s | %.0f | %.0f | %s (≥ %.0f %%): %s | %s | %d / %d / %d µs | %d / %d / %d µs "
                     "| %s (%s): %s | %s (%s): %s | %s / %s | %s / %s |" % (
                         r["threads"], r["label"], h["rps"], b["rps"], fmt_ratio(r["rps_ratio"]),
                         r["rps_min"] * 100,
                         verdict(r["rps_ratio"] is not None and r["rps_ratio"] >= r["rps_min"]),
                         ", ".join("n/a" if x is None else "%.2f" % x for x in r["round_ratios"]),
                         h["p50_us"], h["p99_us"], h.get("p999_us", 0),
                         b["p50_us"], b["p99_us"], b.get("p999_us", 0),
                         fmt_ratio(r["p99_ratio"]), fmt_ratio(r["p99_worst"]),
                         verdict(r["p99_ratio"] is not None and r["p99_ratio"] <= HOST_P99_MAX),
                         fmt_ratio(r["p999_ratio"]), fmt_ratio(r["p999_worst"]),
                         verdict(r["p999_ratio"] is not None and r["p999_ratio"] <= HOST_P999_MAX),
                         fmt_cpu(h), fmt_cpu(b), fmt_rss(h), fmt_rss(b)))
        if r["errors"]:
            lines.append("| | | | | %d socket or status errors in these runs | | | | | | | |"
                         % r["errors"])
    return "\n".join(lines)


# ---- the benchmark tables

def data_request_table(b):
    lines = ["| request | through ProcessRequest | unavoidable work | ratio (target ≤ %.1f×) |"
             % DATA_REQUEST_MAX, "|---|---|---|---|"]
    for name, label in (("Send1KiB", "send 1 KiB (\"API\" 5)"),
                        ("Receive1KiB", "receive 1 KiB (\"API\" 6)"),
                        ("GetOtp", "one-time password (\"API\" 15)")):
        req, base = b.get("BM_Request_" + name), b.get("BM_Unavoidable_" + name)
        r = ratio(req, base)
        lines.append("| %s | %s | %s | %s: %s |" % (label, fmt_ns(req), fmt_ns(base), fmt_ratio(r),
                                                  verdict(r is not None and r <= DATA_REQUEST_MAX)))
    req, base = b.get("BM_Request_Health"), b.get("BM_Unavoidable_Health")
    lines.append("| health (engine loaded) | %s | %s (two heap copies of the fixed answer) | %s (no target) |"
                 % (fmt_ns(req), fmt_ns(base), fmt_ratio(ratio(req, base))))
    return "\n".join(lines)


def growth(b, family):
    small, large = b.get("%s/%d" % (family, PARSER_SIZES[0])), b.get("%s/%d" % (family, PARSER_SIZES[-1]))
    if not small or not large:
        return None
    return math.log(large / small) / math.log(PARSER_SIZES[-1] / PARSER_SIZES[0])


def parser_table(b):
    lines = ["| parser | 1 KB | 10 KB | 100 KB | 1 MB | growth exponent (target ≤ %.2f) |" % GROWTH_MAX,
             "|---|---|---|---|---|---|"]
    for family, label, target in (("BM_ParseBodyParams", "`ParseBodyParams`", True),
                                  ("BM_ParseQueryParams", "`ParseQueryParams`", True),
                                  ("BM_ExtractOrigin", "`ExtractOrigin`", True),
                                  ("BM_ReferenceViewScan", "reference view scan", False)):
        k = growth(b, family)
        cells = [fmt_ns(b.get("%s/%d" % (family, s))) for s in PARSER_SIZES]
        kt = "n/a" if k is None else "%.3f" % k
        if target:
            kt += ": " + verdict(k is not None and k <= GROWTH_MAX)
        else:
            kt += " (reference)"
        lines.append("| %s | %s | %s |" % (label, " | ".join(cells), kt))
    body, vmap, vscan = (b.get("BM_ParseBodyParams200B"), b.get("BM_ReferenceMapScan200B"),
                         b.get("BM_ReferenceViewScan200B"))
    r = ratio(body, vmap)
    lines += ["",
              "| 200-byte body | time | `ParseBodyParams` ÷ this |",
              "|---|---|---|",
              "| `ParseBodyParams` | %s | |" % fmt_ns(body),
              "| reference view scan into a map (target ≤ %.1f×) | %s | %s: %s |"
              % (BODY_200B_MAX, fmt_ns(vmap), fmt_ratio(r), verdict(r is not None and r <= BODY_200B_MAX)),
              "| reference view scan into a reused vector (lower bound, no target) | %s | %s |"
              % (fmt_ns(vscan), fmt_ratio(ratio(body, vscan)))]
    return "\n".join(lines)


DOM_MESSAGES = [("call", "CALL `[48,9,{},\"demo/simple\",[\"a\"]]`"),
                ("subscribe", "SUBSCRIBE"), ("unsubscribe", "UNSUBSCRIBE"), ("goodbye", "GOODBYE"),
                ("publish", "PUBLISH (answered with an ERROR)"),
                ("hello", "HELLO with client roles (map-heavy; answered by the host, never parsed by the plug-in)")]


def dom_table(b):
    lines = ["| message | document model | RapidJSON | JsonCpp Reader | model ÷ RapidJSON (target ≤ %.1f×) "
             "| JsonCpp ÷ model (target ≥ %.0f×) | whole dispatch |" % (DOM_VS_RAPIDJSON_MAX, JSONCPP_VS_DOM_MIN),
             "|---|---|---|---|---|---|---|"]
    for key, label in DOM_MESSAGES:
        dom, rj, jc = (b.get("BM_DomModel/" + key), b.get("BM_RapidJson/" + key),
                       b.get("BM_JsonCppReader/" + key))
        r1, r2 = ratio(dom, rj), ratio(jc, dom)
        plugin_message = key != "hello"
        v1 = verdict(r1 is not None and r1 <= DOM_VS_RAPIDJSON_MAX) if plugin_message else "no target"
        v2 = verdict(r2 is not None and r2 >= JSONCPP_VS_DOM_MIN) if plugin_message else "no target"
        lines.append("| %s | %s | %s | %s | %s: %s | %s: %s | %s |" % (
            label, fmt_ns(dom), fmt_ns(rj), fmt_ns(jc), fmt_ratio(r1), v1, fmt_ratio(r2), v2,
            fmt_ns(b.get("BM_WampDispatch/" + key)) if plugin_message else "—"))
    return "\n".join(lines)


def event_table(b):
    pub, base = b.get("BM_Event_Publish"), b.get("BM_Unavoidable_Event")
    return "\n".join(["| per event | time |", "|---|---|",
                      "| engine event → `SendWampMessage` through the plug-in | %s |" % fmt_ns(pub),
                      "| Base64 of the block, the EVENT text by hand, one host call | %s |" % fmt_ns(base),
                      "| ratio (no target) | %s |" % fmt_ratio(ratio(pub, base))])


SERIALIZATION_NAMES = {"json": "JSON (`wamp.2.json`)", "msgpack": "MessagePack (`wamp.2.msgpack`)"}


def wamp_table(runs):
    """runs: the figures of each serialization measured, JSON first."""
    if not runs:
        return "(not measured in this run)"
    lines = [
        "| serialization | rate | events | host threads | p50 | p90 | p99 (target < %.0f µs) | p99.9 | max |" % WAMP_P99_MAX_US,
        "|---|---|---|---|---|---|---|---|---|"]
    for w in runs:
        ok = w["received"] >= w["expected"] and w["p99_us"] < WAMP_P99_MAX_US
        lines.append("| %s | %d/s | %d of %d | %d | %.0f µs | %.0f µs | %.0f µs: %s | %.0f µs | %.0f µs |" % (
            SERIALIZATION_NAMES.get(w.get("serializer", "json"), w.get("serializer")), w["rate"],
            w["received"], w["expected"], w["threads"], w["p50_us"], w["p90_us"],
            w["p99_us"], verdict(ok), w["p999_us"], w["max_us"]))
    w = runs[0]
    if "wakeup_p99_us" in w:
        lines += ["", "During the %s run a thread of the same machine that sleeps to a deadline at the "
                  "same rate woke late by %.0f µs at the median and %.0f µs at p99 (load average %.1f). "
                  "An event crosses three such wake-ups (the host's I/O thread, the client's socket, its "
                  "event loop)." % (SERIALIZATION_NAMES.get(w.get("serializer", "json")), w["wakeup_p50_us"],
                                    w["wakeup_p99_us"], w.get("load", 0))]
    return "\n".join(lines)


def machine_text(results):
    path = os.path.join(results, "machine.json")
    m = {}
    if os.path.exists(path):
        with open(path) as f:
            m = json.load(f)
    return ("%s, %s logical CPUs, Linux %s; load average %s at the start of the run, %s at its end; %s."
            % (m.get("cpu", "unknown CPU"), m.get("cpus", "?"), m.get("kernel", platform.release()),
               m.get("load_start", "?"), m.get("load_end", "?"), m.get("date", "")))


def plot(b, results, png):
    series = [("BM_ParseBodyParams", "ParseBodyParams"), ("BM_ParseQueryParams", "ParseQueryParams"),
              ("BM_ExtractOrigin", "ExtractOrigin"), ("BM_ReferenceViewScan", "reference view scan")]
    dat = os.path.join(results, "parsers.dat")
    with open(dat, "w") as f:
        f.write("# bytes " + " ".join(label.replace(" ", "_") for _, label in series) + "\n")
        for size in PARSER_SIZES:
            f.write("%d %s\n" % (size, " ".join(
                "%.1f" % (b.get("%s/%d" % (fam, size)) or float("nan")) for fam, _ in series)))
    plots = ", ".join("'%s' using 1:%d with linespoints lw 2 title '%s'" % (dat, i + 2, label)
                      for i, (_, label) in enumerate(series))
    script = "\n".join([
        "set terminal pngcairo size 900,560 font ',11'",
        "set output '%s'" % png,
        "set title 'Request parsers: time against input size (log-log)'",
        "set xlabel 'input size (bytes)'", "set ylabel 'time per parse (ns)'",
        "set logscale xy", "set grid", "set key top left", "set xrange [700:1500000]",
        "set xtics ('1 KB' 1000, '10 KB' 10000, '100 KB' 100000, '1 MB' 1000000)",
        "plot " + plots, ""])
    gp = os.path.join(results, "parsers.gp")
    with open(gp, "w") as f:
        f.write(script)
    subprocess.run(["gnuplot", gp], check=True)


def docs(args):
    r = args.results
    b = {}
    for name in ("bench_data_request", "bench_parsers", "bench_dom", "bench_events"):
        b.update(load_benchmarks(os.path.join(r, name + ".json")))
    host = load_jsonl(os.path.join(r, "host_load.jsonl"))
    wamp = []
    for name in ("wamp_latency.json", "wamp_latency_msgpack.json"):
        wpath = os.path.join(r, name)
        if os.path.exists(wpath):
            with open(wpath) as f:
                wamp.append(json.load(f))
    section = "\n\n".join([
        START,
        "Machine: " + machine_text(r),
        "### Data requests in the process\n\n" + data_request_table(b),
        "### Parsers\n\n" + parser_table(b),
        "### Document model\n\n" + dom_table(b),
        "### Event publication in the process\n\n" + event_table(b),
        "### Host against the bare server\n\n" + (host_table(host) if host else "(not measured in this run)"),
        "### WAMP event latency\n\n" + wamp_table(wamp),
        END])
    with open(args.doc) as f:
        text = f.read()
    if START not in text or END not in text:
        sys.exit("report: %s has no results markers" % args.doc)
    head, rest = text.split(START, 1)
    _, tail = rest.split(END, 1)
    with open(args.doc, "w") as f:
        f.write(head + section + tail)
    if args.plot:
        plot(b, r, args.plot)
    print("report: wrote the tables into %s%s" % (args.doc, " and the plot " + args.plot if args.plot else ""))


def main():
    ap = argparse.ArgumentParser()
    sub = ap.add_subparsers(dest="cmd", required=True)
    h = sub.add_parser("host-table")
    h.add_argument("results")
    d = sub.add_parser("docs")
    d.add_argument("--results", required=True)
    d.add_argument("--doc", required=True)
    d.add_argument("--plot")
    args = ap.parse_args()
    if args.cmd == "host-table":
        print(host_table(load_jsonl(args.results)))
    else:
        docs(args)


if __name__ == "__main__":
    main()
