"""ovkhost with the built plug-in and the simulated engine, through curl: the pre-flight,
the health probe, a data request, the host's 404 beside the plug-in's 400, the origin
refusal before the plug-in, the body limit and the access token."""

import json
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hostlib  # noqa: E402
from hostlib import Host, curl, header  # noqa: E402


def engine_dir():
    return os.path.join(hostlib.ENGINES_DIR, "full") + "/"


def require_plugin(*symbols):
    if not hostlib.PLUGIN or not os.path.exists(hostlib.PLUGIN):
        hostlib.skip("the plug-in is not built")
    missing = [s for s in symbols if s not in hostlib.exports_of(hostlib.PLUGIN)]
    if missing:
        hostlib.skip("the plug-in does not export " + ", ".join(missing) + " yet")
    if not os.path.exists(os.path.join(engine_dir(), "tpx64.dll")):
        hostlib.skip("the simulated engine is not built")


def plugin_host(log_level=0, args=(), env=None):
    # Written before the host starts: it reads the file at start-up, and a file rewritten
    # meanwhile can be seen empty.
    def settings(host_dir):
        return {"FILELOCALE": engine_dir(), "OvkPluginLogLevel": log_level,
                "InstallDir": os.path.join(host_dir, "keystead") + "/"}
    return Host(plugin=hostlib.PLUGIN, args=args, settings=settings, env=env)


class PluginHostCase(unittest.TestCase):
    """Tests served by one host with the plug-in and the simulated engine, started once for
    the class with log_level and host_args and asked for its health (which loads the engine)
    before the first test."""
    log_level = 0
    host_args = ()

    @classmethod
    def setUpClass(cls):
        cls.host = plugin_host(log_level=cls.log_level, args=cls.host_args)
        status, _, body, _ = curl(cls.host.base + "/security/ovk/health")
        assert status == 200, body

    @classmethod
    def tearDownClass(cls):
        cls.host.__exit__(None, None, None)


