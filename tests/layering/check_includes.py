#!/usr/bin/env python3
"""Reads every #include of the source tree and fails on one that points against the
layering:

    include/  the two C interfaces, seen by everything
    platform <- rules, common <- request, engine, wamp <- plugin   (the plug-in's layers)

request, engine and wamp do not see one another. rules holds what the plug-in, the host and
ovkctl must agree on. The host is built of rooms with arrows of their own (HOST_ROOM_SEES),
each of which sees rules; its bridge sees the plug-in's reader of request URLs (request,
common) besides include/. ovkctl sees rules, platform and common, never the engine, the
request layer or the host; the simulated engine, the recording test host and the benchmark
harness see the plug-in only through include/.
A module's Windows half (<dir>/windows/<name>.cpp, built in place of <dir>/<name>.cpp)
belongs to its layer like the Linux half, and nothing outside that folder includes it.

    check_includes.py [SOURCE_ROOT]
    check_includes.py --self-test     (the check against a table of planted includes)
"""
import os
import re
import sys

PLUGIN_LAYERS = ["platform", "rules", "common", "request", "engine", "wamp", "plugin"]

# What each layer of the plug-in may include besides itself and include/.
LAYER_SEES = {
    "platform": [],
    "rules": ["platform"],
    "common": ["platform"],
    "request": ["rules", "common", "platform"],
    "engine": ["rules", "common", "platform"],
    "wamp": ["common", "platform"],
    "plugin": ["request", "engine", "wamp", "rules", "common", "platform"],
}

HOST_ROOMS = ["base", "service", "router", "telemetry", "admission", "bridge", "transport",
              "admin", "startup"]

# What each room of the host may include besides itself and include/; the host's main.cpp
# sees every room. Every room sees the rules it shares with the plug-in and ovkctl.
HOST_ROOM_SEES = {
    "base": ["rules"],
    "service": ["host/base", "rules"],
    "router": ["host/base", "rules"],
    "telemetry": ["host/router", "host/base", "rules"],
    "admission": ["host/service", "host/base", "rules"],
    # The bridge reads a data request's URL with the plug-in's own reader, so that the two
    # cannot read one URL two ways.
    "bridge": ["host/router", "host/base", "rules", "request", "common"],
    "transport": ["host/bridge", "host/admission", "host/telemetry", "host/router",
                  "host/service", "host/base", "rules", "common"],
    "admin": ["host/transport", "host/bridge", "host/admission", "host/telemetry",
              "host/router", "host/service", "host/base", "rules"],
    "startup": ["host/admin", "host/transport", "host/bridge", "host/admission",
                "host/telemetry", "host/router", "host/service", "host/base", "rules"],
}

# What ovkctl sees besides itself: the rules it shares with the host and the plug-in, and
# the plug-in's lowest layers; the plug-in itself only through its exports (include/).
CTL_SEES = ["include", "rules", "platform", "common"]

