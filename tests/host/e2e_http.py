"""ovkhost's HTTP side against the recording stand-in plug-in: what the plug-in is given
(URL, header block layout, body), what becomes of its answer, routing, the origin and Host
checks, the private-network pre-flight, /token, the web root and keep-alive."""

import json
import os
import socket
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hostlib  # noqa: E402
from hostlib import Host, curl, header, connect, read_response  # noqa: E402


class PluginRoutes(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.host = Host(args=["--allow-origin", "https://bank.example"])

    @classmethod
    def tearDownClass(cls):
        cls.host.__exit__(None, None, None)

    def calls(self):
        return self.host.records("ProcessRequest")

    def test_header_block_puts_origin_last_then_token(self):
        h = self.host
        before = len(self.calls())
        # Sent in the order: origin (lower case name), token, then two more fields.
        status, headers, body, _ = curl(h.base + "/security/ovk/echo?x=1", "-H", "origin: " + h.origin,
                                        "-H", "x-jwstoken: abc.def", "-H", "X-First: 1", "-H", "X-Second: two words")
        self.assertEqual(status, 200)
        call = self.calls()[before]
        self.assertEqual(call["method"], "GET")
        self.assertEqual(call["url"], "/security/ovk/echo?x=1")
        block = call["headers"]
        self.assertTrue(block.endswith("X-First: 1\r\nX-Second: two words\r\nOrigin: %s\r\nx-jwstoken: abc.def\r\n" % h.origin), block)
        self.assertTrue(block.startswith("Host: 127.0.0.1:%d\r\n" % h.port), block)
        self.assertEqual(block.count("Origin:"), 1)

    def test_header_block_without_origin(self):
        h = self.host
        before = len(self.calls())
        status, _, _, _ = curl(h.base + "/security/ovk/echo", "-H", "x-jwstoken: t", "-H", "X-After: 1")
        self.assertEqual(status, 200)
        block = self.calls()[before]["headers"]
        self.assertNotIn("Origin", block)
        self.assertTrue(block.endswith("X-After: 1\r\nx-jwstoken: t\r\n"), block)

    def test_plugin_answer_becomes_the_response(self):
        h = self.host
        status, headers, body, _ = curl(h.base + "/security/ovk/echo", "-X", "POST", "--data-binary", "hello body")
        self.assertEqual(status, 200)
        self.assertEqual(json.loads(body), {"url": "/security/ovk/echo", "body_len": 10})
        self.assertEqual(header(headers, "x-fake"), "echo")
        self.assertEqual(header(headers, "content-type"), "text/json")
        self.assertEqual(header(headers, "access-control-allow-origin"), "*")
        # The plug-in's own Content-Length and its malformed line are not passed on.
        self.assertEqual(header(headers, "content-length"), str(len(body)))
        self.assertIsNone(header(headers, "bad line without colon"))
        self.assertEqual(self.calls()[-1]["body_head"], "hello body")

    def test_status_from_the_plugin(self):
        cases = [(200, 200), (404, 404), (503, 503), (0, 500), (99, 500), (600, 500)]
        for given, expected in cases:
            with self.subTest(code=given):
                status, _, _, _ = curl(self.host.base + "/security/ovk/status?code=%d" % given)
                self.assertEqual(status, expected)

    def test_routing(self):
        cases = [
            # (path, status, reaches the plug-in)
            ("/security/ovk", 400, True),
            ("/security/ovk/", 400, True),
            ("/security/ovk?API=1", 400, True),
            ("/security/ovk/nothing", 400, True),
            ("/security/ovkx", 404, False),
            ("/security", 404, False),
            ("/elsewhere", 404, False),
            ("/", 404, False),  # no web root given
        ]
        for path, expected, reaches in cases:
            with self.subTest(path=path):
                before = len(self.calls())
                status, _, body, _ = curl(self.host.base + path)
                self.assertEqual(status, expected)
                self.assertEqual(len(self.calls()) - before, 1 if reaches else 0)
                if reaches:
                    self.assertEqual(self.calls()[-1]["url"], path)

    def test_origin_allow_list(self):
        h = self.host
        cases = [
            (h.origin, 200),
            ("http://localhost:%d" % h.port, 200),
            ("https://bank.example", 200),
            ("https://evil.example", 403),
            ("https://bank.example.evil.example", 403),
            ("http://127.0.0.1:%d" % (h.port + 1 if h.port < 65535 else 1), 403),
            ("null", 403),
            ("HTTPS://BANK.EXAMPLE", 403),
        ]
        for origin, expected in cases:
            for method in ["GET", "OPTIONS", "POST"]:
                with self.subTest(origin=origin, method=method):
                    before = len(self.calls())
                    status, headers, body, _ = curl(h.base + "/security/ovk/echo", "-X", method,
                                                    "-H", "Origin: " + origin,
                                                    *(["-d", "{}"] if method == "POST" else []))
                    self.assertEqual(status, expected)
                    self.assertEqual(len(self.calls()) - before, 1 if expected == 200 else 0)
                    # Only an origin as browsers serialise it is repeated (lower case, scheme://host).
                    if expected == 403 and origin == origin.lower() and "://" in origin:
                        # What a refused page can read, to tell its user rather than fail blind.
                        self.assertEqual(header(headers, "access-control-allow-origin"), origin)
                        self.assertEqual(header(headers, "content-type"), "application/json")
                        self.assertEqual(body, b'{"error":"origin-not-allowed","origin":"%s"}' % origin.encode())

    def test_only_a_well_formed_origin_is_repeated_in_a_refusal(self):
        h = self.host
        for raw in [b"null", b"*", b'https://a"b', b"https://a\\b", b"https://\xc3\xa9.example", b"https://x\tz",
                    b"https://a.example, https://bank.example", b"https://a.example/path"]:
            with self.subTest(raw=raw):
                s = connect(h.port)
                s.sendall(b"GET /security/ovk/echo HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nOrigin: " % h.port + raw +
                          b"\r\nConnection: close\r\n\r\n")
                status, head, body = read_response(s)
                s.close()
                self.assertEqual(status, 403)
                self.assertNotIn("access-control-allow-origin", head.lower())
                self.assertEqual(json.loads(body), {"error": "origin-not-allowed"})

    def test_host_errors_are_readable_by_an_allowed_page(self):
        h = self.host
        status, headers, _, _ = curl(h.base + "/security/ovk/echo", "-X", "PUT", "-H", "Origin: https://bank.example")
        self.assertEqual(status, 405)
        self.assertEqual(header(headers, "access-control-allow-origin"), "https://bank.example")
        # Without Origin, or answered by the plug-in itself, nothing is added.
        status, headers, _, _ = curl(h.base + "/security/ovk/echo", "-X", "PUT")
        self.assertEqual((status, header(headers, "access-control-allow-origin")), (405, None))

    def test_two_origin_headers_are_refused(self):
        before = len(self.calls())
        status, _, _, _ = curl(self.host.base + "/security/ovk/echo", "-H", "Origin: " + self.host.origin,
                               "-H", "Origin: https://evil.example")
        self.assertEqual(status, 400)
        self.assertEqual(len(self.calls()), before)

    def test_no_other_header_may_pass_for_the_origin(self):
        h = self.host
        cases = [
            (["-H", "X-Origin: https://bank.example"], 400),
            (["-H", "api-key: k Origin: https://bank.example"], 400),
            (["-H", "Accept: text/json,Origin:x"], 400),
            (["-H", "api-key: origin https://bank.example"], 200),
            (["-H", "X-Origin-Hint: 1"], 200),
        ]
        for args, expected in cases:
            with self.subTest(args=args):
                before = len(self.calls())
                status, _, _, _ = curl(h.base + "/security/ovk/echo", "-H", "Origin: " + h.origin, *args)
                self.assertEqual(status, expected)
                self.assertEqual(len(self.calls()) - before, 1 if expected == 200 else 0)

    def test_requests_another_site_made_need_an_allowed_origin(self):
        h = self.host
        cases = [
            # (Sec-Fetch-Site, Origin, method, path, status)
            ("cross-site", None, "GET", "/security/ovk/echo?API=1", 403),
            ("cross-site", None, "POST", "/security/ovk/echo?API=1", 403),
            ("same-site", None, "GET", "/security/ovk/echo", 403),
            ("Cross-Site", None, "GET", "/security/ovk/echo", 403),
            ("cross-site", None, "OPTIONS", "/security/ovk/echo", 403),
            ("cross-site", None, "POST", "/token", 403),
            ("cross-site", None, "GET", "/elsewhere", 403),  # static files too
            ("cross-site", "https://bank.example", "GET", "/security/ovk/echo", 200),
            ("same-site", h.origin, "POST", "/security/ovk/echo", 200),
            ("cross-site", "https://evil.example", "GET", "/security/ovk/echo", 403),
            ("same-origin", None, "GET", "/security/ovk/echo", 200),
            ("none", None, "GET", "/security/ovk/echo", 200),
            (None, None, "GET", "/security/ovk/echo", 200),
            (None, None, "POST", "/token", 200),
            (None, None, "GET", "/elsewhere", 404),
        ]
        for site, origin, method, path, expected in cases:
            with self.subTest(site=site, origin=origin, method=method, path=path):
                before = len(h.records())
                args = ["-X", method]
                if site is not None:
                    args += ["-H", "Sec-Fetch-Site: " + site, "-H", "Sec-Fetch-Mode: no-cors"]
                if origin is not None:
                    args += ["-H", "Origin: " + origin]
                if method == "POST":
                    args += ["-d", "{}"]
                status, _, body, _ = curl(h.base + path, *args)
                self.assertEqual(status, expected, body)
                calls = h.records()[before:]
                self.assertEqual(len(calls), 1 if expected == 200 else 0, calls)
                if expected == 403 and origin is None:
                    self.assertEqual(body, b"a request another site made the browser send must carry an allowed Origin\n")

    def raw(self, head, body=b"", expect_close=False):
        """Sends head (lines without the Host line, which comes first) and body on a fresh
        connection; returns (status, head text, body, closed after the answer: only looked
        at with expect_close)."""
        s = connect(self.host.port)
        try:
            lines = head.split("\n")
            text = lines[0] + "\r\nHost: 127.0.0.1:%d\r\n" % self.host.port + "".join(l + "\r\n" for l in lines[1:]) + "\r\n"
            s.sendall(text.encode() + body)
            status, answer, data = read_response(s)
            return status, answer, data, expect_close and hostlib.closed_within(s, 5)
        finally:
            s.close()

    def test_request_trailers_never_reach_the_plugin(self):
        head = "POST /security/ovk/echo HTTP/1.1\nTransfer-Encoding: chunked\nOrigin: " + self.host.origin
        cases = [
            # (trailer part, status)
            (b"", 200),
            (b"Origin: https://evil.example\r\n", 400),
            (b"X-Checksum: 1\r\n", 400),
        ]
        for trailer, expected in cases:
            with self.subTest(trailer=trailer):
                before = len(self.calls())
                status, _, body, closed = self.raw(head, b"2\r\n{}\r\n0\r\n" + trailer + b"\r\n",
                                                   expect_close=expected != 200)
                self.assertEqual(status, expected, body)
                calls = self.calls()[before:]
                if expected == 200:
                    self.assertEqual([(c["body_len"], c["headers"].count("Origin:")) for c in calls], [(2, 1)])
                    self.assertTrue(calls[0]["headers"].endswith("Origin: %s\r\n" % self.host.origin))
                else:
                    self.assertEqual(body, b"request trailers are not accepted\n")
                    self.assertEqual(calls, [])
                    self.assertTrue(closed)

    def test_transfer_encoding_is_chunked_alone(self):
        # The body of a request the host would not frame is another request: with any other
        # coding it would be answered as one.
        smuggled = ("GET /security/ovk/echo?smuggled=1 HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % self.host.port).encode()
        chunked = b"%x\r\n" % len(smuggled) + smuggled + b"\r\n0\r\n\r\n"
        cases = [
            ("chunked", chunked, 200),
            ("Chunked", chunked, 200),
            ("chunked, gzip", chunked, 400),
            ("gzip, chunked", chunked, 400),
            ("gzip", smuggled, 400),
            ("identity", smuggled, 400),
            ("chunked,", chunked, 200),  # empty list elements do not count (RFC 9110)
        ]
        for coding, body, expected in cases:
            with self.subTest(coding=coding):
                before = len(self.calls())
                status, _, answer, _ = self.raw("POST /security/ovk/echo HTTP/1.1\nTransfer-Encoding: " + coding, body)
                self.assertEqual(status, expected, answer)
                time.sleep(0.05)
                calls = self.calls()[before:]
                self.assertEqual([c["body_len"] for c in calls], [len(smuggled)] if expected == 200 else [])
                self.assertFalse([c for c in self.calls() if "smuggled" in c["url"]])

    def test_one_host_header(self):
        before = len(self.calls())
        status, _, body, _ = self.raw("GET /security/ovk/echo HTTP/1.1\nHost: 127.0.0.1:%d" % self.host.port)
        self.assertEqual((status, body), (400, b"the request has more than one Host header\n"))
        status, _, _, _ = self.raw("GET /security/ovk/echo HTTP/1.1\nHost: evil.example")
        self.assertEqual(status, 400)
        self.assertEqual(len(self.calls()), before)

    def test_methods_of_the_plugin_routes(self):
        h = self.host
        for method, expected in [("GET", 200), ("POST", 200), ("OPTIONS", 200), ("FOO", 405), ("PUT", 405),
                                 ("DELETE", 405), ("PATCH", 405), ("HEAD", 405), ("TRACE", 405)]:
            with self.subTest(method=method):
                before = len(self.calls())
                args = ["-I"] if method == "HEAD" else ["-X", method]
                status, headers, _, _ = curl(h.base + "/security/ovk/echo", *args)
                self.assertEqual(status, expected)
                self.assertEqual(len(self.calls()) - before, 1 if expected == 200 else 0)
                if expected == 405:
                    self.assertEqual(header(headers, "allow"), "GET, POST, OPTIONS")
        # /token keeps its own answer.
        status, headers, _, _ = curl(h.base + "/token", "-X", "PUT")
        self.assertEqual((status, header(headers, "allow")), (405, "POST, OPTIONS"))
        lines = h.wait_lines('"FOO /security/ovk/echo"')
        self.assertEqual(len(lines), 1)
        self.assertIn('" 405 ', lines[0])

    def test_host_header_must_be_ours(self):
        h = self.host
        cases = [("127.0.0.1:%d" % h.port, 200), ("localhost:%d" % h.port, 200), ("LOCALHOST:%d" % h.port, 200),
                 ("evil.example:%d" % h.port, 403), ("127.0.0.1", 403), ("", 400)]
        for value, expected in cases:
            with self.subTest(host=value):
                before = len(self.calls())
                status, _, _, _ = curl(h.base + "/security/ovk/echo", "-H", "Host: " + value if value else "Host:")
                self.assertEqual(status, expected)
                self.assertEqual(len(self.calls()) - before, 1 if expected == 200 else 0)

    def test_private_network_preflight(self):
        h = self.host
        status, headers, _, _ = curl(h.base + "/security/ovk/tpxdata?API=11", "-X", "OPTIONS",
                                     "-H", "Origin: https://bank.example",
                                     "-H", "Access-Control-Request-Method: POST",
                                     "-H", "Access-Control-Request-Private-Network: true")
        self.assertEqual(status, 200)
        self.assertEqual(header(headers, "access-control-allow-private-network"), "true")
        self.assertEqual(header(headers, "access-control-allow-origin"), "*")
        # The plug-in's list, and Content-Type for pages that send application/json.
        self.assertEqual(header(headers, "access-control-allow-headers"), "api-key, accept, x-jwstoken, content-type")
        status, headers, _, _ = curl(h.base + "/security/ovk/tpxdata?API=11", "-X", "OPTIONS",
                                     "-H", "Access-Control-Request-Method: POST")
        self.assertEqual(status, 200)
        self.assertIsNone(header(headers, "access-control-allow-private-network"))

    def test_token_route(self):
        h = self.host
        status, _, body, _ = curl(h.base + "/token", "-X", "POST", "--data-binary", '{"cap":["security/ovk"]}')
        self.assertEqual(status, 200)
        self.assertEqual(body, b'{"accessToken":"fake"}')
        auth = h.records("AuthenticateToken")[-1]
        self.assertEqual((auth["method"], auth["url"], auth["body_head"]), ("POST", "/token", '{"cap":["security/ovk"]}'))
        status, _, _, _ = curl(h.base + "/token")
        self.assertEqual(status, 405)
        before = len(self.calls())
        status, headers, _, _ = curl(h.base + "/token", "-X", "OPTIONS", "-H", "Origin: https://bank.example",
                                     "-H", "Access-Control-Request-Method: POST")
        self.assertEqual(status, 200)
        self.assertEqual(header(headers, "access-control-allow-origin"), "*")
        self.assertEqual(self.calls()[before]["url"], "/token")

    def test_keep_alive_and_pipelining(self):
        s = connect(self.host.port)
        try:
            req = ("GET /security/ovk/echo HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % self.host.port).encode()
            s.sendall(req)
            self.assertEqual(read_response(s)[0], 200)
            s.sendall(req + req)  # two at once
            self.assertEqual(read_response(s)[0], 200)
            self.assertEqual(read_response(s)[0], 200)
            # A request that arrives a few bytes at a time is read whole, its body too.
            body = b"x=%d&y=2" % 1234567
            post = ("POST /security/ovk/echo HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
                    "Content-Length: %d\r\n\r\n" % (self.host.port, len(body))).encode() + body
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            before = len(self.calls())
            for i in range(0, len(post), 7):
                s.sendall(post[i:i + 7])
                time.sleep(0.002)
            self.assertEqual(read_response(s)[0], 200)
            self.assertEqual([c["body_len"] for c in self.calls()[before:]], [len(body)])
            chunked = ("POST /security/ovk/echo HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
                       "Transfer-Encoding: chunked\r\n\r\n" % self.host.port).encode() + \
                b"%x\r\n%s\r\n0\r\n\r\n" % (len(body), body)
            # The next request cut inside its request line, its fields, its body, a chunk
            # header: what came is parsed at once, the rest read when it comes.
            cuts = [(post, 10), (post, post.index(b"Content-Length") + 4), (post, len(post) - 5),
                    (chunked, chunked.index(b"\r\n\r\n") + 5)]
            for whole, cut in cuts:
                with self.subTest(cut=whole[:cut][-12:]):
                    before = len(self.calls())
                    s.sendall(post + whole[:cut])
                    self.assertEqual(read_response(s)[0], 200)
                    time.sleep(0.05)
                    s.sendall(whole[cut:])
                    self.assertEqual(read_response(s)[0], 200)
                    self.assertEqual([c["body_len"] for c in self.calls()[before:]], [len(body)] * 2)
            s.sendall(req.replace(b"\r\n\r\n", b"\r\nConnection: close\r\n\r\n"))
            status, head, _ = read_response(s)
            self.assertEqual(status, 200)
            self.assertIn("Connection: close", head)
            self.assertTrue(hostlib.closed_within(s, 5))
        finally:
            s.close()

    def test_access_log(self):
        curl(self.host.base + "/security/ovk/echo?log=1")
        lines = self.host.wait_lines('"GET /security/ovk/echo?log=1"')
        self.assertEqual(len(lines), 1)
        self.assertRegex(lines[0], r'^ovkhost: 127\.0\.0\.1:\d+ "GET /security/ovk/echo\?log=1" 200 \d+ [\d.]+ms$')


class WebRoot(unittest.TestCase):
    def test_static_files(self):
        with tempfile.TemporaryDirectory() as d:
            web = os.path.join(d, "web")
            os.makedirs(os.path.join(web, "sub"))
            with open(os.path.join(web, "index.html"), "w") as f:
                f.write("<h1>demo</h1>")
            with open(os.path.join(web, "app.js"), "w") as f:
                f.write("console.log(1)")
            with open(os.path.join(web, "sub", "index.html"), "w") as f:
                f.write("sub")
            with open(os.path.join(d, "secret.txt"), "w") as f:
                f.write("secret")
            os.symlink(os.path.join(d, "secret.txt"), os.path.join(web, "link.txt"))
            with Host(args=["--web", web]) as h:
                cases = [
                    ("/", 200, b"<h1>demo</h1>", "text/html; charset=utf-8"),
                    ("/index.html?v=2", 200, b"<h1>demo</h1>", "text/html; charset=utf-8"),
                    ("/app.js", 200, b"console.log(1)", "text/javascript; charset=utf-8"),
                    ("/sub", 200, b"sub", None),
                    ("/sub/", 200, b"sub", None),
                    ("/%61pp.js", 200, b"console.log(1)", None),
                    ("/missing.html", 404, None, None),
                    ("/../secret.txt", 404, None, None),
                    ("/sub/../../secret.txt", 404, None, None),
                    ("/%2e%2e/secret.txt", 404, None, None),
                    ("/link.txt", 404, None, None),
                    ("/%zz", 404, None, None),
                ]
                for path, expected, body, ctype in cases:
                    with self.subTest(path=path):
                        status, headers, data, _ = curl(h.base + path, "--path-as-is")
                        self.assertEqual(status, expected)
                        if body is not None:
                            self.assertEqual(data, body)
                        if ctype:
                            self.assertEqual(header(headers, "content-type"), ctype)
                status, headers, data, _ = curl(h.base + "/app.js", "-I")  # -I puts the head in data
                self.assertEqual((status, header(headers, "content-length")), (200, "14"))
                self.assertTrue(data.endswith(b"\r\n\r\n"), data)
                status, _, _, _ = curl(h.base + "/app.js", "-X", "DELETE")
                self.assertEqual(status, 404)
                status, _, _, _ = curl(h.base + "/", "-H", "Origin: https://evil.example")
                self.assertEqual(status, 403)


class SettingsOrigins(unittest.TestCase):
    def test_allowed_origins_from_the_settings_file(self):
        settings = {"AllowedOrigins": ["https://bank.example", "http://shop.example:8443"]}
        with Host(settings=settings) as h:
            for origin, expected in [("https://bank.example", 200), ("http://shop.example:8443", 200),
                                     ("http://shop.example", 403), (h.origin, 200)]:
                with self.subTest(origin=origin):
                    status, _, _, _ = curl(h.base + "/security/ovk/echo", "-H", "Origin: " + origin)
                    self.assertEqual(status, expected)
        # The command line replaces the file's list.
        with Host(settings=settings, args=["--allow-origin", "https://other.example"]) as h:
            status, _, _, _ = curl(h.base + "/security/ovk/echo", "-H", "Origin: https://bank.example")
            self.assertEqual(status, 403)
            status, _, _, _ = curl(h.base + "/security/ovk/echo", "-H", "Origin: https://other.example")
            self.assertEqual(status, 200)

    def test_wildcard_is_warned_about(self):
        with Host(settings={"AllowedOrigins": ["*"]}) as h:
            self.assertTrue(h.wait_line('hold "*": every web site'), h.output())
            status, _, _, _ = curl(h.base + "/security/ovk/echo", "-H", "Origin: https://anything.example")
            self.assertEqual(status, 200)
        with Host() as h:
            self.assertFalse(any("every web site" in l for l in h.stderr_lines))


if __name__ == "__main__":
    hostlib.main()