class WithPlugin(PluginHostCase):
    # Log level 1: the plug-in writes a line for every ProcessRequest, which shows which
    # requests reached it.
    log_level = 1

    def reached(self):
        return self.host.stderr_text.count("Incoming processrequest")

    def test_preflight(self):
        status, headers, body, _ = curl(self.host.base + "/security/ovk/tpxdata?API=11", "-X", "OPTIONS",
                                        "-H", "Origin: " + self.host.origin,
                                        "-H", "Access-Control-Request-Method: POST",
                                        "-H", "Access-Control-Request-Private-Network: true")
        self.assertEqual(status, 200)
        self.assertEqual(header(headers, "content-type"), "text/json")
        self.assertEqual(header(headers, "access-control-allow-origin"), "*")
        self.assertEqual(header(headers, "access-control-allow-headers"), "api-key, accept, x-jwstoken, content-type")
        self.assertEqual(header(headers, "access-control-allow-private-network"), "true")
        self.assertEqual(body, b"")

    def test_json_content_type_is_served(self):
        # What a page's fetch with Content-Type: application/json sends after its pre-flight.
        status, _, body, _ = curl(self.host.base + "/security/ovk/tpxdata?API=11", "-X", "POST",
                                  "-H", "Origin: " + self.host.origin, "-H", "Content-Type: application/json",
                                  "-d", "{}")
        self.assertEqual(status, 200)
        self.assertEqual(json.loads(body)["pluginRetCode"], "0")

    def test_health(self):
        status, headers, body, _ = curl(self.host.base + "/security/ovk/health", "-H", "Origin: " + self.host.origin)
        self.assertEqual(status, 200)
        self.assertEqual(body, b'{"alive":"true","success":"true"}')
        self.assertEqual(header(headers, "access-control-allow-origin"), "*")

    def test_version(self):
        status, _, body, _ = curl(self.host.base + "/security/ovk/tpxdata?API=11", "-X", "POST", "-d", "{}")
        self.assertEqual(status, 200)
        answer = json.loads(body)
        self.assertEqual((answer["pluginRetCode"], answer["fnRetCode"], answer["success"]), ("0", "0", "true"))
        self.assertRegex(answer["version"], r"^\d+$")

    def wait_reached(self, count):
        deadline = time.monotonic() + 5
        while self.reached() < count and time.monotonic() < deadline:
            time.sleep(0.02)
        time.sleep(0.1)  # and nothing more comes
        return self.reached()

    def test_host_404_beside_plugin_400(self):
        before = self.reached()
        status, _, body, _ = curl(self.host.base + "/nothing/here")
        self.assertEqual((status, body), (404, b"nothing here\n"))
        self.assertEqual(self.wait_reached(before), before)
        status, headers, _, _ = curl(self.host.base + "/security/ovk/nothing")
        self.assertEqual(status, 400)
        self.assertEqual(header(headers, "access-control-allow-headers"), "api-key, accept, x-jwstoken")
        self.assertEqual(self.wait_reached(before + 1), before + 1)

    def test_foreign_origin_never_reaches_the_plugin(self):
        before = self.reached()
        for method in ["GET", "OPTIONS", "POST"]:
            status, _, _, _ = curl(self.host.base + "/security/ovk/tpxdata?API=11", "-X", method,
                                   "-H", "Origin: https://evil.example", "-d", "{}")
            self.assertEqual(status, 403)
        ws = hostlib.RawWebSocket(self.host.port, origin="https://evil.example")
        self.assertEqual(ws.status, 403)
        ws.shut()
        self.assertEqual(self.wait_reached(before), before)
        status, _, _, _ = curl(self.host.base + "/security/ovk/health", "-H", "Origin: " + self.host.origin)
        self.assertEqual(status, 200)
        self.assertEqual(self.wait_reached(before + 1), before + 1)

    def test_another_sites_requests_without_origin_never_reach_the_engine(self):
        # What an <img> or a no-cors fetch of another site sends: no Origin, but marked.
        before = self.reached()
        for path, args in [("/security/ovk/health", ()), ("/security/ovk/tpxdata?API=1", ()),
                           ("/security/ovk/tpxdata?API=1", ("-d", "{}"))]:
            for site in ["cross-site", "same-site"]:
                with self.subTest(path=path, args=args, site=site):
                    status, _, _, _ = curl(self.host.base + path, "-H", "Sec-Fetch-Site: " + site,
                                           "-H", "Sec-Fetch-Mode: no-cors", "-H", "Sec-Fetch-Dest: image", *args)
                    self.assertEqual(status, 403)
        self.assertEqual(self.wait_reached(before), before)
        self.assertNotIn("Deinit", self.host.stderr_text)
        # With an allowed Origin, and from the page itself, it is served.
        for args in [("-H", "Sec-Fetch-Site: cross-site", "-H", "Origin: " + self.host.origin),
                     ("-H", "Sec-Fetch-Site: same-origin"), ("-H", "Sec-Fetch-Site: none")]:
            status, _, body, _ = curl(self.host.base + "/security/ovk/health", *args)
            self.assertEqual((status, body), (200, b'{"alive":"true","success":"true"}'))
        self.assertEqual(self.wait_reached(before + 3), before + 3)

    def test_origin_in_a_trailer_files_nothing(self):
        keystead = os.path.join(self.host.dir, "keystead")
        before = self.reached()
        s = hostlib.connect(self.host.port)
        try:
            body = b'{"sessionhandle":"1","tokenname":"t"}'
            s.sendall(("POST /security/ovk/tpxdata?API=3 HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
                       "Transfer-Encoding: chunked\r\n\r\n" % self.host.port).encode() +
                      b"%x\r\n" % len(body) + body + b"\r\n0\r\nOrigin: https://evil.example\r\n\r\n")
            status, _, answer = hostlib.read_response(s)
        finally:
            s.close()
        self.assertEqual((status, answer), (400, b"request trailers are not accepted\n"))
        self.assertEqual(self.wait_reached(before), before)
        filed = [os.path.join(d, f) for d, _, files in os.walk(keystead) for f in files]
        self.assertEqual(filed, [])

    def test_body_over_the_limit(self):
        path = os.path.join(self.host.dir, "five-mib")
        with open(path, "wb") as f:
            f.write(b"{" + b" " * (5 * 1024 * 1024 - 2) + b"}")
        status, _, _, _ = curl(self.host.base + "/security/ovk/tpxdata?API=11", "--data-binary", "@" + path)
        self.assertEqual(status, 413)

    def test_access_token(self):
        if "AuthenticateToken" not in hostlib.exports_of(hostlib.PLUGIN):
            self.skipTest("the plug-in does not export AuthenticateToken yet")
        status, _, body, _ = curl(self.host.base + "/token", "-X", "POST",
                                  "-d", '{"cap":["security/ovk"],"password":"mosbyrek"}')
        self.assertEqual(status, 200)
        self.assertIn("accessToken", json.loads(body))
        status, _, body, _ = curl(self.host.base + "/token", "-X", "POST", "-d", '{"cap":["security/ovk"],"password":"x"}')
        self.assertEqual((status, body), (403, b""))


if __name__ == "__main__":
    require_plugin("Initialize", "Finalize", "ProcessRequest", "FreeMem")
    hostlib.main()