# (path of the including file, relative to the root, as a regular expression; the groups
# it may include). The first rule that matches holds; every group may include itself.
RULES = [
    (r"include/", ["include"]),
] + [
    (layer + "/", ["include"] + LAYER_SEES[layer]) for layer in PLUGIN_LAYERS
] + [
] + [
    ("host/" + room + "/", ["include"] + HOST_ROOM_SEES[room]) for room in HOST_ROOMS
] + [
    (r"host/[^/]+$", ["include", "rules"] + ["host/" + room for room in HOST_ROOMS]),
    (r"ctl/", CTL_SEES),
    (r"sim/", ["include"]),
    # The recording test host and the stand-in plug-in speak the C interface only.
    (r"tests/support/", ["include"]),
    (r"tests/host/fake_plugin\.cpp$", ["include"]),
    (r"tests/host/", ["include", "host", "rules", "tests/support"]),
    # ovkctl's module tests see what ovkctl sees.
    (r"tests/ctl/", ["ctl", "tests/support"] + CTL_SEES),
    (r"tests/sim/", ["include", "sim", "tests/support"]),
    # The Windows halves' own tests reach the modules they test.
    (r"tests/windows/", ["include", "tests/support"] + PLUGIN_LAYERS),
    (r"tests/fault/", ["include", "tests/support"]),
] + [
    # A test of a layer sees what the layer sees, the layer itself and the test host.
    ("tests/" + layer + "/", ["include", layer, "tests/support"] + LAYER_SEES[layer])
    for layer in PLUGIN_LAYERS
] + [
    # Code built into the simulated engine's benchmark variant.
    (r"bench/rate_driver\.cpp$", ["include", "sim"]),
    # Benchmarks of single modules link those modules' layers.
    (r"bench/bench_parsers\.cpp$", ["include", "request", "common", "platform"]),
    (r"bench/bench_dom\.cpp$", ["include", "wamp", "common", "platform"]),
    (r"bench/bench_events\.cpp$", ["include", "engine", "wamp", "common", "platform"]),
    (r"bench/bench_wamp_router\.cpp$", ["include", "host/router", "host/base"]),
    # Everything else in bench/ loads the built plug-in.
    (r"bench/", ["include"]),
    # The fuzz harnesses link the plug-in's code, or the host's router, in-process.
    (r"fuzz/fuzz_wamp_(router|msgpack)\.cpp$", ["include", "host"]),
    (r"fuzz/", ["include", "tests/support"] + PLUGIN_LAYERS),
]

GROUPS = ["host/" + room for room in HOST_ROOMS] + ["include", "tests/support", "tests/host", "tests/sim", "tests/fault",
          "tests/windows"] + [
    "tests/" + layer for layer in PLUGIN_LAYERS
] + PLUGIN_LAYERS + ["host", "ctl", "sim", "bench", "fuzz", "tests"]

# A module's Windows half: a file in a folder named windows.
WINDOWS_HALF = re.compile(r"^(.*/)?windows/[^/]+$")

SOURCE_SUFFIXES = (".h", ".hpp", ".c", ".cc", ".cpp")
SKIPPED_DIRS = {".git", "node_modules"}
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


def group_of(path):
    for group in GROUPS:
        if path == group or path.startswith(group + "/"):
            return group
    return None


def resolve(root, including, quote, name):
    """The tree-relative path an include names, or None for one from outside the tree."""
    candidates = []
    if quote == '"':
        candidates.append(os.path.join(os.path.dirname(including), name))
    candidates += [name, os.path.join("include", name)]
    if quote == '"':
        candidates.append(os.path.join("tests/support", name))
    for candidate in candidates:
        candidate = os.path.normpath(candidate)
        if os.path.isfile(os.path.join(root, candidate)):
            return candidate
    return None


def allowed_groups(path):
    for pattern, groups in RULES:
        if re.match(pattern, path):
            return groups
    return None


def sources(root):
    for directory, subdirs, files in os.walk(root):
        rel = os.path.relpath(directory, root)
        subdirs[:] = sorted(d for d in subdirs if d not in SKIPPED_DIRS and
                            not (rel == "." and d.startswith("build")))
        for name in sorted(files):
            if name.endswith(SOURCE_SUFFIXES):
                yield os.path.normpath(os.path.join(rel, name))


def check(root):
    faults = []
    count = 0
    for path in sources(root):
        groups = allowed_groups(path)
        own = group_of(path)
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                quote, name = m.group(1), m.group(2)
                target = resolve(root, path, quote, name)
                if target is None:
                    if quote == '"':
                        faults.append("%s:%d: includes \"%s\", which is nowhere in the tree" %
                                      (path, number, name))
                    continue
                count += 1
                if groups is None:
                    faults.append("%s:%d: no layering rule covers this file" % (path, number))
                    break
                if (WINDOWS_HALF.match(target) and
                        os.path.dirname(target) != os.path.dirname(path)):
                    faults.append("%s:%d: includes %s, a Windows half of a module" %
                                  (path, number, target))
                    continue
                target_group = group_of(target)
                # A rule naming "host" lets every room of the host through.
                if target_group == own or target_group in groups or any(
                        target_group and target_group.startswith(g + "/") for g in groups):
                    continue
                faults.append("%s:%d: includes %s: %s may not see %s (it sees %s)" %
                              (path, number, target, own, target_group,
                               ", ".join([own] + groups)))
    return count, faults


