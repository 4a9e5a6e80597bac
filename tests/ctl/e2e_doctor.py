"""ovkctl doctor names the fault of each broken setup in a table (the engine directory,
the settings file, the port, the token store), with what to do, and passes on a good setup
served by the real host with the plug-in and the simulated engine."""

import json
import os
import re
import shutil
import socket
import stat
import subprocess
import tempfile
import unittest

import hostlib
from hostlib import Host, curl

BANK = "https://bank.example"
LINE = re.compile(r"^(ok|warn|FAIL)\s+([^:]+): (.*)$")


def engine_dir():
    return os.path.join(hostlib.ENGINES_DIR, "full") + "/"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def good_settings(d):
    return {"FILELOCALE": engine_dir(), "InstallDir": os.path.join(d, "keystead") + "/",
            "AccessTokenPassword": "a password of this machine", "AllowedOrigins": [BANK]}


def checks(text):
    """(verdict, check, finding, action) of every check printed."""
    found = []
    lines = text.splitlines()
    for i, line in enumerate(lines):
        m = LINE.match(line)
        if m:
            action = None
            if i + 1 < len(lines) and lines[i + 1].startswith("      -> "):
                action = lines[i + 1][len("      -> "):]
            found.append((m.group(1), m.group(2), m.group(3), action))
    return found


# Each fault: its name, what breaks the good setup in directory d (with the port the
# doctor is told about), the check that must fail and a text its finding or action holds.
def missing_engine_dir(d, port):
    write_settings(d, dict(good_settings(d), FILELOCALE=os.path.join(d, "no-engine") + "/"))
    return "engine directory", os.path.join(d, "no-engine")


def no_engine_library(d, port):
    os.mkdir(os.path.join(d, "empty-engine"))
    write_settings(d, dict(good_settings(d), FILELOCALE=os.path.join(d, "empty-engine") + "/"))
    return "engine library", "neither tpx64.dll nor otpTpx64.dll"


def unreadable_settings(d, port):
    path = write_settings(d, good_settings(d))
    os.chmod(path, 0)
    return "settings file", "cannot be read"


def settings_not_json(d, port):
    write_settings(d, '{"FILELOCALE": ')
    return "settings file", "not valid JSON"


def settings_writable_by_others(d, port):
    os.chmod(write_settings(d, good_settings(d)), 0o666)
    return "settings file", "chmod go-w"


def token_directory_open_to_all(d, port):
    write_settings(d, good_settings(d))
    tokens = os.path.join(d, "keystead", "OVK_tokens")
    os.makedirs(tokens, mode=0o700)
    os.chmod(tokens, 0o777)
    return "token store", "chmod 0700 " + tokens


def origin_directory_open_to_all(d, port):
    write_settings(d, good_settings(d))
    bank = os.path.join(d, "keystead", "OVK_tokens", "https_bank.example")
    os.makedirs(bank, mode=0o700)
    os.chmod(bank, 0o777)
    return "token store", "chmod 0700 " + bank


def port_held_by_another_program(d, port):
    write_settings(d, good_settings(d))
    return "port", "another program, python3 (pid %d)" % os.getpid()


FAULTS = [missing_engine_dir, no_engine_library, unreadable_settings, settings_not_json,
          settings_writable_by_others, token_directory_open_to_all, origin_directory_open_to_all,
          port_held_by_another_program]


def write_settings(d, settings):
    path = os.path.join(d, "settings.json")
    with open(path, "w") as f:
        f.write(settings if isinstance(settings, str) else json.dumps(settings))
    return path


