"""The host's admin interface through ovkctl: the status of a host with the built plug-in
and the simulated engine (engine, sessions, refusals), the metrics as Prometheus text whose
counters move, a pre-flight that leaves the engine as it was, the event stream carrying a
page's card tap and a refusal (its bytes as sent), ending in order when the host stops
with events queued, and dropping a reader that takes nothing, reload, a peer of another
uid refused, the admin routes absent from the TCP port, and the socket's place (a second
host, a stale socket, its lock held, an unsafe directory, an unusable default place)."""

import base64
import fcntl
import json
import os
import pwd
import queue
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import hostlib
from hostlib import Host, WampPeer, curl

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "host"))
from e2e_plugin_http import PluginHostCase, engine_dir, require_plugin  # noqa: E402
from e2e_plugin_wamp import CARD_TAP_TYPE, CARD_UID, TAP_APP  # noqa: E402

FOREIGN = "https://evil.example"
OTHER_UID = 65534


class Follower:
    """ovkctl events in the background; its lines are read as they come."""

    def __init__(self, host, *args):
        self.proc = subprocess.Popen([hostlib.OVKCTL, "--admin-socket", host.admin_socket, "events", *args],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.lines = queue.Queue()
        self.err = None
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))

    def line(self, timeout):
        try:
            return self.lines.get(timeout=timeout)
        except queue.Empty:
            return None

    def first_after(self, provoke, timeout=10):
        """Runs provoke until a line comes: the reader may not have joined at the first."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            provoke()
            line = self.line(0.5)
            if line is not None:
                return line
        return None

    def finish(self, timeout=10):
        """The exit code and standard error once ovkctl has ended."""
        self.proc.wait(timeout=timeout)
        self.thread.join(timeout)
        if self.err is None:
            self.err = self.proc.stderr.read()
            self.proc.stdout.close()
            self.proc.stderr.close()
        return self.proc.returncode, self.err

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.finish()


def open_events(path):
    """GET /events on the admin socket, its head read and nothing more."""
    s = socket.socket(socket.AF_UNIX)
    s.settimeout(10)
    s.connect(path)
    s.sendall(b"GET /events HTTP/1.1\r\nHost: admin\r\n\r\n")
    head = b""
    while not head.endswith(b"\r\n\r\n"):
        byte = s.recv(1)
        if not byte:
            raise AssertionError("the event stream closed in its head: %r" % head)
        head += byte
    assert head.startswith(b"HTTP/1.1 200 "), head
    return s


def refuse(host, count):
    """count requests of a foreign origin, each refused with a long line in the event stream."""
    target = "/security/ovk/echo?" + "a" * 190
    request = ("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nOrigin: https://%s.example\r\n"
               "Connection: close\r\n\r\n" % (target, host.port, "b" * 180)).encode()
    for _ in range(count):
        with socket.create_connection(("127.0.0.1", host.port), timeout=10) as s:
            s.sendall(request)
            while s.recv(65536):
                pass


def read_to_end(sock, timeout=20):
    sock.settimeout(timeout)
    data = b""
    while True:
        chunk = sock.recv(65536)
        if not chunk:
            return data
        data += chunk


def status_json(host):
    out = hostlib.ovkctl(host, "status", "--json")
    if out.returncode != 0:
        raise AssertionError("ovkctl status --json: %d %s" % (out.returncode, out.stderr))
    return json.loads(out.stdout)


def metric_families(text):
    from prometheus_client.parser import text_string_to_metric_families
    return {f.name: f for f in text_string_to_metric_families(text)}


def sample(families, family, name, **labels):
    for s in families[family].samples:
        if s.name == name and all(s.labels.get(k) == v for k, v in labels.items()):
            return s.value
    return 0


def total(families, family, name, **labels):
    """The sum of the samples with these labels, whatever their others."""
    return sum(s.value for s in families[family].samples
               if s.name == name and all(s.labels.get(k) == v for k, v in labels.items()))


def data_request(host, api, params, origin=None):
    args = ["-X", "POST", "-d", json.dumps(params, separators=(",", ":"))]
    if origin:
        args += ["-H", "Origin: " + origin]
    status, _, body, _ = curl(host.base + "/security/ovk/tpxdata?API=%d" % api, *args)
    assert status == 200, (status, body)
    return json.loads(body)


class ListSources(unittest.TestCase):
    def test_status_says_where_the_lists_come_from(self):
        me = pwd.getpwuid(os.geteuid()).pw_name
        for settings, args, users, origins in [
                ({}, [], 'no "AllowedUsers" in {file}: the host\'s own alone',
                 'no "AllowedOrigins" in {file}: the host\'s own alone'),
                ({"AllowedUsers": [me], "AllowedOrigins": [FOREIGN]}, [],
                 'from "AllowedUsers" in {file}', 'from "AllowedOrigins" in {file}'),
                ({"AllowedUsers": [me]}, ["--allow-user", me, "--allow-origin", FOREIGN],
                 "from --allow-user", "from --allow-origin")]:
            with self.subTest(settings=settings, args=args):
                with Host(settings=settings, args=args) as host:
                    out = hostlib.ovkctl(host, "status")
                    self.assertEqual(out.returncode, 0, out.stderr)
                    lines = out.stdout.splitlines()
                    file = host.env["OVK_SETTINGS"]
                    user_line = [l for l in lines if l.startswith("allowed users: ")][0]
                    origin_line = [l for l in lines if l.startswith("allowed origins: ")][0]
                    self.assertTrue(user_line.endswith("(" + users.format(file=file) + ")"),
                                    user_line)
                    self.assertTrue(origin_line.endswith("(" + origins.format(file=file) + ")"),
                                    origin_line)
        # Without a settings file at all, the reason it could not be read is said too.
        with Host(env={"OVK_SETTINGS": "/nonexistent/settings.json"}) as host:
            out = hostlib.ovkctl(host, "status")
            self.assertIn('(no "AllowedUsers" in /nonexistent/settings.json (', out.stdout)


class WithEngine(PluginHostCase):
    # A short hold of the card events after a page's last session: a test's page closed
    # in an earlier test no longer holds them once it is over.
    host_args = ("--card-hold-grace", "100")

    def test_status_shows_engine_sessions_and_refusals(self):
        before = status_json(self.host)
        self.assertEqual(before["host"]["pid"], self.host.proc.pid)
        self.assertEqual(before["host"]["listen"], "127.0.0.1:%d" % self.host.port)
        self.assertEqual(before["host"]["adminSocket"], self.host.admin_socket)
        self.assertEqual(before["host"]["settingsFile"], self.host.env["OVK_SETTINGS"])
        self.assertIn(self.host.origin, before["allowedOrigins"])
        # The plug-in states no version of its own: none is made up for it.
        self.assertEqual(before["plugin"]["version"], None)
        self.assertEqual(before["plugin"]["versionNote"], "the plug-in reports no version of its own")

        engine = status_json(self.host)["engine"]
        self.assertTrue(engine["loaded"], engine)
        self.assertEqual(engine["directory"], engine_dir())
        # Asked of the plug-in once, since no page asked for the version.
        self.assertIsInstance(engine["generation"], int, engine)

        peers = [WampPeer(self.host.port, origin=self.host.origin) for _ in range(2)]
        try:
            peers[0].subscribe("com.ovk.nfc")
            during = status_json(self.host)
            self.assertEqual(during["sessions"]["wamp"], 2, during["sessions"])
            self.assertEqual(during["sessions"]["wampByOrigin"], {self.host.origin: 2})
            self.assertEqual(during["subscriptions"], 1)
        finally:
            for p in peers:
                p.close()

        status, _, _, _ = curl(self.host.base + "/security/ovk/health", "-H", "Origin: " + FOREIGN)
        self.assertEqual(status, 403)
        after = status_json(self.host)
        self.assertEqual(after["refusals"]["origin"], before["refusals"]["origin"] + 1)
        self.assertTrue(hostlib.ovkctl(self.host, "status").stdout.startswith("host: ovkhost "))
        readable = hostlib.ovkctl(self.host, "status").stdout
        self.assertIn("engine: loaded", readable)
        self.assertIn("refusals since the start: origin %d," % after["refusals"]["origin"], readable)

    def test_metrics_parse_and_move(self):
        def metrics():
            out = hostlib.ovkctl(self.host, "metrics")
            self.assertEqual(out.returncode, 0, out.stderr)
            return metric_families(out.stdout)

        before = metrics()
        for family in ["ovkhost_http_requests", "ovkhost_plugin_call_seconds", "ovkhost_refusals",
                       "ovkhost_wamp_sessions", "ovkhost_wamp_calls",
                       "ovkhost_wamp_events_delivered", "ovkhost_wamp_events_dropped"]:
            self.assertIn(family, before)
        self.assertEqual(before["ovkhost_plugin_call_seconds"].type, "histogram")
        self.assertEqual(before["ovkhost_http_requests"].type, "counter")

        data_request(self.host, 11, {})
        curl(self.host.base + "/security/ovk/tpxdata?API=99999", "-X", "POST", "-d", "{}")
        curl(self.host.base + "/security/ovk/health", "-H", "Origin: " + FOREIGN)
        p = WampPeer(self.host.port)
        try:
            p.call("demo/simple")
        finally:
            p.close()
        after = metrics()
        req = "ovkhost_http_requests_total"
        for labels in [dict(route="tpxdata", api="11", status="200"),
                       dict(route="tpxdata", api="other"),
                       dict(route="health", status="403")]:
            with self.subTest(labels=labels):
                self.assertEqual(sample(after, "ovkhost_http_requests", req, **labels),
                                 sample(before, "ovkhost_http_requests", req, **labels) + 1)
        self.assertGreaterEqual(
            sample(after, "ovkhost_plugin_call_seconds", "ovkhost_plugin_call_seconds_count"),
            sample(before, "ovkhost_plugin_call_seconds", "ovkhost_plugin_call_seconds_count") + 2)
        self.assertEqual(sample(after, "ovkhost_refusals", "ovkhost_refusals_total", reason="origin"),
                         sample(before, "ovkhost_refusals", "ovkhost_refusals_total", reason="origin") + 1)
        for family, name in [("ovkhost_wamp_sessions", "ovkhost_wamp_sessions_total"),
                             ("ovkhost_wamp_calls", "ovkhost_wamp_calls_total")]:
            self.assertEqual(sample(after, family, name), sample(before, family, name) + 1, name)

    def test_a_preflight_leaves_the_engine_as_it_was(self):
        def metrics():
            return metric_families(hostlib.ovkctl(self.host, "metrics").stdout)

        before = metrics()
        status, _, _, _ = curl(self.host.base + "/security/ovk/health", "-X", "OPTIONS",
                               "-H", "Origin: " + self.host.origin,
                               "-H", "Access-Control-Request-Method: GET",
                               "-H", "Access-Control-Request-Private-Network: true")
        self.assertEqual(status, 200)
        engine = status_json(self.host)["engine"]
        self.assertTrue(engine["loaded"], engine)
        # The plug-in finds its routes anywhere in the URL, the data route first: this one
        # is a data request, and the engine stays as the last health answer left it.
        curl(self.host.base + "/security/ovk/health?security/ovk/tpxdata?API=11", "-X", "POST", "-d", "{}")
        self.assertTrue(status_json(self.host)["engine"]["loaded"])
        after = metrics()
        req = "ovkhost_http_requests_total"
        for route, moved in [("plugin", 1), ("health", 0), ("tpxdata", 1)]:
            with self.subTest(route=route):
                self.assertEqual(total(after, "ovkhost_http_requests", req, route=route),
                                 total(before, "ovkhost_http_requests", req, route=route) + moved)

    def test_events_show_a_card_tap_and_a_refusal(self):
        follower = Follower(self.host)
        page = WampPeer(self.host.port, origin=self.host.origin)
        try:
            first = follower.first_after(
                lambda: curl(self.host.base + "/security/ovk/health", "-H", "Origin: " + FOREIGN))
            self.assertIsNotNone(first, "no event within 10 s")
            self.assertRegex(first, r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ refusal reason=origin ")
            page.subscribe("com.ovk.nfc")
            self.assertEqual(data_request(self.host, 21, {"appname": TAP_APP}, self.host.origin)["pluginRetCode"], "0")
            data_request(self.host, 5, {"appname": TAP_APP, "sessionhandle": "0", "datatype": str(CARD_TAP_TYPE),
                                        "b64data": base64.b64encode(bytes.fromhex(CARD_UID)).decode()},
                         self.host.origin)
            card = None
            deadline = time.monotonic() + 10
            while card is None and time.monotonic() < deadline:
                line = follower.line(1)
                if line and " card-event " in line:
                    card = line
            self.assertIsNotNone(card, "no card event")
            self.assertIn("card-event origin=%s event=nfcevent:1 " % self.host.origin, card)
            self.assertIn(" sessions=1", card)
        finally:
            page.close()
            follower.kill()

    def test_events_show_a_card_tap_while_no_page_has_a_session(self):
        # The plug-in publishes the taps for the stream's reader: no page has to subscribe.
        follower = Follower(self.host)
        try:
            joined = follower.first_after(
                lambda: curl(self.host.base + "/security/ovk/health", "-H", "Origin: " + FOREIGN))
            self.assertIsNotNone(joined, "no event within 10 s")
            # An earlier test's page may still be closing, and hold the events a moment after.
            deadline = time.monotonic() + 5
            while (status_json(self.host)["sessions"]["wamp"] != 0
                   or status_json(self.host)["cardEvents"]["held"]):
                self.assertLess(time.monotonic(), deadline, "a WAMP session stays open")
                time.sleep(0.05)
            self.assertEqual(data_request(self.host, 21, {"appname": TAP_APP}, self.host.origin)["pluginRetCode"], "0")
            # No page of it is open, so nothing holds them for it.
            self.assertIn("card events: for %s, free for another site to enable\n" % self.host.origin,
                          hostlib.ovkctl(self.host, "status").stdout)
            card = None
            deadline = time.monotonic() + 10
            while card is None and time.monotonic() < deadline:
                tap = data_request(self.host, 5, {"appname": TAP_APP, "sessionhandle": "0",
                                                  "datatype": str(CARD_TAP_TYPE), "b64data": ""}, self.host.origin)
                self.assertEqual((tap["pluginRetCode"], tap["fnRetCode"]), ("0", "0"), tap)
                # The first event of this tap (an earlier test's tap may still be sending
                # its last ones).
                for _ in range(5):
                    line = follower.line(1)
                    if line and " card-event " in line and " event=nfcevent:1 " in line:
                        card = line
                        break
            self.assertIsNotNone(card, "no card event")
            self.assertIn("card-event origin=%s event=nfcevent:1 " % self.host.origin, card)
            self.assertIn(" sessions=0", card)
        finally:
            follower.kill()
        # The stream's reader gone, the plug-in is no longer subscribed for it: a tap is
        # still answered, and nothing is left waiting for a reader.
        tap = data_request(self.host, 5, {"appname": TAP_APP, "sessionhandle": "0",
                                          "datatype": str(CARD_TAP_TYPE), "b64data": ""}, self.host.origin)
        self.assertEqual(tap["pluginRetCode"], "0")


class AdminSocket(unittest.TestCase):
    def test_a_stop_sends_what_was_queued_and_the_last_chunk(self):
        # The reader reads nothing while the events come, so a chunk is still being written
        # when the host is told to stop.
        count = 800
        with Host() as h:
            events = open_events(h.admin_socket)
            try:
                refuse(h, count)
                h.proc.send_signal(signal.SIGTERM)
                data = read_to_end(events)
            finally:
                events.close()
            self.assertEqual(h.wait_exit(), 0, h.output())
        self.assertTrue(data.endswith(b"\r\n0\r\n\r\n"), data[-200:])
        self.assertEqual(data.count(b'"type":"refusal"'), count)

    def test_a_reader_that_takes_nothing_is_dropped_with_a_warning(self):
        with Host() as h:
            events = open_events(h.admin_socket)
            try:
                refuse(h, 800)
                self.assertTrue(h.wait_line("ovkhost: warning: an admin event reader was dropped: "
                                            "it took nothing for 10 s", timeout=30), h.output())
            finally:
                events.close()


    def test_events_end_with_the_host_and_unreachable_is_3(self):
        with Host() as h:
            # Several readers at once, each given every event.
            followers = [Follower(h, "--json") for _ in range(2)]
            try:
                for follower in followers:
                    line = follower.first_after(
                        lambda: curl(h.base + "/security/ovk/echo", "-H", "Origin: " + FOREIGN))
                    self.assertIsNotNone(line, "no event within 10 s")
                    event = json.loads(line)
                    self.assertEqual((event["type"], event["reason"]), ("refusal", "origin"))
                    self.assertIn("Origin https://evil.example", event["detail"])
                # Bytes that are not ASCII are shown as they were sent, not decoded.
                curl(h.base + "/security/ovk/echo", "-H", "Origin: https://\udcff\udcfe\udcc3.example")
                for follower in followers:
                    details = []
                    while not any("xff" in d for d in details):
                        line = follower.line(10)
                        self.assertIsNotNone(line, "no event within 10 s: %s" % details)
                        details.append(json.loads(line)["detail"])
                    self.assertIn("Origin https://\\xff\\xfe\\xc3.example: GET /security/ovk/echo", details[-1])
                self.assertEqual(h.stop(), 0)
                for follower in followers:
                    code, err = follower.finish()
                    self.assertEqual(code, 0, err)
                    self.assertIn("the host ended the event stream", err)
            finally:
                for follower in followers:
                    follower.kill()
            self.assertFalse(os.path.exists(h.admin_socket), "the socket file goes with the host")
            for command in (["status"], ["metrics"], ["events"], ["reload"]):
                with self.subTest(command=command):
                    out = hostlib.ovkctl(h, *command)
                    self.assertEqual(out.returncode, 3, out.stderr)
                    self.assertIn("ovkctl: error: cannot reach the host at %s: " % h.admin_socket, out.stderr)
                    self.assertIn("(is ovkhost running?)", out.stderr)

    def test_reload(self):
        with Host(settings={"AllowedOrigins": ["https://bank.example"]}) as h:
            path = h.env["OVK_SETTINGS"]
            with open(path, "w") as f:
                json.dump({"AllowedOrigins": ["https://shop.example"]}, f)
            out = hostlib.ovkctl(h, "reload")
            self.assertEqual(out.returncode, 0, out.stderr)
            self.assertEqual(out.stdout.strip(), "settings reloaded from %s: allowed origins now http://127.0.0.1:%d, "
                             "http://localhost:%d, http://[::1]:%d, https://shop.example; allowed users unchanged"
                             % (path, h.port, h.port, h.port))
            self.assertIn("https://shop.example", status_json(h)["allowedOrigins"])
            with open(path, "w") as f:
                f.write("{ not json")
            out = hostlib.ovkctl(h, "reload")
            self.assertEqual(out.returncode, 1, out.stdout)
            self.assertIn("ovkctl: error: the host kept its lists: ", out.stderr)
            self.assertIn("https://shop.example", status_json(h)["allowedOrigins"])
            self.assertTrue(h.wait_line("reload asked on the admin socket; the settings stay as they were"))
        with Host(settings={}, args=["--allow-origin", "https://bank.example"]) as h:
            out = hostlib.ovkctl(h, "reload")
            self.assertEqual(out.returncode, 0, out.stderr)
            self.assertIn("ovkctl: warning: the host was started with --allow-origin", out.stderr)

    def test_another_uid_is_refused(self):
        if os.geteuid() != 0:
            self.skipTest("switching to another uid needs root; run the suite as root to test it")
        if not shutil.which("setpriv"):
            self.skipTest("setpriv (util-linux) is not installed")
        with Host() as h:
            # The modes keep other users out already; opened here, the peer check is what
            # stands in their way.
            os.chmod(h.dir, 0o711)
            os.chmod(h.admin_socket, 0o666)
            probe = ("import socket,sys\ns=socket.socket(socket.AF_UNIX)\ns.settimeout(5)\n"
                     "s.connect(sys.argv[1])\ns.sendall(b'GET /status HTTP/1.1\\r\\nHost: x\\r\\n\\r\\n')\n"
                     "print(len(s.recv(4096)))\n")
            out = subprocess.run(["setpriv", "--reuid=%d" % OTHER_UID, "--regid=%d" % OTHER_UID, "--clear-groups",
                                  sys.executable, "-c", probe, h.admin_socket],
                                 capture_output=True, text=True, timeout=20, cwd="/")
            self.assertIn(out.stdout.strip(), ("0", ""), out.stderr)  # closed unanswered (or reset)
            self.assertNotIn('"host"', out.stdout)
            self.assertTrue(h.wait_line("admin connection refused: it belongs to uid %d" % OTHER_UID), h.output())
            self.assertEqual(status_json(h)["refusals"]["user"], 1)

    def test_no_admin_route_on_the_tcp_port(self):
        with Host() as h:
            for method, path in [("GET", "/status"), ("GET", "/metrics"), ("POST", "/reload"),
                                 ("GET", "/events")]:
                with self.subTest(path=path):
                    got = curl(h.base + path, "-X", method)
                    unknown = curl(h.base + "/no-such-target", "-X", method)
                    self.assertEqual((got[0], got[2]), (unknown[0], unknown[2]))
                    self.assertEqual(got[0], 404)

    def test_socket_place(self):
        with Host() as first:
            with Host(args=["--admin-socket", first.admin_socket]) as second:
                self.assertTrue(second.wait_line("ovkhost: warning: another host serves the admin interface at %s; "
                                                 "this one has none" % first.admin_socket), second.output())
                self.assertEqual(second.stop(), 0)
            # The second host left the first one's socket alone.
            self.assertEqual(status_json(first)["host"]["pid"], first.proc.pid)

        d = tempfile.mkdtemp(prefix="ovkhost-admin-")
        try:
            # A socket file nothing answers on, as a host that was killed leaves it.
            stale = os.path.join(d, "stale.sock")
            s = socket.socket(socket.AF_UNIX)
            s.bind(stale)
            s.close()
            with Host(args=["--admin-socket", stale]) as h:
                h.admin_socket = stale
                self.assertEqual(status_json(h)["host"]["adminSocket"], stale)
                self.assertEqual(stat.S_IMODE(os.stat(stale).st_mode), 0o600)
            # A missing directory is made, for this user alone.
            made = os.path.join(d, "run", "admin.sock")
            with Host(args=["--admin-socket", made]) as h:
                h.admin_socket = made
                self.assertEqual(stat.S_IMODE(os.stat(os.path.dirname(made)).st_mode), 0o700)
                self.assertEqual(status_json(h)["host"]["pid"], h.proc.pid)
            # A host starting on the same path holds its lock: this one leaves the stale
            # socket to it rather than both replacing it.
            lock = open(stale + ".lock", "a")
            try:
                fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
                before = os.stat(stale).st_ino
                with Host(args=["--admin-socket", stale]) as h:
                    self.assertTrue(h.wait_line("ovkhost: warning: another host serves the admin interface at %s; "
                                                "this one has none" % stale), h.output())
                self.assertEqual(os.stat(stale).st_ino, before)
            finally:
                lock.close()
            # The default place cannot be used (as when su keeps another user's
            # XDG_RUNTIME_DIR): the host serves without an admin interface and says why.
            runtime = os.path.join(d, "runtime")
            os.mkdir(runtime)
            open(os.path.join(runtime, "ovkhost"), "w").close()
            with Host(env={"XDG_RUNTIME_DIR": runtime}, default_admin=True) as h:
                self.assertTrue(h.wait_line("ovkhost: warning: no admin interface: the admin socket's directory "
                                            "%s/ovkhost is not a directory; give --admin-socket PATH for one"
                                            % runtime), h.output())
                self.assertEqual(curl(h.base + "/security/ovk/echo")[0], 200)
            # A directory others may write to is refused.
            shared = os.path.join(d, "shared")
            os.mkdir(shared)
            os.chmod(shared, 0o777)
            with Host(args=["--admin-socket", os.path.join(shared, "admin.sock")], expect_start=False) as h:
                self.assertEqual(h.wait_exit(), 1)
                self.assertIn("ovkhost: error: the admin socket's directory %s is writable by other users" % shared,
                              h.stderr_lines[0] if h.stderr_lines else "")
        finally:
            shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    if not hostlib.OVKCTL or not os.path.exists(hostlib.OVKCTL):
        hostlib.skip("ovkctl is not built")
    require_plugin("Initialize", "Finalize", "ProcessRequest", "FreeMem", "WampConnectionInitialize",
                   "WampConnectionFinalize", "WampMessageReceive")
    hostlib.main()