# (including file, what it includes, whether the check lets it): the arrows the check
# must refuse and a few it must let through, tried on a tree of their own.
SELF_TEST_CASES = [
    ("engine/a.cpp", "plugin/plugin_state.h", False),
    ("engine/a.cpp", "request/param_map.h", False),
    ("wamp/a.cpp", "engine/nfc_events.h", False),
    ("common/a.cpp", "engine/nfc_events.h", False),
    ("platform/a.cpp", "common/debug_log.h", False),
    ("include/a.h", "engine/nfc_events.h", False),
    ("host/a.cpp", "engine/nfc_events.h", False),
    ("host/a.cpp", "plugin/plugin_state.h", False),
    ("host/a.cpp", "request/param_map.h", False),
    ("host/a.cpp", "common/debug_log.h", False),
    ("sim/a.cpp", "engine/nfc_events.h", False),
    ("tests/support/a.cpp", "plugin/plugin_state.h", False),
    ("tests/host/fake_plugin.cpp", "plugin/plugin_state.h", False),
    ("bench/plugin_harness.cpp", "engine/nfc_events.h", False),
    ("tests/wamp/a.cpp", "plugin/plugin_state.h", False),
    ("engine/a.cpp", "missing/nowhere.h", False),
    ("plugin/a.cpp", "engine/nfc_events.h", True),
    ("engine/a.cpp", "common/debug_log.h", True),
    ("engine/a.cpp", "tpx_api.h", True),
    ("host/a.cpp", "ovkplug.h", True),
    ("tests/support/a.cpp", "ovkplug.h", True),
    ("tests/engine/a.cpp", "engine/nfc_events.h", True),
    ("engine/a.cpp", "platform/windows/half.h", False),
    ("platform/a.cpp", "platform/windows/half.h", False),
    ("platform/windows/a.cpp", "platform/windows/half.h", True),
    ("platform/windows/a.cpp", "engine/nfc_events.h", False),
    ("engine/windows/a.cpp", "common/debug_log.h", True),
    ("tests/windows/a.cpp", "engine/nfc_events.h", True),
    # Each room of the host, against an include of a room above it or beside it.
    ("host/base/a.cpp", "host/router/wamp_router.h", False),
    ("host/service/a.cpp", "host/admission/origin_policy.h", False),
    ("host/router/a.cpp", "host/telemetry/host_metrics.h", False),
    ("host/router/a.cpp", "request/param_map.h", False),
    ("host/telemetry/a.cpp", "host/bridge/plugin_loader.h", False),
    ("host/telemetry/a.cpp", "host/admission/origin_policy.h", False),
    ("host/admission/a.cpp", "host/transport/server.h", False),
    ("host/admission/a.cpp", "host/router/wamp_router.h", False),
    ("host/bridge/a.cpp", "host/transport/server.h", False),
    ("host/bridge/a.cpp", "host/admission/origin_policy.h", False),
    ("host/bridge/a.cpp", "engine/nfc_events.h", False),
    ("host/transport/a.cpp", "host/admin/admin_routes.h", False),
    ("host/admin/a.cpp", "plugin/plugin_state.h", False),
    ("host/admin/a.cpp", "host/startup/host_start.h", False),
    ("host/transport/a.cpp", "host/startup/host_start.h", False),
    ("host/startup/a.cpp", "request/param_map.h", False),
    ("host/main.cpp", "engine/nfc_events.h", False),
    ("host/bridge/a.cpp", "request/param_map.h", True),
    ("host/bridge/a.cpp", "host/router/wamp_router.h", True),
    ("host/transport/a.cpp", "host/bridge/plugin_loader.h", True),
    ("host/admin/a.cpp", "host/transport/server.h", True),
    ("host/main.cpp", "host/admin/admin_routes.h", True),
    ("host/startup/a.cpp", "host/admin/admin_routes.h", True),
    ("host/startup/a.cpp", "host/transport/server.h", True),
    ("host/main.cpp", "host/startup/host_start.h", True),
    ("tests/host/a.cpp", "host/transport/server.h", True),
    # The shared rules see the platform alone; everything that shares them sees them.
    ("rules/a.cpp", "common/debug_log.h", False),
    ("rules/a.cpp", "engine/nfc_events.h", False),
    ("rules/a.cpp", "host/base/host_log.h", False),
    ("rules/a.cpp", "platform/settings.h", True),
    ("engine/a.cpp", "rules/token_names.h", True),
    ("host/base/a.cpp", "rules/token_names.h", True),
    ("host/router/a.cpp", "rules/token_names.h", True),
    ("host/admin/a.cpp", "rules/token_names.h", True),
    ("host/main.cpp", "rules/token_names.h", True),
    # ovkctl reaches the plug-in through its exports and the host through its socket.
    ("ctl/a.cpp", "engine/nfc_events.h", False),
    ("ctl/a.cpp", "request/param_map.h", False),
    ("ctl/a.cpp", "host/base/host_log.h", False),
    ("ctl/a.cpp", "host/admission/origin_policy.h", False),
    ("ctl/a.cpp", "plugin/plugin_state.h", False),
    ("tests/ctl/a.cpp", "engine/nfc_events.h", False),
    ("tests/ctl/a.cpp", "request/param_map.h", False),
    ("tests/ctl/a.cpp", "host/base/host_log.h", False),
    ("ctl/a.cpp", "rules/token_names.h", True),
    ("ctl/a.cpp", "platform/settings.h", True),
    ("ctl/a.cpp", "common/debug_log.h", True),
    ("ctl/a.cpp", "ovkplug.h", True),
    ("tests/ctl/a.cpp", "ctl/b.h", True),
    ("bench/bench_wamp_router.cpp", "host/transport/server.h", False),
    ("bench/bench_wamp_router.cpp", "host/router/wamp_router.h", True),
]


