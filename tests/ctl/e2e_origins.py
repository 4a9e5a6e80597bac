"""ovkctl origins against the real host: allow and revoke change which pages pass without a
restart, the settings file keeps its other members and its layout, and what is refused
(a malformed origin, an origin not on the list) changes nothing."""

import fcntl
import http.server
import json
import os
import signal
import socket
import socketserver
import tempfile
import threading
import time
import unittest

import hostlib
from hostlib import Host, curl

BANK = "https://bank.example"
SHOP = "https://shop.example"

# An operator's file: other members around the list, indented by four.
SETTINGS = """{
    "FILELOCALE": "/opt/engine/",
    "OvkPluginLogLevel": 0,
    "AllowedOrigins": [
        "https://shop.example"
    ],
    "AccessTokenPassword": "p\\"w"
}
"""
WITH_BANK = SETTINGS.replace('"https://shop.example"\n',
                             '"https://shop.example",\n        "https://bank.example"\n')


def status_of(host, origin):
    status, _, _, _ = curl(host.base + "/security/ovk/echo", "-H", "Origin: " + origin)
    return status



def read(host):
    with open(host.env["OVK_SETTINGS"]) as f:
        return f.read()


def sighup(host):
    """Reloads the host as a service manager would and waits until it says so."""
    def seen():
        return sum("received SIGHUP" in line for line in host.stdout_lines + host.stderr_lines)
    before = seen()
    host.proc.send_signal(signal.SIGHUP)
    deadline = time.monotonic() + 10
    while seen() == before:
        if time.monotonic() > deadline:
            raise AssertionError("no reload after SIGHUP:\n" + host.output())
        time.sleep(0.02)


class WithReload(unittest.TestCase):
    def test_allow_lets_the_page_in_and_revoke_refuses_it_again_without_a_restart(self):
        with Host(settings=SETTINGS) as host:
            self.assertEqual(status_of(host, BANK), 403)
            out = hostlib.ovkctl(host, "origins", "allow", BANK)
            self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
            self.assertIn("The host reloaded", out.stdout)
            self.assertEqual(status_of(host, BANK), 200)
            self.assertEqual(read(host), WITH_BANK)

            out = hostlib.ovkctl(host, "origins", "revoke", BANK)
            self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
            self.assertEqual(status_of(host, BANK), 403)
            self.assertEqual(status_of(host, SHOP), 200)
            # Back to the list it had, so back to the very text.
            self.assertEqual(read(host), SETTINGS)

    def test_host_that_does_not_take_the_file_is_a_warning_and_exit_1(self):
        with Host(settings=SETTINGS, args=["--allow-origin", SHOP]) as host:
            out = hostlib.ovkctl(host, "origins", "allow", BANK)
            self.assertEqual(out.returncode, 1, out.stdout + out.stderr)
            self.assertIn("ovkctl: warning:", out.stderr)
            self.assertIn("--allow-origin", out.stderr)
            self.assertEqual(read(host), WITH_BANK)  # the file is changed all the same
            self.assertEqual(status_of(host, BANK), 403)

        with Host(settings=SETTINGS) as host:
            # An entry the host refuses, put in by hand: the reload keeps the old lists.
            with open(host.env["OVK_SETTINGS"], "w") as f:
                f.write(SETTINGS.replace('"https://shop.example"', '"https://Shop.example/"'))
            out = hostlib.ovkctl(host, "origins", "allow", BANK)
            self.assertEqual(out.returncode, 1, out.stdout + out.stderr)
            self.assertIn("ovkctl: warning: the host kept its lists", out.stderr)
            self.assertEqual(status_of(host, BANK), 403)
            self.assertEqual(status_of(host, SHOP), 200)

    def test_list_marks_a_host_whose_list_differs(self):
        with Host(settings=SETTINGS, args=["--allow-origin", BANK]) as host:
            out = hostlib.ovkctl(host, "origins", "list", "--json")
            self.assertEqual(out.returncode, 0, out.stderr)
            listed = json.loads(out.stdout)
            self.assertEqual(listed["origins"], [SHOP])
            self.assertTrue(listed["host"]["differs"])
            self.assertEqual(listed["host"]["extra"], [BANK])
            out = hostlib.ovkctl(host, "origins", "list")
            self.assertIn("The running host differs", out.stdout)

        with Host(settings=SETTINGS) as host:
            out = hostlib.ovkctl(host, "origins", "list", "--json")
            self.assertFalse(json.loads(out.stdout)["host"]["differs"], out.stdout)
            hostlib.ovkctl(host, "origins", "allow", BANK, "--no-reload")
            listed = json.loads(hostlib.ovkctl(host, "origins", "list", "--json").stdout)
            self.assertEqual(listed["host"]["missing"], [BANK])
            self.assertTrue(listed["host"]["differs"])


