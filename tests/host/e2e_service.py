"""ovkhost as a service: started by socket activation on the first connection, its
readiness, reload and stop told to the notify socket, the idle stop, priorities on a
journal stream, and SIGHUP re-reading the allowed origins while connections stay open."""

import json
import re
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hostlib  # noqa: E402
from hostlib import Host, connect, curl, read_response  # noqa: E402

SOCKET_ACTIVATE = shutil.which("systemd-socket-activate")


class NotifySocket:
    """The datagram socket a service manager reads notices from."""

    def __init__(self, directory):
        self.path = os.path.join(directory, "notify")
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.path)

    def next(self, timeout=15):
        """The next notice as a dict of its assignments."""
        self.sock.settimeout(timeout)
        data = self.sock.recv(4096).decode()
        return dict(line.split("=", 1) for line in data.split("\n") if line)

    def close(self):
        self.sock.close()


def free_port():
    """A port free on both loopback addresses (for the pair a socket unit listens on)."""
    while True:
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
        try:
            with socket.socket(socket.AF_INET6) as twin:
                twin.bind(("::1", port))
            return port
        except OSError:
            continue
        finally:
            s.close()


def request(sock, port, origin=None, path="/security/ovk/health"):
    """One keep-alive GET on sock; the response's status."""
    lines = ["GET %s HTTP/1.1" % path, "Host: 127.0.0.1:%d" % port]
    if origin:
        lines.append("Origin: " + origin)
    sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
    status, _, _ = read_response(sock)
    return status


class Activated:
    """ovkhost under systemd-socket-activate, which listens and starts the host at the first
    connection. listens: the -l addresses (the first is the one connected to); by default
    both loopback addresses, as the socket unit has them."""

    def __init__(self, args=(), listens=None, extra=(), plugin=None, environment=None):
        self.dir = tempfile.mkdtemp(prefix="ovkhost-service-")
        self.notify = NotifySocket(self.dir)
        self.port = free_port()
        self.listens = listens or ["127.0.0.1:%d" % self.port, "[::1]:%d" % self.port]
        self.port = int(self.listens[0].rsplit(":", 1)[1])
        self.out_path = os.path.join(self.dir, "output.log")
        env = dict(os.environ)
        env.update({"NOTIFY_SOCKET": self.notify.path,
                    "OVK_SETTINGS": os.path.join(self.dir, "settings.json"),
                    "FAKEPLUG_RECORD": os.path.join(self.dir, "record.jsonl")})
        env_extra = environment or {}
        env.update(env_extra)
        cmd = [SOCKET_ACTIVATE] + list(extra)
        for listen in self.listens:
            cmd += ["-l", listen]
        # It hands the started program only the environment named here.
        for name in sorted({"NOTIFY_SOCKET", "OVK_SETTINGS", "FAKEPLUG_RECORD"} | set(env_extra)):
            cmd += ["-E", name]
        cmd += [hostlib.OVKHOST, "--plugin", plugin or hostlib.FAKEPLUG] + list(args)
        with open(self.out_path, "wb") as out:
            self.proc = subprocess.Popen(cmd, stdout=out, stderr=subprocess.STDOUT, env=env)
        self._wait_listening()

    def _wait_listening(self):
        deadline = time.monotonic() + 10
        while "Listening on" not in self.output() and time.monotonic() < deadline:
            if self.proc.poll() is not None:
                break
            time.sleep(0.02)

    def output(self):
        with open(self.out_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait_output(self, text, timeout=5):
        """The output once it holds text, or as it is after timeout: the host's log writer
        puts a line out on a thread of its own, just after the work it tells of."""
        deadline = time.monotonic() + timeout
        while text not in self.output() and time.monotonic() < deadline:
            time.sleep(0.02)
        return self.output()

    def wait_exit(self, timeout=15):
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError("the host did not exit within %ss:\n%s" % (timeout, self.output()))

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=10)
        self.notify.close()
        shutil.rmtree(self.dir, ignore_errors=True)


