"""ovkhost's limits, each at the limit and one past it: the request head, the body, the
read and idle timeouts, the number of connections, the WebSockets' share of them, one
origin's share of the WebSockets and the time a WebSocket has to send HELLO."""

import os
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hostlib  # noqa: E402
from hostlib import Host, RawWebSocket, curl, connect, read_response, closed_within, hello  # noqa: E402

HEADER_LIMIT = 16 * 1024
BODY_LIMIT = 4 * 1024 * 1024
TIMEOUT_MS = 1000
BANK = "https://bank.example"
OTHER = "https://other.example"
SHOP = "https://shop.example"
# None: upgrades without Origin, which share as one origin.
ORIGINS = [None, BANK, OTHER, SHOP]
ALLOW = ["--allow-origin", BANK, "--allow-origin", OTHER, "--allow-origin", SHOP]


def head_of(port, total, path="/security/ovk/echo", extra=""):
    """A GET request whose head (request line to the blank line) is exactly total bytes."""
    base = "GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n%sX-Pad: " % (path, port, extra)
    return (base + "a" * (total - len(base) - 4) + "\r\n\r\n").encode()


def upgrade_once_free(port, seconds=5, origin=None):
    """A WebSocket upgrade tried until it is admitted (a freed place is given back a moment
    after its close) or the time is up; the last try, whatever its status."""
    deadline = time.monotonic() + seconds
    while True:
        ws = RawWebSocket(port, origin=origin)
        if ws.status == 101 or time.monotonic() > deadline:
            return ws
        ws.shut()
        time.sleep(0.05)