def self_test():
    import tempfile
    failures = 0
    headers = {"plugin/plugin_state.h", "request/param_map.h", "engine/nfc_events.h",
               "common/debug_log.h", "include/tpx_api.h", "include/ovkplug.h",
               "platform/windows/half.h", "host/router/wamp_router.h",
               "host/admission/origin_policy.h", "host/telemetry/host_metrics.h",
               "host/bridge/plugin_loader.h", "host/transport/server.h",
               "host/admin/admin_routes.h", "host/base/host_log.h", "rules/token_names.h",
               "platform/settings.h", "ctl/b.h", "host/startup/host_start.h"}
    for including, included, allowed in SELF_TEST_CASES:
        with tempfile.TemporaryDirectory() as root:
            for header in headers:
                os.makedirs(os.path.join(root, os.path.dirname(header)), exist_ok=True)
                open(os.path.join(root, header), "w").close()
            path = os.path.join(root, including)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write('#include "%s"\n' % included)
            _, faults = check(root)
            if (not faults) != allowed:
                failures += 1
                print("self-test: %s including %s should be %s; the check said %s" %
                      (including, included, "let through" if allowed else "refused",
                       faults or "nothing"))
    print("layering self-test: %d of %d cases as expected" %
          (len(SELF_TEST_CASES) - failures, len(SELF_TEST_CASES)))
    return 1 if failures else 0


def main():
    if sys.argv[1:] == ["--self-test"]:
        return self_test()
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else
                           os.path.join(os.path.dirname(__file__), "..", ".."))
    count, faults = check(root)
    for fault in faults:
        print(fault)
    if faults:
        print("layering: %d include(s) against the layering" % len(faults))
        return 1
    if count == 0:
        print("layering: no includes found under %s" % root)
        return 1
    print("layering: %d includes of the tree follow the layering" % count)
    return 0


if __name__ == "__main__":
    sys.exit(main())