class FileEdits(unittest.TestCase):
    def test_edited_file_is_what_the_host_reloads(self):
        with Host(settings=SETTINGS) as host:
            out = hostlib.ovkctl(host, "origins", "allow", "https://Bank.Example/", "--no-reload")
            self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
            self.assertIn("Allowed " + BANK, out.stdout)
            self.assertEqual(read(host), WITH_BANK)
            self.assertEqual(status_of(host, BANK), 403)  # not reloaded yet
            sighup(host)
            self.assertEqual(status_of(host, BANK), 200)

            out = hostlib.ovkctl(host, "origins", "revoke", BANK, "--no-reload")
            self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
            self.assertEqual(read(host), SETTINGS)
            sighup(host)
            self.assertEqual(status_of(host, BANK), 403)

    def test_malformed_origin_is_refused_and_changes_nothing(self):
        with Host(settings=SETTINGS) as host:
            path = host.env["OVK_SETTINGS"]
            before = os.stat(path)
            for origin in ["bank.example", "https://bank.example/login", "https://bank.example:99999",
                           "https://user@bank.example", "ftp:/bank.example", ""]:
                with self.subTest(origin=origin):
                    out = hostlib.ovkctl(host, "origins", "allow", origin)
                    self.assertEqual(out.returncode, 1, out.stdout + out.stderr)
                    self.assertTrue(out.stderr.startswith("ovkctl: error: "), out.stderr)
                    self.assertIn("such as https://bank.example", out.stderr)
                    self.assertEqual(out.stdout, "")
            after = os.stat(path)
            self.assertEqual((after.st_ino, after.st_mtime_ns), (before.st_ino, before.st_mtime_ns))
            self.assertEqual(read(host), SETTINGS)

    def test_already_allowed_and_not_on_the_list_leave_the_file_alone(self):
        with Host(settings=SETTINGS) as host:
            path = host.env["OVK_SETTINGS"]
            before = os.stat(path)
            out = hostlib.ovkctl(host, "origins", "allow", "HTTPS://shop.example:443")
            self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
            self.assertIn(SHOP + " is already allowed", out.stdout)
            out = hostlib.ovkctl(host, "origins", "revoke", BANK)
            self.assertEqual(out.returncode, 1, out.stdout + out.stderr)
            self.assertIn("ovkctl: error: " + BANK + " is not on the list", out.stderr)
            after = os.stat(path)
            self.assertEqual((after.st_ino, after.st_mtime_ns), (before.st_ino, before.st_mtime_ns))


