"""ovkhost's HTTP side against the recording stand-in plug-in: what the plug-in is given
(URL, header block layout, body), what becomes of its answer, routing, the origin and Host
checks, the private-network pre-flight, /token, the web root and keep-alive."""

import json
import os
import sys
import tempfile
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
                    status, _, _, _ = curl(h.base + "/security/ovk/echo", "-X", method, "-H", "Origin: " + origin,
                                           *(["-d", "{}"] if method == "POST" else []))
                    self.assertEqual(status, expected)
                    self.assertEqual(len(self.calls()) - before, 1 if expected == 200 else 0)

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
        self.assertEqual(header(headers, "access-control-allow-headers"), "api-key, accept, x-jwstoken")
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
            s.sendall(req.replace(b"\r\n\r\n", b"\r\nConnection: close\r\n\r\n"))
            status, head, _ = read_response(s)
            self.assertEqual(status, 200)
            self.assertIn("Connection: close", head)
            self.assertTrue(hostlib.closed_within(s, 5))
        finally:
            s.close()

    def test_access_log(self):
        curl(self.host.base + "/security/ovk/echo?log=1")
        lines = [l for l in self.host.stdout_lines if '"GET /security/ovk/echo?log=1"' in l]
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
