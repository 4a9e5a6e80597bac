"""The metrics listener (--metrics-listen) of the real host: its text read by Prometheus's
own parser, with the process and build-info metrics, on one kept connection as a scraper
uses it; every other target, method or a body refused; another user's connection closed
unanswered; addresses other than loopback refused at the start."""

import http.client
import os
import re
import shutil
import subprocess
import time
import unittest

import hostlib
from hostlib import Host, curl

CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8"
METRICS_RE = re.compile(r"^ovkhost: metrics on http://127\.0\.0\.1:(\d+)/metrics$")
OTHER_UID = 65534


def families(text):
    from prometheus_client.parser import text_string_to_metric_families
    return {f.name: f for f in text_string_to_metric_families(text)}


def value(found, name, **labels):
    for family in found.values():
        for s in family.samples:
            if s.name == name and all(s.labels.get(k) == v for k, v in labels.items()):
                return s.value
    return None


class MetricsListener(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.host = Host(args=["--metrics-listen", "127.0.0.1:0"])
        lines = cls.host.wait_lines("ovkhost: metrics on ")
        m = METRICS_RE.match(lines[0]) if lines else None
        assert m, cls.host.output()
        cls.port = int(m.group(1))

    @classmethod
    def tearDownClass(cls):
        cls.host.__exit__(None, None, None)

    def request(self, method, target, body=None, connection=None):
        c = connection or http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        try:
            c.request(method, target, body=body)
            r = c.getresponse()
            return r.status, dict((k.lower(), v) for k, v in r.getheaders()), r.read()
        finally:
            if connection is None:
                c.close()

    def test_a_scrape_parses_and_tells_the_process(self):
        for _ in range(3):
            curl(self.host.base + "/security/ovk/health")
        self.assertEqual(len(self.host.wait_lines('"GET /security/ovk/health" ', 3)), 3)
        started = time.time()
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        # Two scrapes on one connection, as a Prometheus server keeps it.
        for _ in range(2):
            status, headers, body = self.request("GET", "/metrics", connection=connection)
            self.assertEqual(status, 200, body)
            self.assertEqual(headers["content-type"], CONTENT_TYPE)
        connection.close()
        found = families(body.decode())
        kinds = {name: found[name].type for name in found}
        for name, kind in [("process_cpu_seconds", "counter"),
                           ("process_resident_memory_bytes", "gauge"),
                           ("process_virtual_memory_bytes", "gauge"),
                           ("process_open_fds", "gauge"), ("process_max_fds", "gauge"),
                           ("process_start_time_seconds", "gauge"),
                           ("ovkhost_build_info", "gauge"), ("ovkhost_http_requests", "counter"),
                           ("ovkhost_uptime_seconds", "gauge")]:
            self.assertEqual(kinds.get(name), kind, name)
        self.assertEqual(value(found, "ovkhost_build_info", version=os.environ["OVK_VERSION"]), 1)
        self.assertGreaterEqual(value(found, "ovkhost_http_requests_total", route="health"), 3)
        self.assertGreater(value(found, "process_resident_memory_bytes"), 1 << 20)
        self.assertGreaterEqual(value(found, "process_virtual_memory_bytes"),
                                value(found, "process_resident_memory_bytes"))
        self.assertLessEqual(value(found, "process_open_fds"), value(found, "process_max_fds"))
        self.assertGreater(value(found, "process_open_fds"), 3)
        start = value(found, "process_start_time_seconds")
        with open("/proc/%d/stat" % self.host.proc.pid) as f:
            ticks = int(f.read().rsplit(")", 1)[1].split()[19])
        with open("/proc/stat") as f:
            boot = int(next(line for line in f if line.startswith("btime ")).split()[1])
        expected = boot + ticks / os.sysconf("SC_CLK_TCK")
        self.assertAlmostEqual(start, expected, delta=0.02)
        self.assertLess(start, started)
        # The admin socket tells the same families, under the same content type.
        status, headers, body, _ = curl("http://admin/metrics", "--unix-socket",
                                        self.host.admin_socket)
        self.assertEqual(status, 200)
        self.assertEqual(hostlib.header(headers, "content-type"), CONTENT_TYPE)
        self.assertEqual(set(families(body.decode())), set(found))

    def test_only_get_metrics_is_served(self):
        reached = len(self.host.records())
        for method, target, body, expected in [
                ("GET", "/", None, 404), ("GET", "/status", None, 404),
                ("GET", "/security/ovk/health", None, 404), ("GET", "/metrics/x", None, 404),
                ("POST", "/reload", None, 404),
                ("POST", "/metrics", None, 405), ("HEAD", "/metrics", None, 405),
                ("PUT", "/metrics", None, 405), ("DELETE", "/metrics", None, 405),
                ("GET", "/metrics", b"x" * 10, 400)]:
            with self.subTest(method=method, target=target, body=body):
                status, headers, _ = self.request(method, target, body=body)
                self.assertEqual(status, expected)
                if expected == 405:
                    self.assertEqual(headers["allow"], "GET")
        # Nothing of it reached the plug-in.
        self.assertEqual(len(self.host.records()), reached)

    def test_connections_past_the_most_are_closed_unanswered(self):
        most = 8  # kMaxMetricsConnections
        kept = [http.client.HTTPConnection("127.0.0.1", self.port, timeout=10) for _ in range(most)]
        try:
            for c in kept:  # each answered, and kept open as a scraper keeps it
                self.assertEqual(self.request("GET", "/metrics", connection=c)[0], 200)
            with self.assertRaises((http.client.HTTPException, OSError)):
                self.request("GET", "/metrics")
            self.assertTrue(self.host.wait_line(
                "metrics connection refused: %d metrics connections are open" % most))
            kept.pop().close()
            # Its place is free once the host has seen it close.
            deadline = time.monotonic() + 10
            while True:
                try:
                    self.assertEqual(self.request("GET", "/metrics")[0], 200)
                    break
                except (http.client.HTTPException, OSError):
                    self.assertLess(time.monotonic(), deadline, "no place came free")
                    time.sleep(0.05)
        finally:
            for c in kept:
                c.close()

    def test_another_user_is_closed_unanswered(self):
        if os.geteuid() != 0:
            self.skipTest("switching to another uid needs root; run the suite as root to test it")
        if not shutil.which("setpriv"):
            self.skipTest("setpriv (util-linux) is not installed")
        out = subprocess.run(["setpriv", "--reuid=%d" % OTHER_UID, "--regid=%d" % OTHER_UID,
                              "--clear-groups", "curl", "-sS", "--max-time", "10", "-o", "/dev/null",
                              "-w", "%{http_code}", "http://127.0.0.1:%d/metrics" % self.port],
                             capture_output=True, text=True, timeout=20, cwd="/")
        self.assertEqual(out.stdout.strip(), "000")
        self.assertIn(out.returncode, (52, 56))  # empty reply, or reset
        self.assertTrue(self.host.wait_line("metrics connection refused: it belongs to uid %d"
                                            % OTHER_UID), self.host.output())
        status, _, body = self.request("GET", "/metrics")
        self.assertEqual(status, 200)
        self.assertGreaterEqual(value(families(body.decode()), "ovkhost_refusals_total",
                                      reason="user"), 1)


class Addresses(unittest.TestCase):
    def test_only_loopback_addresses(self):
        for given, code, message in [
                ("0.0.0.0:0", 2, "--metrics-listen needs a loopback address"),
                ("192.0.2.1:9464", 2, "--metrics-listen needs a loopback address"),
                ("[::]:0", 2, "--metrics-listen needs a loopback address"),
                ("9464", 2, "--metrics-listen needs HOST:PORT")]:
            with self.subTest(given=given):
                with Host(args=["--metrics-listen", given], expect_start=False) as host:
                    self.assertEqual(host.wait_exit(), code, host.output())
                    self.assertIn(message, host.output())

    def test_a_taken_port_stops_the_start(self):
        with Host(args=["--metrics-listen", "127.0.0.1:0"]) as first:
            port = int(METRICS_RE.match(first.wait_lines("ovkhost: metrics on ")[0]).group(1))
            with Host(args=["--metrics-listen", "127.0.0.1:%d" % port],
                      expect_start=False) as second:
                self.assertEqual(second.wait_exit(), 1, second.output())
                self.assertIn("cannot listen for metrics on 127.0.0.1:%d" % port, second.output())


if __name__ == "__main__":
    hostlib.main()