@unittest.skipUnless(SOCKET_ACTIVATE, "systemd-socket-activate is not installed")
class SocketActivation(unittest.TestCase):
    def test_started_by_the_first_connection_ready_then_idle_stop(self):
        with Activated(["--idle-exit", "1"]) as service:
            # Nothing runs until a connection comes.
            self.assertNotIn("ovkhost:", service.output())
            sock = connect(service.port)
            self.assertEqual(request(sock, service.port), 400)  # the stand-in's answer
            ready = service.notify.next()
            self.assertEqual(ready.get("READY"), "1", ready)
            self.assertEqual(ready.get("STATUS"), "serving http://127.0.0.1:%d" % service.port)
            # The host's own origins and names are those of the socket it was passed.
            own = "http://127.0.0.1:%d" % service.port
            cases = [(own, 400), ("http://localhost:%d" % service.port, 400),
                     ("http://127.0.0.1:%d" % (service.port + 1 if service.port < 65535 else 1), 403)]
            for origin, status in cases:
                with self.subTest(origin=origin):
                    self.assertEqual(request(sock, service.port, origin), status)
            # An open connection, even a silent one, keeps the host up past the idle time.
            # (Off the half-second rhythm of the host's looks, so an exit counted from the
            # last look rather than from the close would show.)
            time.sleep(2.2)
            self.assertIsNone(service.proc.poll(), service.output())
            sock.close()
            closed = time.monotonic()
            self.assertEqual(service.wait_exit(), 0, service.output())
            self.assertGreaterEqual(time.monotonic() - closed, 1.0)
            self.assertEqual(service.notify.next().get("STOPPING"), "1")
            out = service.output()
            self.assertIn("ovkhost: socket-activated; stopping after 1 s with no connection", out)
            self.assertIn("ovkhost: no connection for 1 s; stopping", out)
            self.assertIn("ovkhost: stopped", out)

    def test_handed_one_of_the_loopback_pair(self):
        # The unit as it was before it listened on both: the host takes what it is given and
        # does not count the name that may reach the other address as its own.
        with Activated(listens=None) as both, Activated(listens=["127.0.0.1:%d" % free_port()]) as one:
            for service, localhost in [(both, 400), (one, 403)]:
                with self.subTest(listens=service.listens):
                    with connect(service.port) as sock:
                        cases = [("http://127.0.0.1:%d" % service.port, 400),
                                 ("http://localhost:%d" % service.port, localhost),
                                 ("http://[::1]:%d" % service.port, localhost)]
                        for origin, status in cases:
                            self.assertEqual(request(sock, service.port, origin), status, origin)
            warning = ("ovkhost: warning: not listening on [::1]:%d (the service manager passed no "
                       "socket for it): http://localhost:%d and http://[::1]:%d are not allowed as the "
                       "host's own origins" % (one.port, one.port, one.port))
            self.assertEqual(one.wait_output(warning).count(warning), 1, one.output())
            self.assertNotIn("not listening on", both.output())

    def test_an_admin_event_stream_keeps_the_host_up(self):
        admin = os.path.join(tempfile.mkdtemp(prefix="ovkhost-admin-"), "admin.sock")
        try:
            with Activated(["--idle-exit", "1", "--admin-socket", admin]) as service:
                with connect(service.port) as sock:
                    self.assertEqual(request(sock, service.port), 400)
                # A plain admin request is no activity; an open event stream is.
                events = socket.socket(socket.AF_UNIX)
                events.connect(admin)
                events.sendall(b"GET /events HTTP/1.1\r\nHost: admin\r\n\r\n")
                time.sleep(2.2)
                self.assertIsNone(service.proc.poll(), service.output())
                events.close()
                self.assertEqual(service.wait_exit(), 0, service.output())
                self.assertIn("ovkhost: no connection for 1 s; stopping", service.output())
        finally:
            shutil.rmtree(os.path.dirname(admin), ignore_errors=True)

    def test_a_scrape_of_the_metrics_listener_is_no_activity(self):
        metrics = free_port()
        with Activated(["--idle-exit", "1", "--metrics-listen", "127.0.0.1:%d" % metrics]) as service:
            with connect(service.port) as sock:
                self.assertEqual(request(sock, service.port), 400)
            # A scraper on a kept connection, every 0.3 s: the host stops all the same, and
            # ends the scraper's connection with it.
            scraper = connect(metrics)
            answers = []
            deadline = time.monotonic() + 10
            while service.proc.poll() is None and time.monotonic() < deadline:
                try:
                    answers.append(request(scraper, metrics, path="/metrics"))
                except OSError:
                    break
                if answers[-1] is None:
                    break
                time.sleep(0.3)
            scraper.close()
            self.assertEqual(service.wait_exit(), 0, service.output())
            served = [a for a in answers if a is not None]
            self.assertGreaterEqual(len(served), 3, answers)
            self.assertEqual(set(served), {200}, answers)
            self.assertIn("ovkhost: no connection for 1 s; stopping", service.output())

    def test_zero_idle_exit_never_stops(self):
        with Activated(["--idle-exit", "0", "--listen", "127.0.0.1:1"]) as service:
            curl("http://127.0.0.1:%d/security/ovk" % service.port)
            service.notify.next()
            time.sleep(1.5)
            self.assertIsNone(service.proc.poll(), service.output())
            out = service.output()
            self.assertIn("ovkhost: socket-activated; never stopping for being idle", out)
            self.assertIn("ovkhost: --listen is ignored: the service manager passed the listening socket", out)
            service.proc.send_signal(signal.SIGTERM)
            self.assertEqual(service.wait_exit(), 0, service.output())

    def test_passed_sockets_it_cannot_serve(self):
        def connect_tcp(port):
            try:
                socket.create_connection(("127.0.0.1", port), timeout=5).close()
            except OSError:
                pass  # the host may be gone before the connection is taken

        def send_datagram(port):
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                s.sendto(b"x", ("127.0.0.1", port))

        first = free_port()
        other = free_port()
        while other == first:
            other = free_port()
        cases = [
            # (socket-activate arguments, listens, how to start the host, message)
            ((), ["127.0.0.1:%d" % first, "[::1]:%d" % other], connect_tcp,
             "the sockets passed by the service manager listen on different ports"),
            (("--datagram",), None, send_datagram,
             "the socket passed by the service manager is not a listening TCP socket"),
        ]
        for extra, listens, start, message in cases:
            with self.subTest(message=message):
                with Activated(extra=extra, listens=listens) as service:
                    start(int(service.listens[0].rsplit(":", 1)[1]))
                    self.assertEqual(service.wait_exit(), 1, service.output())
                    self.assertIn("ovkhost: error: " + message, service.output())