class SizeLimits(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.host = Host()
        cls.tmp = cls.host.dir

    @classmethod
    def tearDownClass(cls):
        cls.host.__exit__(None, None, None)

    def ask(self, data):
        s = connect(self.host.port)
        try:
            s.sendall(data)
            return read_response(s)
        finally:
            s.close()

    def test_request_head(self):
        for total, expected in [(HEADER_LIMIT, 200), (HEADER_LIMIT + 1, 431), (4 * HEADER_LIMIT, 431)]:
            with self.subTest(total=total):
                before = len(self.host.records("ProcessRequest"))
                status, _, _ = self.ask(head_of(self.host.port, total))
                self.assertEqual(status, expected)
                self.assertEqual(len(self.host.records("ProcessRequest")) - before, 1 if expected == 200 else 0)

    def body_file(self, size):
        path = os.path.join(self.tmp, "body-%d" % size)
        with open(path, "wb") as f:
            f.write(b"b" * size)
        return path

    def test_body(self):
        # curl sends "Expect: 100-continue" for bodies this large: the host either asks for
        # the body or refuses on the announced length before any of it is sent.
        for size, expected in [(BODY_LIMIT, 200), (BODY_LIMIT + 1, 413), (5 * 1024 * 1024, 413)]:
            with self.subTest(size=size):
                before = len(self.host.records("ProcessRequest"))
                status, _, body, _ = curl(self.host.base + "/security/ovk/echo", "--data-binary", "@" + self.body_file(size))
                self.assertEqual(status, expected, body)
                calls = self.host.records("ProcessRequest")[before:]
                if expected == 200:
                    self.assertEqual([c["body_len"] for c in calls], [size])
                else:
                    self.assertEqual(calls, [])

    def test_body_without_expect_and_chunked(self):
        # Sent whole without waiting: the 413 still arrives (the host drains what it will
        # not read instead of resetting the connection).
        for args in [("-H", "Expect:"), ("-H", "Transfer-Encoding: chunked")]:
            for size, expected in [(BODY_LIMIT, 200), (BODY_LIMIT + 1, 413)]:
                with self.subTest(args=args, size=size):
                    status, _, _, _ = curl(self.host.base + "/security/ovk/echo", *args,
                                           "--data-binary", "@" + self.body_file(size))
                    self.assertEqual(status, expected)

    def test_continue_is_sent_for_an_accepted_body(self):
        s = connect(self.host.port)
        try:
            s.sendall(("POST /security/ovk/echo HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Length: 5\r\n"
                       "Expect: 100-continue\r\n\r\n" % self.host.port).encode())
            s.settimeout(5)
            interim = s.recv(1024)
            self.assertTrue(interim.startswith(b"HTTP/1.1 100 Continue\r\n"), interim)
            s.sendall(b"hello")
            status, _, body = read_response(s)
            self.assertEqual(status, 200)
            self.assertIn(b'"body_len":5', body)
        finally:
            s.close()

    def test_refused_upfront_when_announced_too_large(self):
        s = connect(self.host.port)
        try:
            s.sendall(("POST /security/ovk/echo HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Length: %d\r\n"
                       "Expect: 100-continue\r\n\r\n" % (self.host.port, BODY_LIMIT + 1)).encode())
            status, head, _ = read_response(s)
            self.assertEqual(status, 413)
            self.assertIn("Connection: close", head)
        finally:
            s.close()


class Timeouts(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.host = Host(args=["--read-timeout", str(TIMEOUT_MS), "--idle-timeout", str(TIMEOUT_MS)])

    @classmethod
    def tearDownClass(cls):
        cls.host.__exit__(None, None, None)

    def request(self):
        return ("GET /security/ovk/echo HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % self.host.port).encode()

    def test_read_timeout(self):
        req = self.request()
        # Within the time, delivered in pieces: answered.
        s = connect(self.host.port)
        try:
            s.sendall(req[:10])
            time.sleep(TIMEOUT_MS / 4000)
            s.sendall(req[10:20])
            time.sleep(TIMEOUT_MS / 4000)
            s.sendall(req[20:])
            self.assertEqual(read_response(s)[0], 200)
        finally:
            s.close()
        # Past it: the connection is closed, not before the time is up.
        s = connect(self.host.port)
        try:
            s.sendall(req[:10])
            started = time.monotonic()
            self.assertTrue(closed_within(s, 10))
            self.assertGreaterEqual(time.monotonic() - started, TIMEOUT_MS / 1000 * 0.9)
        finally:
            s.close()
        self.assertTrue(self.host.wait_line("request not complete within the read timeout"))

    def test_silent_connection_is_closed(self):
        s = connect(self.host.port)
        try:
            self.assertFalse(closed_within(s, TIMEOUT_MS / 2000))
            self.assertTrue(closed_within(s, 5))
        finally:
            s.close()

    def test_idle_timeout(self):
        s = connect(self.host.port)
        try:
            s.sendall(self.request())
            self.assertEqual(read_response(s)[0], 200)
            time.sleep(TIMEOUT_MS / 4000)
            s.sendall(self.request())
            self.assertEqual(read_response(s)[0], 200)  # idle for half the time: kept
            self.assertTrue(closed_within(s, 5))        # then idle past it: closed
        finally:
            s.close()


class ConnectionLimit(unittest.TestCase):
    def test_at_and_past_the_limit(self):
        limit = 4
        with Host(args=["--max-connections", str(limit)]) as h:
            req = ("GET /security/ovk/echo HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % h.port).encode()
            held = []
            try:
                for _ in range(limit):
                    s = connect(h.port)
                    s.sendall(req)
                    self.assertEqual(read_response(s)[0], 200)
                    held.append(s)
                extra = connect(h.port)
                extra.sendall(req)
                status, head, body = read_response(extra)
                self.assertEqual(status, 503)
                self.assertEqual(body, b"too many connections\n")
                extra.close()
                # Kept-alive connections still work; a freed place is taken again.
                held[0].sendall(req)
                self.assertEqual(read_response(held[0])[0], 200)
                held.pop().close()
                deadline = time.monotonic() + 5
                while True:
                    s = connect(h.port)
                    s.sendall(req)
                    status = read_response(s)[0]
                    if status == 200 or time.monotonic() > deadline:
                        break
                    s.close()
                    time.sleep(0.05)
                self.assertEqual(status, 200)
                held.append(s)
            finally:
                for s in held:
                    s.close()



class WebSocketShare(unittest.TestCase):
    def upgrades(self, port, count, origins=ORIGINS):
        """count upgrades, their origins taken in turn from origins, so that no origin
        meets its own share before the WebSockets meet theirs."""
        sockets = [RawWebSocket(port, origin=origins[i % len(origins)]) for i in range(count)]
        return sockets, [ws.status for ws in sockets]

    def test_idle_upgrades_leave_room_for_http(self):
        # Upgrades that never send HELLO hold at most half of the default 256 places.
        with Host(args=ALLOW) as h:
            held, statuses = self.upgrades(h.port, 200)
            try:
                self.assertEqual(statuses, [101] * 128 + [503] * 72)
                for ws in held[128:]:
                    ws.shut()
                http = []
                for _ in range(100):
                    s = connect(h.port)
                    s.sendall(("GET /security/ovk/echo HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % h.port).encode())
                    http.append(s)
                self.assertEqual([read_response(s)[0] for s in http], [200] * 100)
                for s in http:
                    s.close()
                self.assertEqual(h.records("WampMessageReceive"), [])  # no session reached the plug-in
            finally:
                for ws in held:
                    ws.shut()

    def test_share_is_half_the_limit(self):
        with Host(args=["--max-connections", "8"] + ALLOW) as h:
            held, statuses = self.upgrades(h.port, 5)
            try:
                self.assertEqual(statuses, [101] * 4 + [503])
                self.assertEqual(held[4].body, b"too many WebSocket connections\n")
                self.assertEqual(held[4].header("Retry-After"), "1")
                # The other half is HTTP's: four more connections are all served.
                held[4].shut()
                time.sleep(0.1)
                http = [connect(h.port) for _ in range(4)]
                for s in http:
                    s.sendall(("GET /security/ovk/echo HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % h.port).encode())
                self.assertEqual([read_response(s)[0] for s in http], [200] * 4)
                for s in http:
                    s.close()
                # A WebSocket that closes gives its place back.
                held.pop(0).close()
                ws = upgrade_once_free(h.port)
                held.append(ws)
                self.assertEqual(ws.status, 101)
            finally:
                for ws in held:
                    ws.shut()

    def test_one_origin_holds_half_of_the_websockets(self):
        # 16 places for WebSockets, 8 for one origin: upgrades that never send HELLO count.
        with Host(args=["--max-connections", "32"] + ALLOW) as h:
            held, statuses = self.upgrades(h.port, 9, [OTHER])
            try:
                self.assertEqual(statuses, [101] * 8 + [503])
                self.assertEqual(held[8].body, b"too many WebSocket connections\n")  # as ever
                # Another allowed origin, and callers without Origin, still get in.
                for origin in (BANK, None):
                    ws = RawWebSocket(h.port, origin=origin)
                    held.append(ws)
                    self.assertEqual(ws.status, 101, origin)
                # One of other's gone: its next is let in again.
                held.pop(0).close()
                ws = upgrade_once_free(h.port, origin=OTHER)
                held.append(ws)
                self.assertEqual(ws.status, 101)
            finally:
                for ws in held:
                    ws.shut()


class HelloTimeout(unittest.TestCase):
    def test_a_websocket_without_hello_is_closed_and_gives_its_place_back(self):
        # A share of two WebSockets, one for each origin.
        with Host(args=["--hello-timeout", str(TIMEOUT_MS), "--max-connections", "4"]) as h:
            joined = RawWebSocket(h.port)
            self.assertEqual(hello(joined)[0], 2)
            silent = RawWebSocket(h.port, origin=h.origin)
            self.assertEqual(silent.status, 101)
            started = time.monotonic()
            extra = RawWebSocket(h.port)
            self.assertEqual(extra.status, 503)
            extra.shut()
            self.assertEqual(silent.expect_close(timeout=10), 1008)  # policy violation
            self.assertGreaterEqual(time.monotonic() - started, TIMEOUT_MS / 1000 * 0.9)
            silent.shut()
            self.assertTrue(h.wait_line("WAMP connection sent no HELLO within %d ms; closed" % TIMEOUT_MS))
            # Its place is free again; the one that said HELLO in time stays past the timeout.
            again = upgrade_once_free(h.port, origin=h.origin)
            again.shut()
            self.assertEqual(again.status, 101)
            self.assertFalse(closed_within(joined.sock, TIMEOUT_MS / 1000))
            joined.shut()
            self.assertEqual(len(h.records("WampConnectionInitialize")), 1)

if __name__ == "__main__":
    hostlib.main()
