"""A burst of refusals writes a few log lines and then one line that says how many were left
out, while the counters see every one: refused requests of a foreign origin, WAMP sessions
past one origin's share, another origin's enabling of card events a page holds, and (as
root) connections of another user."""

import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hostlib  # noqa: E402
from hostlib import Host, admin_status  # noqa: E402
from e2e_plugin_http import plugin_host  # noqa: E402

BURST = 300
OTHER_UID = 65534
SUMMARY_RE = re.compile(r"left out the log lines of (\d+) more refusals \(reason (\S+), (.*)\); "
                        r"ovkctl status and ovkctl events count every one$")


def summaries(host, reason, source):
    """The counts of the summary lines for reason and source."""
    counts = []
    for line in host.stdout_lines + host.stderr_lines:
        m = SUMMARY_RE.search(line)
        if m and m.group(2) == reason and m.group(3) == source:
            counts.append(int(m.group(1)))
    return counts


class RefusalLogRate(unittest.TestCase):
    def assert_bounded(self, host, reason, source, marker, total):
        """The burst's lines are few, and they with the summaries' counts make all total
        refusals."""
        # The host stops, so the summary of the last window is written whatever the time.
        self.assertEqual(host.stop(), 0, host.output())
        written = [line for line in host.stdout_lines + host.stderr_lines if marker in line]
        left_out = summaries(host, reason, source)
        self.assertTrue(left_out, host.output()[-3000:])
        self.assertLess(len(written), BURST // 4, "\n".join(written))
        self.assertEqual(len(written) + sum(left_out), total, host.output()[-3000:])
        # Each summary stands after lines of its own window: never two in a row.
        self.assertLessEqual(len(left_out), len(written))

    def test_refused_requests_of_one_origin(self):
        origin = "https://flood.example"
        with Host() as h:
            request = ("GET /security/ovk/echo HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nOrigin: %s\r\n\r\n"
                       % (h.port, origin)).encode()
            with hostlib.connect(h.port) as s:
                for _ in range(BURST):
                    s.sendall(request)
                    status, _, _ = hostlib.read_response(s)
                    self.assertEqual(status, 403)
            # Another origin's refusal is still written: it has a budget of its own.
            with hostlib.connect(h.port) as s:
                s.sendall(request.replace(b"flood.example", b"other.example"))
                self.assertEqual(hostlib.read_response(s)[0], 403)
            self.assertTrue(h.wait_line('"GET /security/ovk/echo" 403'), h.output())
            status = admin_status(h)
            self.assertEqual(status["refusals"]["origin"], BURST + 1)
            self.assertEqual(h.records("ProcessRequest"), [])
            # The other origin's line is written: it counts among the lines, with no summary.
            self.assert_bounded(h, "origin", "origin " + origin, '"GET /security/ovk/echo" 403',
                                BURST + 1)
            self.assertEqual(summaries(h, "origin", "origin https://other.example"), [])

    def test_refused_wamp_sessions_of_one_origin(self):
        origin = "https://flood.example"
        with Host(args=["--allow-origin", origin]) as h:
            # The origin's share of WAMP sessions (half of the 64), each further HELLO refused.
            held = [hostlib.WampPeer(h.port, origin=origin) for _ in range(32)]
            for _ in range(BURST):
                ws = hostlib.RawWebSocket(h.port, origin=origin)
                self.assertEqual(ws.status, 101, ws.head)
                answer = hostlib.hello(ws)
                self.assertEqual((answer[0], answer[2]), (3, "ovkhost.error.too_many_sessions"))
                ws.expect_close()  # its place is free again before the next upgrade
                ws.shut()
            self.assertEqual(admin_status(h)["refusals"]["limits"], BURST)
            self.assert_bounded(h, "limits", "origin " + origin,
                                "WAMP session refused: 32 WAMP sessions of " + origin, BURST)
            for peer in held:
                peer.close()

    def test_reader_busy_refusals_of_one_origin(self):
        bank, shop = "https://bank.example", "https://shop.example"
        with plugin_host(args=["--allow-origin", bank, "--allow-origin", shop]) as h:
            body = b'{"appname":"nfcapp"}'

            def enable(origin):
                return ("POST /security/ovk/tpxdata?API=21 HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
                        "Origin: %s\r\nContent-Length: %d\r\n\r\n"
                        % (h.port, origin, len(body))).encode() + body

            holder = hostlib.WampPeer(h.port, origin=bank)
            with hostlib.connect(h.port) as s:
                # The engine loads at the first health request.
                s.sendall(("GET /security/ovk/health HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n"
                           % h.port).encode())
                self.assertEqual(hostlib.read_response(s)[0], 200)
                s.sendall(enable(bank))
                self.assertEqual(hostlib.read_response(s)[0], 200)
                for _ in range(BURST):
                    s.sendall(enable(shop))
                    self.assertEqual(hostlib.read_response(s)[0], 409)
            self.assertEqual(admin_status(h)["refusals"]["reader-busy"], BURST)
            # Each refusal writes two lines, its own and the access line, and counts once.
            self.assert_bounded(h, "reader-busy", "origin " + shop, "NFC events not changed for",
                                BURST)
            own = [line for line in h.stdout_lines if "NFC events not changed for" in line]
            access = [line for line in h.stdout_lines if '"POST /security/ovk/tpxdata?API=21" 409' in line]
            self.assertEqual(len(access), len(own))
            holder.close()

    def test_connections_reset_before_they_are_read(self):
        # Closed with a reset at once, most are gone before the host looks whose they are:
        # refused, each counted, their lines at the rate of one source.
        with Host() as h:
            for _ in range(BURST):
                with socket.socket() as s:
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    s.connect(("127.0.0.1", h.port))
            # Every accepted connection has been looked at once a request on a new one is
            # answered: the host accepts in order.
            self.assertEqual(hostlib.curl(h.base + "/")[0] in (200, 404), True)
            refused = admin_status(h)["refusals"]["user"]
            self.assertEqual(h.stop(), 0, h.output())
            # Those still there when looked at have no owner any more: one source too.
            written = [line for line in h.stdout_lines + h.stderr_lines
                       if "connection refused: " in line]
            left_out = (summaries(h, "user", "addresses unreadable") +
                        summaries(h, "user", "loopback, user unknown"))
            self.assertLess(len(written), BURST // 4, "\n".join(written))
            self.assertEqual(len(written) + sum(left_out), refused, h.output()[-3000:])

    def test_refused_connections_of_another_user(self):
        if os.geteuid() != 0:
            self.skipTest("switching to another uid needs root; run the suite as root to test it")
        if not shutil.which("setpriv"):
            self.skipTest("setpriv (util-linux) is not installed")
        with Host() as h:
            # Each connection waits for the host to close it, so every one reaches the host
            # and is refused as this user's, not as one whose owner has gone.
            code = ("import socket, sys\n"
                    "for _ in range(%d):\n"
                    "    s = socket.create_connection(('127.0.0.1', %d), timeout=10)\n"
                    "    s.recv(1)\n"
                    "    s.close()\n" % (BURST, h.port))
            out = subprocess.run(["setpriv", "--reuid=%d" % OTHER_UID, "--regid=%d" % OTHER_UID,
                                  "--clear-groups", sys.executable, "-c", code],
                                 capture_output=True, text=True, timeout=120, cwd="/")
            self.assertEqual(out.returncode, 0, out.stderr)
            self.assertEqual(admin_status(h)["refusals"]["user"], BURST)
            self.assert_bounded(h, "user", "uid %d" % OTHER_UID, "connection refused: it belongs to",
                                BURST)
            # The lines left out were warnings, and so is what tells of them.
            self.assertTrue(any(line.startswith("ovkhost: warning: left out the log lines of ")
                                for line in h.stderr_lines), h.output()[-2000:])


if __name__ == "__main__":
    hostlib.main()