class WithoutHost(unittest.TestCase):
    def ovkctl(self, directory, *args):
        return hostlib.ovkctl(None, "--admin-socket", os.path.join(directory, "none.sock"),
                              "--settings", os.path.join(directory, "settings.json"), *args)

    def test_list_does_not_wait_for_the_lock_of_an_edit(self):
        with tempfile.TemporaryDirectory() as d:
            with open(os.path.join(d, "settings.json"), "w") as f:
                f.write(SETTINGS)
            # Another edit holds the directory's lock for its whole run.
            held = os.open(d, os.O_RDONLY | os.O_DIRECTORY)
            try:
                fcntl.flock(held, fcntl.LOCK_EX)
                out = self.ovkctl(d, "origins", "list")
                self.assertIn(SHOP, out.stdout, out.stdout + out.stderr)
                self.assertNotIn("lock", out.stderr)
                fcntl.flock(held, fcntl.LOCK_UN)
            finally:
                os.close(held)

    def test_change_is_made_and_the_note_says_when_it_applies(self):
        with tempfile.TemporaryDirectory() as d:
            out = self.ovkctl(d, "origins", "allow", "http://shop.example")
            self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
            self.assertIn("The host is not running", out.stdout)
            self.assertIn("takes effect when it starts", out.stdout)
            # Allowed, with a word on what plain http:// pages can reach.
            self.assertIn("ovkctl: warning: http://shop.example is a plain http:// site", out.stderr)
            path = os.path.join(d, "settings.json")
            with open(path) as f:
                self.assertEqual(f.read(), '{"AllowedOrigins": ["http://shop.example"]}\n')
            self.assertEqual(os.stat(path).st_mode & 0o777, 0o600)

    def test_allow_compares_exactly_and_revoke_takes_every_spelling(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "settings.json")
            other = "https://Bank.Example:443/"  # lets no page in: the host compares exactly
            with open(path, "w") as f:
                f.write('{"AllowedOrigins": ["%s", "%s"], "X": 1}' % (other, SHOP))
            out = self.ovkctl(d, "origins", "allow", BANK, "--no-reload")
            self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
            self.assertIn("which the host refuses", out.stderr)  # the other spelling, named
            out = self.ovkctl(d, "origins", "allow", BANK, "--no-reload")
            self.assertIn(BANK + " is already allowed", out.stdout)
            with open(path) as f:
                self.assertEqual(f.read(), '{"AllowedOrigins": ["%s", "%s", "%s"], "X": 1}' %
                                 (other, SHOP, BANK))
            out = self.ovkctl(d, "origins", "revoke", BANK, "--no-reload")
            self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
            with open(path) as f:
                self.assertEqual(f.read(), '{"AllowedOrigins": ["%s"], "X": 1}' % SHOP)

    def test_unusable_file_is_named_and_left_alone(self):
        cases = [("{\"AllowedOrigins\": [\"%s\"" % BANK, "not valid JSON", 1),
                 ("{\"AllowedOrigins\": {}}", "must be an array", 1)]
        for text, named, code in cases:
            with self.subTest(named=named), tempfile.TemporaryDirectory() as d:
                path = os.path.join(d, "settings.json")
                with open(path, "w") as f:
                    f.write(text)
                out = self.ovkctl(d, "origins", "allow", SHOP)
                self.assertEqual(out.returncode, code, out.stdout + out.stderr)
                self.assertIn(named, out.stderr)
                with open(path) as f:
                    self.assertEqual(f.read(), text)
                out = self.ovkctl(d, "origins", "list")
                self.assertEqual(out.returncode, code, out.stdout + out.stderr)