class Doctor(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not hostlib.OVKCTL or not os.path.exists(hostlib.OVKCTL):
            hostlib.skip("ovkctl is not built")
        if not os.path.exists(os.path.join(engine_dir(), "tpx64.dll")):
            hostlib.skip("the simulated engine is not built")

    def doctor(self, d, *args, prefix=()):
        cmd = list(prefix) + [hostlib.OVKCTL, "--settings", os.path.join(d, "settings.json"),
                              "--admin-socket", os.path.join(d, "admin.sock"), "doctor", *args]
        # The simulated engine, loaded by the check, keeps its state in the test's directory.
        env = dict(os.environ, TPXSIM_STATE_DIR=os.path.join(d, "tpxsim-state"))
        return subprocess.run(cmd, capture_output=True, text=True, timeout=60, env=env)

    def test_each_fault_is_named(self):
        for fault in FAULTS:
            with self.subTest(fault=fault.__name__):
                d = tempfile.mkdtemp(prefix="ovkctl-doctor-")
                listener = None
                try:
                    port = free_port()
                    check, text = fault(d, port)
                    prefix = ()
                    if fault is unreadable_settings and os.geteuid() == 0:
                        # Root reads a file of mode 000: the doctor runs as nobody, whom the
                        # mode keeps out.
                        if not shutil.which("setpriv"):
                            self.skipTest("as root an unreadable file needs setpriv to run as nobody")
                        os.chmod(d, 0o755)
                        prefix = ("setpriv", "--reuid=65534", "--regid=65534", "--clear-groups")
                    if fault is port_held_by_another_program:
                        listener = socket.socket()
                        listener.bind(("127.0.0.1", port))
                        listener.listen()
                    out = self.doctor(d, "--listen", "127.0.0.1:%d" % port, prefix=prefix)
                    self.assertEqual(out.returncode, 1, out.stdout + out.stderr)
                    failed = [c for c in checks(out.stdout) if c[0] == "FAIL" and c[1] == check]
                    self.assertTrue(failed, out.stdout)
                    self.assertTrue(any(text in c[2] + " " + (c[3] or "") for c in failed),
                                    out.stdout)
                    self.assertTrue(all(c[3] for c in failed), "every FAIL says what to do")
                finally:
                    if listener:
                        listener.close()
                    shutil.rmtree(d, ignore_errors=True)

    def test_passes_on_a_good_setup(self):
        if not hostlib.PLUGIN or not os.path.exists(hostlib.PLUGIN):
            self.skipTest("the plug-in is not built")
        with Host(plugin=hostlib.PLUGIN, settings=good_settings) as host:
            status, _, body, _ = curl(host.base + "/security/ovk/health")
            self.assertEqual(status, 200, body)
            out = self.doctor(host.dir, "--listen", "127.0.0.1:%d" % host.port)
            self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
            found = checks(out.stdout)
            self.assertEqual([c for c in found if c[0] == "FAIL"], [])
            verdicts = {c[1]: c for c in found}
            for check in ["settings file", "settings members", "engine directory", "engine library",
                          "token store", "port", "allowed origins"]:
                self.assertEqual(verdicts[check][0], "ok", out.stdout)
            self.assertIn("held by ovkhost (pid %d)" % host.proc.pid, verdicts["port"][2])
            self.assertRegex(verdicts["engine library"][2], r"loads: generation \d+, 29 of 29")
            self.assertIn("base URL:         http://127.0.0.1:%d" % host.port, out.stdout)
            self.assertRegex(out.stdout, r"allowed origins:  .*" + re.escape(BANK))
            self.assertIn("docs/page-authors.md", out.stdout)

            as_json = self.doctor(host.dir, "--listen", "127.0.0.1:%d" % host.port, "--json")
            self.assertEqual(as_json.returncode, 0, as_json.stderr)
            items = json.loads(as_json.stdout)
            self.assertEqual([(i["verdict"], i["check"], i["finding"], i["action"]) for i in items],
                             found)
            for item in items:
                self.assertEqual(set(item), {"check", "verdict", "finding", "action"})

            # Without --listen the port is the running host's, when its admin socket answers.
            plain = self.doctor(host.dir)
            service = [c for c in checks(plain.stdout) if c[1] == "service"]
            if service and service[0][0] == "ok":
                self.assertEqual(plain.returncode, 0, plain.stdout)
                self.assertIn("(pid %d)" % host.proc.pid, plain.stdout)
                self.assertIn("127.0.0.1:%d" % host.port, plain.stdout)

    def test_a_bad_listen_address_is_a_usage_error(self):
        d = tempfile.mkdtemp(prefix="ovkctl-doctor-")
        try:
            out = self.doctor(d, "--listen", "8080")
            self.assertEqual(out.returncode, 2)
            self.assertIn("ovkctl: error: --listen needs HOST:PORT", out.stderr)
        finally:
            shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    hostlib.main()