class Notices(unittest.TestCase):
    def test_ready_reload_and_stop_without_socket_activation(self):
        directory = tempfile.mkdtemp(prefix="ovkhost-notify-")
        notify = NotifySocket(directory)
        try:
            with Host(args=["--idle-exit", "5"], env={"NOTIFY_SOCKET": notify.path}) as host:
                self.assertEqual(notify.next(), {"READY": "1", "STATUS": "serving " + host.base})
                host.proc.send_signal(signal.SIGHUP)
                reloading = notify.next()
                self.assertEqual(reloading.get("RELOADING"), "1", reloading)
                self.assertTrue(reloading.get("MONOTONIC_USEC", "").isdigit(), reloading)
                self.assertEqual(notify.next(), {"READY": "1", "STATUS": "serving " + host.base})
                self.assertEqual(host.stop(), 0)
                self.assertEqual(notify.next().get("STOPPING"), "1")
                self.assertIn("ovkhost: --idle-exit is ignored: the host was not started by socket activation",
                              host.stdout_lines)
        finally:
            notify.close()
            shutil.rmtree(directory, ignore_errors=True)


class JournalPriorities(unittest.TestCase):
    def test_prefixes_only_on_the_stream_the_journal_reads(self):
        args = ["--allow-origin", "*"]  # a warning at start-up
        with Host(args=args, journal="both") as host:
            lines = host.stdout_lines
            self.assertIn("<6>ovkhost: listening on " + host.base, lines)
            self.assertIn("<4>ovkhost: warning: the allowed origins hold \"*\": every web site the user "
                          "visits can use the security engine through this host", lines)
            curl(host.base + "/security/ovk")
            self.assertTrue(host.wait_line("<6>ovkhost: 127.0.0.1:"), host.output())  # the access log
            self.assertTrue(all(line.startswith(("<3>", "<4>", "<6>")) for line in host.stdout_lines
                                if line.startswith("<") or "ovkhost:" in line), host.output())
        # Only standard error is the journal's: standard output stays plain.
        with Host(args=args, journal="stderr") as host:
            self.assertIn("ovkhost: listening on " + host.base, host.stdout_lines)
            self.assertIn("<4>ovkhost: warning: the allowed origins", host.stderr_text)
        # A JOURNAL_STREAM naming another stream, or not a stream at all, changes nothing.
        for value in ["0:0", "12", "a:b", "1:2:3", ""]:
            with self.subTest(value=value):
                with Host(args=args, env={"JOURNAL_STREAM": value}) as host:
                    self.assertIn("ovkhost: listening on " + host.base, host.stdout_lines)
                    self.assertTrue(host.stderr_text.startswith("ovkhost: warning: the allowed origins"),
                                    host.stderr_text)

    def test_plugin_records_are_lines_of_their_own(self):
        engine = os.path.join(hostlib.ENGINES_DIR, "full") + "/"
        if not hostlib.PLUGIN or not os.path.exists(os.path.join(engine, "tpx64.dll")):
            self.skipTest("the plug-in or the simulated engine is not built")

        def settings(host_dir):
            return {"FILELOCALE": engine, "OvkPluginLogLevel": 1,
                    "InstallDir": os.path.join(host_dir, "keystead") + "/"}
        record = r"\[\d+\] \[(ovkplug|ReqResp|TpxReq|pTPX)\] "
        # Both outputs in one file, as a terminal or the journal shows them: the plug-in's
        # records (most without a line end of their own) between the host's access lines,
        # and a host warning right after records.
        for journal, record_line, host_line in [
                ("merged", "^" + record, r"^ovkhost: "),
                ("both", "^<7>" + record, r"^<[346]>ovkhost: ")]:
            with self.subTest(journal=journal), \
                    Host(plugin=hostlib.PLUGIN, settings=settings, journal=journal) as host:
                for target in ["/security/ovk/health", "/security/ovk/tpxdata?API=11"]:
                    status, _, _, _ = curl(host.base + target, "-X", "POST", "-d", "{}")
                    self.assertEqual(status, 200)
                with open(host.env["OVK_SETTINGS"], "w") as f:
                    f.write('{"AllowedOrigins": 5}')
                host.proc.send_signal(signal.SIGHUP)
                self.assertTrue(host.wait_line("the settings stay as they were"), host.output())
                status, _, _, _ = curl(host.base + "/security/ovk/tpxdata?API=11", "-X", "POST",
                                       "-d", "{}")
                self.assertEqual(status, 200)
                self.assertEqual(len(host.wait_lines('"POST /security/ovk/tpxdata?API=11" 200',
                                                     count=2)), 2, host.output())
                lines = host.stdout_lines
                for line in lines:
                    self.assertTrue(re.match(record_line, line) or re.match(host_line, line),
                                    "a line neither a record nor the host's: %r\n%s"
                                    % (line, host.output()))
                prefix = "<7>" if journal == "both" else ""
                # A record without a line end of its own stands as it was written.
                self.assertTrue(any(re.fullmatch(prefix + record +
                                                 "processrequest for data return success", line)
                                    for line in lines), host.output())
                warning = ("<4>" if journal == "both" else "") + \
                    "ovkhost: warning: received SIGHUP; the settings stay as they were"
                self.assertTrue(any(line.startswith(warning) for line in lines), host.output())

    def test_every_line_of_a_message_carries_the_priority(self):
        # A settings file the JSON reader refuses: its reason runs over several lines.
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "settings.json")
            with open(path, "w") as f:
                f.write("{\n  nope\n")
            with Host(plugin=False, journal="both", expect_start=False,
                      env={"OVK_SETTINGS": path}) as host:
                host.wait_exit()
                lines = [line for line in host.stdout_lines if line]
                self.assertTrue(any("not valid JSON" in line for line in lines), host.output())
                for line in lines:
                    self.assertRegex(line, r"^<[3-7]>ovkhost: ", host.output())

    def test_start_failure_is_an_error_priority(self):
        with Host(args=["--plugin", "/nonexistent/libnothing.so"], plugin=False, journal="both",
                  expect_start=False) as host:
            self.assertEqual(host.wait_exit(), 1)
            self.assertTrue(any(line.startswith("<3>ovkhost: error: cannot load the plug-in")
                                for line in host.stdout_lines), host.output())


