"""The host holds both loopback addresses at its port, so no other user can serve pages as
http://localhost:P. Where another user's program got to the twin first, the host starts,
says so once, and gives nothing to pages of the origins that name the twin, while its own
address's origin is served. The impostors run as another uid (root is needed to switch)."""

import os
import shutil
import socket
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hostlib  # noqa: E402
from hostlib import Host, admin_status  # noqa: E402

OTHER_UID = 65534
V4, V6 = "127.0.0.1", "::1"


def url_host(address):
    return "[%s]" % address if ":" in address else address


def free_pair_port():
    """A port free on both loopback addresses."""
    while True:
        with socket.socket() as v4:
            v4.bind((V4, 0))
            port = v4.getsockname()[1]
            try:
                with socket.socket(socket.AF_INET6) as v6:
                    v6.bind((V6, port))
                    return port
            except OSError:
                continue


class Impostor:
    """A program of another user listening on address:port, or trying to."""

    CODE = ("import socket, sys\n"
            "family = socket.AF_INET6 if ':' in sys.argv[1] else socket.AF_INET\n"
            "s = socket.socket(family)\n"
            "try:\n"
            "    s.bind((sys.argv[1], int(sys.argv[2])))\n"
            "    s.listen()\n"
            "except OSError as e:\n"
            "    print('refused', e.errno, flush=True)\n"
            "    sys.exit(0)\n"
            "print('listening', flush=True)\n"
            "sys.stdin.read()\n")

    def __init__(self, address, port):
        self.proc = subprocess.Popen(["setpriv", "--reuid=%d" % OTHER_UID, "--regid=%d" % OTHER_UID,
                                      "--clear-groups", sys.executable, "-c", self.CODE, address, str(port)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, cwd="/")
        self.state = self.proc.stdout.readline().split()

    @property
    def listening(self):
        return self.state == ["listening"]

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            self.proc.wait(timeout=10)
        self.proc.stdout.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def request(address, port, origin, upgrade=False, host_name=None):
    """The status of one request to the host at address:port with Origin origin (None: a
    same-origin request, which has none) and the Host host_name (default: address:port):
    a plain request of the stand-in plug-in, or a WAMP WebSocket upgrade."""
    family = socket.AF_INET6 if ":" in address else socket.AF_INET
    with socket.socket(family) as s:
        s.settimeout(10)
        s.connect((address, port))
        lines = ["GET %s HTTP/1.1" % ("/wamp" if upgrade else "/security/ovk/echo"),
                 "Host: " + (host_name or "%s:%d" % (url_host(address), port))]
        if origin is None:
            lines.append("Sec-Fetch-Site: same-origin")
        else:
            lines.append("Origin: " + origin)
        if upgrade:
            lines += ["Upgrade: websocket", "Connection: Upgrade", "Sec-WebSocket-Version: 13",
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==",
                      "Sec-WebSocket-Protocol: wamp.2.json"]
        s.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
        status, _, _ = hostlib.read_response(s)
        return status


class LoopbackTwin(unittest.TestCase):
    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("the impostor runs as another uid, which needs root; run the suite as root "
                          "to test it")
        if not shutil.which("setpriv"):
            self.skipTest("setpriv (util-linux) is not installed")

    def test_host_holds_both_and_serves_localhost_over_either(self):
        port = free_pair_port()
        with Host(listen="%s:%d" % (V4, port)) as h:
            self.assertIn("ovkhost: listening on http://[::1]:%d" % port, h.stdout_lines)
            for address in (V4, V6):
                with self.subTest(address=address), Impostor(address, port) as impostor:
                    self.assertFalse(impostor.listening, "another user holds %s:%d" % (address, port))
            # Over ::1, where browsers send localhost first: the real host answers.
            self.assertEqual(request(V6, port, "http://localhost:%d" % port), 200)
            self.assertEqual(request(V6, port, "http://localhost:%d" % port, upgrade=True), 101)
            self.assertEqual(len(h.wait_record("ProcessRequest")), 1)
            host = admin_status(h)["host"]
            self.assertEqual(host["listen"], "127.0.0.1:%d" % port)
            self.assertEqual(host["listening"], ["127.0.0.1:%d" % port, "[::1]:%d" % port])
            self.assertEqual(host["notListening"], [])
            self.assertFalse([line for line in h.stderr_lines if "not listening on" in line])

    def test_twin_held_by_another_user(self):
        cases = [
            # (impostor's address, the host's), each the other's twin
            (V6, V4),
            (V4, V6),
        ]
        for taken, asked in cases:
            with self.subTest(taken=taken):
                port = free_pair_port()
                with Impostor(taken, port) as impostor:
                    self.assertTrue(impostor.listening)
                    with Host(listen="%s:%d" % (url_host(asked), port)) as h:
                        missing = "%s:%d" % (url_host(taken), port)
                        warnings = [line for line in h.stderr_lines if "not listening on" in line]
                        self.assertEqual(warnings, [
                            "ovkhost: warning: not listening on %s (Address already in use): "
                            "http://localhost:%d and http://%s are not allowed as the host's own "
                            "origins, since another program may serve pages there" % (missing, port, missing)])
                        # Pages of the impostor's origins get nothing, by request or WebSocket.
                        for origin in ("http://localhost:%d" % port, "http://" + missing):
                            self.assertEqual(request(asked, port, origin), 403, origin)
                            self.assertEqual(request(asked, port, origin, upgrade=True), 403, origin)
                        # Nor does a same-origin request of such a page, which the browser
                        # sends to the host's address once the impostor stops listening: it
                        # carries no Origin, only the name.
                        self.assertEqual(request(asked, port, None, host_name="localhost:%d" % port),
                                         403)
                        self.assertEqual(h.records("ProcessRequest"), [])
                        # The host's own address is served.
                        own = "http://%s:%d" % (url_host(asked), port)
                        self.assertEqual(request(asked, port, own), 200)
                        self.assertEqual(request(asked, port, own, upgrade=True), 101)
                        host = admin_status(h)["host"]
                        self.assertEqual(host["listen"], "%s:%d" % (url_host(asked), port))
                        self.assertEqual(host["listening"], ["%s:%d" % (url_host(asked), port)])
                        self.assertEqual(host["notListening"],
                                         [{"address": missing, "reason": "Address already in use"}])
                        self.assertNotIn("http://localhost:%d" % port, admin_status(h)["allowedOrigins"])

    def test_localhost_allowed_by_name_stays_with_a_warning(self):
        port = free_pair_port()
        origin = "http://localhost:%d" % port
        with Impostor(V6, port) as impostor:
            self.assertTrue(impostor.listening)
            with Host(listen="%s:%d" % (V4, port), args=["--allow-origin", origin]) as h:
                self.assertTrue(h.wait_line(
                    "ovkhost: warning: the allowed origin %s (from --allow-origin) names [::1]:%d, which "
                    "this host does not listen on" % (origin, port)), h.output())
                self.assertEqual(request(V4, port, origin), 200)


if __name__ == "__main__":
    hostlib.main()
