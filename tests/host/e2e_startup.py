"""ovkhost start-up and stop: progress lines, every start-up failure as a plain message,
the plug-in's exports resolved, optional exports warned about, Finalize at the end."""

import json
import os
import signal
import socket
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hostlib  # noqa: E402
from hostlib import Host, curl, RawWebSocket  # noqa: E402


def run_host(args, env=None, timeout=15):
    # A port of its own unless the case is about --listen: a host already running on the
    # default port (scripts/run.sh in another terminal) must not change the outcome.
    if "--listen" not in args:
        args = args + ["--listen", "127.0.0.1:0"]
    full_env = dict(os.environ)
    full_env["OVK_SETTINGS"] = "/nonexistent/settings.json"
    if env:
        full_env.update(env)
    return subprocess.run([hostlib.OVKHOST] + args, capture_output=True, text=True,
                          timeout=timeout, env=full_env)


class StartupFailures(unittest.TestCase):
    def test_failures_are_reported_plainly(self):
        busy = socket.socket()
        busy.bind(("127.0.0.1", 0))
        busy.listen(1)
        port = busy.getsockname()[1]
        cases = [
            # (arguments, extra environment, exit code, text on standard error)
            (["--plugin", "/nonexistent/libnothing.so"], None, 1, "cannot load the plug-in /nonexistent/libnothing.so"),
            (["--plugin", hostlib.FAKEPLUG_NOPROCESS, "--listen", "127.0.0.1:0"], None, 1, "lacks the export ProcessRequest"),
            (["--plugin", hostlib.FAKEPLUG, "--listen", "127.0.0.1:0"], {"FAKEPLUG_INIT_FAIL": "1"}, 1, "Initialize returned false"),
            (["--plugin", hostlib.FAKEPLUG, "--listen", "127.0.0.1:%d" % port], None, 1,
             "cannot listen on 127.0.0.1:%d: Address already in use" % port),
            (["--plugin", hostlib.FAKEPLUG, "--listen", "0.0.0.0:0"], None, 2, "not a loopback address; add --allow-remote"),
            (["--plugin", hostlib.FAKEPLUG, "--listen", "127.0.0.1"], None, 2, "--listen needs HOST:PORT"),
            (["--plugin", hostlib.FAKEPLUG, "--threads", "0"], None, 2, "--threads needs a number"),
            (["--bogus"], None, 2, "unknown option '--bogus'"),
            (["--plugin", hostlib.FAKEPLUG, "--hello-timeout", "0"], None, 2,
             "--hello-timeout needs a number of milliseconds above 0"),
            (["--plugin", hostlib.FAKEPLUG, "--web", "/nonexistent/web"], None, 1, "the web root /nonexistent/web does not exist"),
            (["--plugin", hostlib.FAKEPLUG, "--allow-origin", "https://bank.example/"], None, 1, "no path, query or trailing '/'"),
            (["--plugin", hostlib.FAKEPLUG, "--allow-origin", "https://Bank.example"], None, 1, "lower case"),
            (["--plugin", hostlib.FAKEPLUG, "--allow-user", "no-such-user-here"], None, 1,
             "the user 'no-such-user-here' from --allow-user is not usable: there is no user of that name"),
            (["--plugin", hostlib.FAKEPLUG, "--allow-user", "4294967295"], None, 1, "a uid is at most 4294967294"),
            (["--plugin", hostlib.FAKEPLUG, "--allow-user="], None, 2, "--allow-user needs a user name or a numeric uid"),
        ]
        try:
            for args, env, code, text in cases:
                with self.subTest(args=args):
                    out = run_host(args, env)
                    self.assertEqual(out.returncode, code, out.stderr)
                    self.assertIn(text, out.stderr)
                    self.assertNotIn("listening on", out.stdout)
        finally:
            busy.close()

    def test_settings_file_faults_stop_the_start(self):
        cases = [
            ("{not json", "is not valid JSON"),
            ('{"AllowedOrigins": "https://bank.example"}', "must be an array of origins"),
            ('{"AllowedOrigins": ["https://bank.example", 7]}', "holds a value that is not a string"),
            ('{"AllowedOrigins": ["bank.example"]}', "is not usable"),
            ('{"AllowedUsers": "root"}', '"AllowedUsers" in '),
            ('{"AllowedUsers": "root"}', "must be an array of user names"),
            ('{"AllowedUsers": ["root", 0]}', "holds a value that is not a string"),
            ('{"AllowedUsers": ["no-such-user-here"]}', "the user 'no-such-user-here' from \"AllowedUsers\" in"),
        ]
        for text, message in cases:
            with self.subTest(settings=text):
                host = Host(settings=text, expect_start=False)
                with host:
                    code = host.wait_exit(timeout=15)
                    self.assertEqual(code, 1, host.output())
                    self.assertIn(message, host.output())

    def test_help(self):
        out = run_host(["--help"])
        self.assertEqual(out.returncode, 0)
        for option in ["--plugin", "--listen", "--threads", "--web", "--allow-origin", "--allow-remote",
                       "--allow-user", "AllowedUsers", "--hello-timeout", "--idle-exit", "SIGHUP",
                       "--metrics-listen", "--version"]:
            self.assertIn(option, out.stdout)


class StartAndStop(unittest.TestCase):
    def test_progress_lines_services_table_and_finalize(self):
        with Host() as host:
            out = "\n".join(host.stdout_lines)
            self.assertIn("ovkhost: plug-in loaded from " + hostlib.FAKEPLUG, out)
            self.assertIn("ovkhost: route /security/ovk", out)
            self.assertIn("ovkhost: allowed origins: http://127.0.0.1:%d, http://localhost:%d" % (host.port, host.port), out)
            init = host.records("Initialize")
            self.assertEqual(len(init), 1)
            self.assertTrue(init[0]["route_ok"])          # slot 0 answers true
            self.assertTrue(init[0]["host_nonzero"])
            self.assertTrue(init[0]["reserved_null"])     # slots 1-3 and 6 offer nothing
            self.assertEqual(host.records("Finalize"), [])
            status, _, _, _ = curl(host.base + "/security/ovk/echo")
            self.assertEqual(status, 200)
            self.assertEqual(host.stop(signal.SIGINT), 0)
            fin = host.records("Finalize")
            self.assertEqual(len(fin), 1)
            self.assertEqual(fin[0]["outstanding"], 0)   # every buffer came back through FreeMem
            self.assertIn("ovkhost: stopped", host.stdout_lines)

    def test_missing_optional_exports_warn_and_answer_501(self):
        with Host(plugin=hostlib.FAKEPLUG_CORE) as host:
            self.assertTrue(host.wait_line("lacks the export AuthenticateToken; POST /token is answered 501"))
            self.assertTrue(host.wait_line("lacks the exports WampConnectionInitialize, WampConnectionFinalize, "
                                           "WampMessageReceive; WebSocket upgrades on /wamp are answered 501"))
            status, _, _, _ = curl(host.base + "/token", "-X", "POST", "-d", "{}")
            self.assertEqual(status, 501)
            ws = RawWebSocket(host.port)
            self.assertEqual(ws.status, 501)
            ws.shut()
            status, _, _, _ = curl(host.base + "/security/ovk/echo")
            self.assertEqual(status, 200)
            self.assertEqual(host.stop(), 0)


if __name__ == "__main__":
    hostlib.main()