class Reload(unittest.TestCase):
    A = "https://a.example"
    B = "https://b.example"

    def write(self, host, content):
        # Written whole, then moved in: the host never reads half a file.
        path = host.env["OVK_SETTINGS"]
        with open(path + ".new", "w") as f:
            f.write(content if isinstance(content, str) else json.dumps(content))
        os.replace(path + ".new", path)

    def reload(self, host, expect):
        def seen():
            return sum(expect in line for line in host.stdout_lines + host.stderr_lines)
        before = seen()
        host.proc.send_signal(signal.SIGHUP)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if seen() > before:  # this SIGHUP's line, not an earlier one's
                return
            time.sleep(0.02)
        self.fail("no line with %r after SIGHUP:\n%s" % (expect, host.output()))

    def test_new_origin_admitted_on_an_open_connection_broken_file_keeps_it(self):
        with Host(settings={"AllowedOrigins": [self.A]}) as host:
            sock = connect(host.port)
            self.assertEqual(request(sock, host.port, self.A), 400)
            self.assertEqual(request(sock, host.port, self.B), 403)
            self.write(host, {"AllowedOrigins": [self.B]})
            self.reload(host, "received SIGHUP; settings reloaded from " + host.env["OVK_SETTINGS"] +
                        ": allowed origins now %s, http://localhost:%d, http://[::1]:%d, %s; allowed users "
                        "unchanged" % (host.origin, host.port, host.port, self.B))
            # The same connection, the same process: the new list holds for its next request.
            self.assertEqual(request(sock, host.port, self.B), 400)
            self.assertEqual(request(sock, host.port, self.A), 403)
            path = host.env["OVK_SETTINGS"]
            broken = [
                ("{\"AllowedOrigins\": [", "is not valid JSON"),
                ({"AllowedOrigins": "https://a.example"}, "\"AllowedOrigins\" in %s must be an array of origins" % path),
                ({"AllowedOrigins": ["https://a.example/"]}, "the origin 'https://a.example/' from \"AllowedOrigins\""),
                ({"AllowedOrigins": [self.A], "AllowedUsers": ["no-such-user-here"]}, "the user 'no-such-user-here'"),
                (None, "the settings file %s cannot be read: No such file or directory" % path),
            ]
            for content, why in broken:
                with self.subTest(why=why):
                    if content is None:
                        os.remove(path)
                    else:
                        self.write(host, content)
                    self.reload(host, "ovkhost: warning: received SIGHUP; the settings stay as they were: ")
                    self.assertIn(why, host.stderr_text)
                    self.assertEqual(request(sock, host.port, self.B), 400)
                    self.assertEqual(request(sock, host.port, self.A), 403)
            sock.close()
            self.assertIsNone(host.proc.poll())
            self.assertEqual(host.stop(), 0)

    def test_command_line_lists_win_and_users_are_reloaded(self):
        with Host(args=["--allow-origin", self.A], settings={"AllowedOrigins": [self.B]}) as host:
            self.write(host, {"AllowedOrigins": [self.B], "AllowedUsers": ["daemon"]})
            self.reload(host, "allowed origins unchanged (--allow-origin on the command line wins over the file); "
                        "allowed users now ")
            self.assertTrue(host.wait_line("(daemon)"), host.output())
            status, _, _, _ = curl(host.base + "/security/ovk", "-H", "Origin: " + self.B)
            self.assertEqual(status, 403)
        # "*" arriving by a reload is warned about as at start-up.
        with Host(settings={}) as host:
            self.write(host, {"AllowedOrigins": ["*"]})
            self.reload(host, "the allowed origins hold \"*\" now")
            status, _, _, _ = curl(host.base + "/security/ovk", "-H", "Origin: " + self.B)
            self.assertEqual(status, 400)

    def test_reloads_during_requests(self):
        # Requests on several threads while the list flips back and forth: each request is
        # answered under one list or the other, and no connection breaks.
        with Host(args=["--threads", "4"], settings={"AllowedOrigins": [self.A]}) as host:
            results, errors = [], []
            stop = threading.Event()

            def load():
                try:
                    sock = connect(host.port)
                    while not stop.is_set():
                        results.append(request(sock, host.port, self.B))
                    sock.close()
                except Exception as e:  # reported below, with the host's output
                    errors.append(repr(e))

            threads = [threading.Thread(target=load) for _ in range(4)]
            for t in threads:
                t.start()
            for i in range(20):
                self.write(host, {"AllowedOrigins": [self.B if i % 2 == 0 else self.A]})
                host.proc.send_signal(signal.SIGHUP)
                time.sleep(0.05)
            stop.set()
            for t in threads:
                t.join(timeout=20)
            self.assertEqual(errors, [], host.output())
            # Both lists were in force at some point, and nothing else was answered.
            self.assertEqual(set(results), {400, 403}, host.output())
            self.assertIsNone(host.proc.poll())
            # The last list written is the one in force.
            self.write(host, {"AllowedOrigins": [self.B]})
            self.reload(host, "settings reloaded")
            sock = connect(host.port)
            self.assertEqual(request(sock, host.port, self.B), 400)
            self.assertEqual(request(sock, host.port, self.A), 403)
            sock.close()
            self.assertEqual(host.stop(), 0)

    def test_sighup_while_stopping_is_ignored(self):
        with Host() as host:
            # A slow request keeps the host in its stop while the SIGHUP comes.
            sock = connect(host.port)
            sock.sendall(b"GET /security/ovk/slow?ms=1500&size=10 HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n"
                         % host.port)
            host.wait_record("ProcessRequest")
            host.proc.send_signal(signal.SIGTERM)
            self.assertTrue(host.wait_line("received SIGTERM"))
            host.proc.send_signal(signal.SIGHUP)
            self.assertTrue(host.wait_line("received SIGHUP while stopping; the settings are not reloaded"),
                            host.output())
            self.assertEqual(read_response(sock)[0], 200)
            sock.close()
            self.assertEqual(host.wait_exit(), 0)


if __name__ == "__main__":
    hostlib.main()