class StandIn:
    """An admin socket that gives canned answers in the agreed shapes, for the answers a
    real host gives only in states a test cannot easily put it in. answers: (method,
    target) -> (status, JSON body)."""

    def __init__(self, path, answers):
        class Handler(http.server.BaseHTTPRequestHandler):
            def answer(self):
                status, body = answers.get((self.command, self.path), (404, {"error": "not-found"}))
                data = json.dumps(body).encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            do_GET = do_POST = answer

            def address_string(self):
                return "admin-socket"

            def log_message(self, *args):
                pass

        class Server(socketserver.ThreadingMixIn, socketserver.UnixStreamServer):
            daemon_threads = True

        self.server = Server(path, Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.server.shutdown()
        self.server.server_close()


class AgreedAnswers(unittest.TestCase):
    """ovkctl's reading of the reload and status answers, as the admin interface gives them."""

    def run_against(self, answers, *args, settings=SETTINGS):
        with tempfile.TemporaryDirectory() as d:
            sock = os.path.join(d, "admin.sock")
            path = os.path.join(d, "settings.json")
            with open(path, "w") as f:
                f.write(settings)
            with StandIn(sock, answers):
                return hostlib.ovkctl(None, "--admin-socket", sock, "--settings", path, *args)

    def test_reload_answers(self):
        changes = "allowed origins now http://127.0.0.1:8080, %s; allowed users unchanged" % BANK
        cases = [
            ((200, {"reloaded": True, "changes": changes, "originsFromCommandLine": False}), 0,
             "The host reloaded: " + changes, None),
            ((200, {"reloaded": True, "changes": "allowed origins unchanged (--allow-origin on the "
                    "command line wins over the file)", "originsFromCommandLine": True}), 1,
             None, "ovkctl: warning: the host reloaded, but it takes its origins from --allow-origin"),
            ((500, {"reloaded": False, "error": "the origin 'x' is not usable",
                    "originsFromCommandLine": False}), 1,
             None, "ovkctl: warning: the host kept its lists: the origin 'x' is not usable"),
            ((404, {"error": "not-found"}), 1, None, "send it SIGHUP"),
            # Members of other types than agreed are read as missing, not a reason to stop.
            ((500, {"reloaded": False, "error": {"why": 1}, "originsFromCommandLine": "no"}), 1,
             None, "the host kept its lists: it gave no reason"),
            ((200, {"changes": "x"}), 1, None, "and no report of it"),
        ]
        for answer, code, stdout, stderr in cases:
            with self.subTest(answer=answer):
                out = self.run_against({("POST", "/reload"): answer}, "origins", "allow", BANK)
                self.assertEqual(out.returncode, code, out.stdout + out.stderr)
                self.assertIn("Allowed " + BANK, out.stdout)
                if stdout:
                    self.assertIn(stdout, out.stdout)
                if stderr:
                    self.assertIn(stderr, out.stderr)

    def test_only_nothing_listening_is_a_host_not_running(self):
        # Nothing at the path, or nobody accepting there, is a stopped host: the file's
        # change waits for its start. No path at all (as under sudo, without
        # XDG_RUNTIME_DIR) may hide a running host that keeps its old list: exit 3.
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "settings.json")
            stale = os.path.join(d, "stale.sock")
            s = socket.socket(socket.AF_UNIX)
            s.bind(stale)
            s.close()
            cases = [(["--admin-socket", os.path.join(d, "none.sock")], 0),
                     (["--admin-socket", stale], 0),
                     ([], 3)]
            for admin, code in cases:
                with self.subTest(admin=admin):
                    with open(path, "w") as f:
                        f.write(SETTINGS)
                    out = hostlib.ovkctl(None, *admin, "--settings", path, "origins", "allow",
                                         BANK, env={"XDG_RUNTIME_DIR": ""})
                    self.assertEqual(out.returncode, code, out.stdout + out.stderr)
                    self.assertIn("Allowed " + BANK, out.stdout)
                    if code == 0:
                        self.assertIn("The host is not running", out.stdout)
                    else:
                        self.assertNotIn("not running", out.stdout)
                        self.assertIn("ovkctl: warning: no admin socket", out.stderr)
                        self.assertIn("the host was not reloaded", out.stderr)

    def test_list_compares_with_the_hosts_list_besides_its_own_origins(self):
        status = {"host": {"listen": "127.0.0.1:8080"},
                  "allowedOrigins": ["http://127.0.0.1:8080", "http://localhost:8080", SHOP],
                  "originsSource": "\"AllowedOrigins\" in /etc/settings.json"}
        out = self.run_against({("GET", "/status"): (200, status)}, "origins", "list", "--json")
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertFalse(json.loads(out.stdout)["host"]["differs"], out.stdout)

        out = self.run_against({("GET", "/status"): (200, status)}, "origins", "list", "--json",
                               settings=WITH_BANK)
        host = json.loads(out.stdout)["host"]
        self.assertEqual((host["differs"], host["missing"], host["extra"]), (True, [BANK], []))

        status["allowedOrigins"].append("https://old.example")
        out = self.run_against({("GET", "/status"): (200, status)}, "origins", "list")
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual(out.stdout.splitlines()[1:2], ["  " + SHOP])
        self.assertIn("The running host differs: it still allows https://old.example;", out.stdout)


if __name__ == "__main__":
    hostlib.main()
