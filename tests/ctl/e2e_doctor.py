"""ovkctl doctor names the fault of each broken setup in a table (the engine directory,
the settings file, the port, the token store), with what to do, and passes on a good setup
served by the real host with the plug-in and the simulated engine."""

import json
import signal
import os
import re
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import time
import unittest

import hostlib
from hostlib import Host, curl

BANK = "https://bank.example"
LINE = re.compile(r"^(ok|warn|FAIL)\s+([^:]+): (.*)$")


def engine_dir():
    return os.path.join(hostlib.ENGINES_DIR, "full") + "/"


def process_lives(pid):
    """True while pid runs (a zombie no longer does)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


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


def copied_engine(d, name="engine"):
    """A copy of the simulated engine in d/name/, which a fault may then open up."""
    engine = os.path.join(d, name)
    os.mkdir(engine)
    shutil.copy(os.path.join(engine_dir(), "tpx64.dll"), engine)
    write_settings(d, dict(good_settings(d), FILELOCALE=engine + "/"))
    return engine


def engine_directory_writable_by_others(d, port):
    engine = copied_engine(d)
    os.chmod(engine, 0o777)
    return "engine directory", "chmod go-w " + engine


def engine_library_writable_by_others(d, port):
    library = os.path.join(copied_engine(d), "tpx64.dll")
    os.chmod(library, 0o666)
    return "engine library", "chmod go-w " + library


def engine_reached_through_a_link_to_an_open_directory(d, port):
    engine = copied_engine(d, "open")
    os.chmod(engine, 0o777)
    os.symlink(engine, os.path.join(d, "engine"))
    write_settings(d, dict(good_settings(d), FILELOCALE=os.path.join(d, "engine") + "/"))
    return "engine directory", "chmod go-w " + engine


def engine_named_by_a_settings_file_others_may_write(d, port):
    os.chmod(write_settings(d, good_settings(d)), 0o666)
    return "engine library", "not loaded: the settings file naming it is not safe"


def token_store_cannot_be_created(d, port):
    # Its nearest directory is closed to the user the doctor runs as (nobody, for root).
    closed = os.path.join(d, "closed")
    os.mkdir(closed, 0o555)
    write_settings(d, dict(good_settings(d), InstallDir=os.path.join(closed, "sub") + "/"))
    return "token store", closed + " is not writable by"


def port_held_by_another_program(d, port):
    write_settings(d, good_settings(d))
    return "port", "another program, python3 (pid %d)" % os.getpid()


FAULTS = [missing_engine_dir, no_engine_library, unreadable_settings, settings_not_json,
          settings_writable_by_others, token_directory_open_to_all, origin_directory_open_to_all,
          port_held_by_another_program, engine_directory_writable_by_others,
          engine_library_writable_by_others, engine_reached_through_a_link_to_an_open_directory,
          engine_named_by_a_settings_file_others_may_write, token_store_cannot_be_created]
# Faults after which no engine code may run at all.
UNTRUSTED = {settings_writable_by_others, engine_directory_writable_by_others,
             engine_library_writable_by_others, engine_reached_through_a_link_to_an_open_directory,
             engine_named_by_a_settings_file_others_may_write}


def fake_systemctl(d, units):
    """A directory with a systemctl that answers "show ovkhost.socket" and "show
    ovkhost.service" with the texts of units, or fails as without a manager (False)."""
    bin_dir = os.path.join(d, "fake-bin")
    os.makedirs(bin_dir, exist_ok=True)
    script = ["#!/bin/sh"]
    if units is False:
        script += ["echo 'Failed to connect to bus: No medium found' >&2", "exit 1"]
    else:
        for name, text in zip(("socket", "service"), units):
            with open(os.path.join(bin_dir, name), "w") as f:
                f.write(text)
        script += ['for a; do case "$a" in',
                   '  ovkhost.socket) cat "%s/socket" ;;' % bin_dir,
                   '  ovkhost.service) cat "%s/service" ;;' % bin_dir,
                   'esac; done']
    path = os.path.join(bin_dir, "systemctl")
    with open(path, "w") as f:
        f.write("\n".join(script) + "\n")
    os.chmod(path, 0o755)
    return bin_dir


def socket_unit(state, *listen):
    return "LoadState=loaded\nActiveState=%s\nSubState=%s\n%s" % (
        state, {"active": "listening", "failed": "failed"}.get(state, "dead"),
        "".join("Listen=%s (Stream)\n" % a for a in listen))


SERVICE_DEAD = "LoadState=loaded\nActiveState=inactive\nSubState=dead\n" \
    "ExecStart={ path=/usr/bin/ovkhost ; argv[]=/usr/bin/ovkhost --plugin x --idle-exit 300 ; " \
    "ignore_errors=no ; start_time=[n/a] ; stop_time=[n/a] ; pid=0 ; code=(null) ; " \
    "status=0/0 }\n"
NOT_FOUND = "LoadState=not-found\nActiveState=inactive\nSubState=dead\n"
SYSTEMCTL = "systemctl --user" if os.geteuid() != 0 else "systemctl"


def held_as_systemd(port):
    """A process named systemd holding a listening socket on 127.0.0.1:port, as the service
    manager holds the socket of an idle socket-activated host."""
    code = ("import ctypes, socket, sys, time\n"
            "ctypes.CDLL(None).prctl(15, b'systemd', 0, 0, 0)\n"
            "s = socket.socket(); s.bind(('127.0.0.1', %d)); s.listen()\n"
            "print('ready', flush=True); time.sleep(60)\n" % port)
    proc = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, text=True)
    assert proc.stdout.readline().strip() == "ready"
    return proc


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
        if not hostlib.PLUGIN or not os.path.exists(hostlib.PLUGIN):
            hostlib.skip("the plug-in, which loads the engine for the check, is not built")
        if not os.path.exists(os.path.join(engine_dir(), "tpx64.dll")):
            hostlib.skip("the simulated engine is not built")

    def doctor(self, d, *args, prefix=(), units=None, plugin=hostlib.PLUGIN):
        """units: what the service manager says of (ovkhost.socket, ovkhost.service), as
        systemctl show prints it, or False for a manager that cannot be asked. plugin: the
        plug-in that loads the engine (None: the doctor's own choice)."""
        cmd = list(prefix) + [hostlib.OVKCTL, "--settings", os.path.join(d, "settings.json"),
                              "--admin-socket", os.path.join(d, "admin.sock"), "doctor",
                              *(["--plugin", plugin] if plugin else []), *args]
        # The simulated engine, loaded by the check, keeps its state in the test's directory.
        env = dict(os.environ, TPXSIM_STATE_DIR=os.path.join(d, "tpxsim-state"))
        if units is not None:
            env["PATH"] = fake_systemctl(d, units) + ":" + env["PATH"]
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
                    if fault in (unreadable_settings, token_store_cannot_be_created) and \
                            os.geteuid() == 0:
                        # Root reads and writes whatever the mode: the doctor runs as nobody,
                        # whom the mode keeps out.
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
                    if fault in (unreadable_settings, settings_not_json):
                        # The default token directory is not what to mend first.
                        store = [c for c in checks(out.stdout) if c[1] == "token store"]
                        self.assertEqual([c[0] for c in store], ["warn"], out.stdout)
                        self.assertIn("mend the settings file", store[0][3])
                        self.assertNotIn("mkdir", out.stdout)
                    if fault in UNTRUSTED:
                        library = [c for c in checks(out.stdout) if c[1] == "engine library"]
                        self.assertTrue(all(c[0] == "FAIL" and " loads" not in c[2]
                                            for c in library), out.stdout)
                finally:
                    if listener:
                        listener.close()
                    shutil.rmtree(d, ignore_errors=True)

    def test_the_engine_is_loaded_only_by_a_plugin_that_is_there_and_safe(self):
        d = tempfile.mkdtemp(prefix="ovkctl-doctor-")
        try:
            path = write_settings(d, good_settings(d))
            os.chmod(path, 0o600)
            copy = os.path.join(d, "libovkplug.so")
            shutil.copy(hostlib.PLUGIN, copy)
            os.chmod(copy, 0o666)
            for plugin, text in [(os.path.join(d, "none.so"), "no plug-in at " + d),
                                 (copy, "chmod go-w " + copy)]:
                with self.subTest(plugin=plugin):
                    out = self.doctor(d, "--listen", "127.0.0.1:%d" % free_port(), plugin=plugin)
                    self.assertEqual(out.returncode, 1, out.stdout + out.stderr)
                    library = [c for c in checks(out.stdout) if c[1] == "engine library"]
                    self.assertEqual([c[0] for c in library], ["FAIL"], out.stdout)
                    self.assertIn(text, library[0][2] + " " + library[0][3])
                    self.assertNotIn(" loads", library[0][2])
        finally:
            shutil.rmtree(d, ignore_errors=True)

    def test_passes_on_a_good_setup(self):
        with Host(plugin=hostlib.PLUGIN, settings=good_settings) as host:
            # It holds the access-token password: the owner's alone.
            os.chmod(host.env["OVK_SETTINGS"], 0o600)
            status, _, body, _ = curl(host.base + "/security/ovk/health")
            self.assertEqual(status, 200, body)
            out = self.doctor(host.dir, "--listen", "127.0.0.1:%d" % host.port)
            self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
            found = checks(out.stdout)
            self.assertEqual([c for c in found if c[0] == "FAIL"], [])
            verdicts = {c[1]: c for c in found}
            for check in ["settings file", "settings members", "engine directory", "engine library",
                          "token store", "port", "loopback addresses", "service", "allowed origins"]:
                self.assertEqual(verdicts[check][0], "ok", out.stdout)
            self.assertIn("held by ovkhost (pid %d)" % host.proc.pid, verdicts["port"][2])
            self.assertRegex(verdicts["engine library"][2], r"loads: generation \d+, 29 of 29")
            # "FILELOCALE" ends with '/': the loader's join shows as one slash.
            self.assertIn(engine_dir() + "tpx64.dll loads", verdicts["engine library"][2])
            self.assertNotIn("//", re.sub(r"https?://", "", out.stdout))
            self.assertIn("base URL:         http://127.0.0.1:%d" % host.port, out.stdout)
            self.assertRegex(out.stdout, r"allowed origins:  .*" + re.escape(BANK))
            self.assertRegex(out.stdout, r"guide: +/\S*/share/doc/ovkplug/page-authors\.md ")

            as_json = self.doctor(host.dir, "--listen", "127.0.0.1:%d" % host.port, "--json")
            self.assertEqual(as_json.returncode, 0, as_json.stderr)
            items = json.loads(as_json.stdout)
            self.assertEqual([(i["verdict"], i["check"], i["finding"], i["action"]) for i in items],
                             found)
            for item in items:
                self.assertEqual(set(item), {"check", "verdict", "finding", "action"})

            # Without --listen the port is the running host's, when its admin socket answers;
            # without --plugin the engine is loaded by the running host's plug-in.
            plain = self.doctor(host.dir, plugin=None)
            service = [c for c in checks(plain.stdout) if c[1] == "service"]
            self.assertEqual([c[0] for c in service], ["ok"], plain.stdout)
            self.assertEqual(plain.returncode, 0, plain.stdout)
            self.assertIn("running (pid %d," % host.proc.pid, service[0][2])
            self.assertIn("base URL:         http://127.0.0.1:%d\n" % host.port, plain.stdout)
            library = [c for c in checks(plain.stdout) if c[1] == "engine library"]
            self.assertEqual([c[0] for c in library], ["ok"], plain.stdout)
            port = [c for c in checks(plain.stdout) if c[1] == "port"]
            self.assertIn("127.0.0.1:%d is held by ovkhost" % host.port, port[0][2])

    def test_a_host_plugin_named_by_a_relative_path_is_not_loaded_from_here(self):
        # The host reads the path from its own directory; the doctor cannot tell which file
        # that was, and a file of that name under its own directory is not loaded.
        with Host(plugin=os.path.relpath(hostlib.PLUGIN), settings=good_settings) as host:
            os.chmod(host.env["OVK_SETTINGS"], 0o600)
            out = self.doctor(host.dir, plugin=None)
            library = [c for c in checks(out.stdout) if c[1] == "engine library"]
            self.assertEqual([c[0] for c in library], ["FAIL"], out.stdout)
            self.assertIn("relative path", library[0][2])
            self.assertIn("ovkctl doctor --plugin PATH", library[0][3])

    def test_without_a_host_the_port_is_the_socket_units(self):
        d = tempfile.mkdtemp(prefix="ovkctl-doctor-")
        idle = None
        try:
            write_settings(d, good_settings(d))
            port = free_port()
            address = "127.0.0.1:%d" % port

            def found(units):
                out = self.doctor(d, units=units)
                return out, {c[1]: c for c in checks(out.stdout)}

            # A stopped socket: its address is checked and shown, and it is to be started.
            for listen in [(address,), ("[::1]:%d" % port, address)]:
                with self.subTest(listen=listen):
                    out, by = found((socket_unit("inactive", *listen), SERVICE_DEAD))
                    self.assertEqual(by["port"][:3], ("ok", "port", address + " (ovkhost.socket) "
                                                      "is free: ovkhost can listen there"), out.stdout)
                    self.assertEqual(by["service"][0], "warn", out.stdout)
                    self.assertIn("ovkhost.socket is inactive", by["service"][2])
                    self.assertEqual(by["service"][3], SYSTEMCTL + " enable --now ovkhost.socket "
                                     "(it starts ovkhost at the first connection)")
                    self.assertIn("base URL:         http://%s\n" % address, out.stdout)

            # A failed one says so, with the reset the manager needs before a start.
            out, by = found((socket_unit("failed", address), SERVICE_DEAD))
            self.assertEqual(by["service"][0], "FAIL", out.stdout)
            self.assertIn(SYSTEMCTL + " reset-failed ovkhost.socket ovkhost.service && " +
                          SYSTEMCTL + " start ovkhost.socket", by["service"][3])

            # Listening with the host idle: the manager holds the port, which is as it should be.
            idle = held_as_systemd(port)
            out, by = found((socket_unit("active", address), SERVICE_DEAD))
            self.assertEqual(out.returncode, 0, out.stdout)
            self.assertEqual(by["port"][0], "ok", out.stdout)
            self.assertIn("held by systemd (pid %d)" % idle.pid, by["port"][2])
            self.assertEqual(by["service"][0], "ok", out.stdout)
            self.assertIn("idle: ovkhost.socket listens on " + address, by["service"][2])
            self.assertNotIn("not running", out.stdout)

            # No socket unit, or no manager: the default address, and a start by hand.
            for units in [(NOT_FOUND, NOT_FOUND), False]:
                with self.subTest(units=units):
                    out, by = found(units)
                    self.assertIn("127.0.0.1:8080 (the default)", by["port"][2], out.stdout)
                    self.assertEqual(by["service"][0], "warn")
                    self.assertTrue(by["service"][3].startswith("start it: ovkhost --listen "
                                                                "127.0.0.1:8080"), out.stdout)
                    self.assertEqual("enable --now" in by["service"][3], units is False)
        finally:
            if idle:
                idle.kill()
                idle.wait()
            shutil.rmtree(d, ignore_errors=True)

    def test_settings_holding_the_password_readable_by_others_is_a_warning(self):
        d = tempfile.mkdtemp(prefix="ovkctl-doctor-")
        try:
            path = write_settings(d, good_settings(d))
            found = {}
            for mode in (0o644, 0o640, 0o600):
                os.chmod(path, mode)
                out = self.doctor(d, "--listen", "127.0.0.1:%d" % free_port())
                found[mode] = [c for c in checks(out.stdout) if c[1] == "settings file"]
            for mode in (0o644, 0o640):
                self.assertEqual([c[0] for c in found[mode]], ["warn"], found[mode])
                self.assertIn("access-token password", found[mode][0][2])
                self.assertEqual(found[mode][0][3], "chmod 0600 " + path)
            self.assertEqual([c[0] for c in found[0o600]], ["ok"], found[0o600])
        finally:
            shutil.rmtree(d, ignore_errors=True)

    def hanging_doctor(self):
        """A directory whose settings name the engine that hangs after closing what it
        inherited, the doctor command for it, and where its helper writes its pid."""
        hanging = os.path.join(hostlib.ENGINES_DIR, "hangs_after_closing")
        if not os.path.exists(os.path.join(hanging, "tpx64.dll")):
            self.skipTest("the hanging engine is not built")
        d = tempfile.mkdtemp(prefix="ovkctl-doctor-")
        write_settings(d, dict(good_settings(d), FILELOCALE=hanging + "/"))
        cmd = [hostlib.OVKCTL, "--settings", os.path.join(d, "settings.json"),
               "--admin-socket", os.path.join(d, "admin.sock"), "doctor",
               "--plugin", hostlib.PLUGIN, "--listen", "127.0.0.1:%d" % free_port()]
        return d, cmd, os.path.join(d, "helper.pid")

    def assert_gone_soon(self, helper):
        """The library's helper process ends within 5 s."""
        deadline = time.monotonic() + 5
        while process_lives(helper) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertFalse(process_lives(helper), "the library's helper still runs")

    def test_a_library_that_hangs_after_closing_its_descriptors_is_cut_off(self):
        d, cmd, pid_file = self.hanging_doctor()
        try:
            out = subprocess.run(cmd, capture_output=True, text=True, timeout=60,
                                 env=dict(os.environ, OVK_TEST_HELPER_PID_FILE=pid_file))
            self.assertEqual(out.returncode, 1, out.stdout + out.stderr)
            library = [c for c in checks(out.stdout) if c[1] == "engine library"]
            self.assertEqual([c[0] for c in library], ["FAIL"], out.stdout)
            self.assertIn("did not finish within", library[0][2])
            # What the library started went with the loading process's group.
            with open(pid_file) as f:
                helper = int(f.read())
            self.assert_gone_soon(helper)
        finally:
            shutil.rmtree(d, ignore_errors=True)

    def test_an_interrupted_doctor_takes_the_hanging_probe_with_it(self):
        d, cmd, pid_file = self.hanging_doctor()
        try:
            for sig in (signal.SIGINT, signal.SIGTERM):
                with self.subTest(signal=sig.name):
                    if os.path.exists(pid_file):
                        os.unlink(pid_file)
                    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                            env=dict(os.environ, OVK_TEST_HELPER_PID_FILE=pid_file))
                    try:
                        # The probe is running once the library has written its helper's pid.
                        text = ""
                        deadline = time.monotonic() + 10
                        while not text.endswith("\n") and time.monotonic() < deadline:
                            time.sleep(0.02)
                            if os.path.exists(pid_file):
                                with open(pid_file) as f:
                                    text = f.read()
                        helper = int(text)
                        proc.send_signal(sig)
                        self.assertEqual(proc.wait(timeout=10), -sig)
                    finally:
                        if proc.poll() is None:
                            proc.kill()
                            proc.wait()
                    self.assert_gone_soon(helper)
        finally:
            shutil.rmtree(d, ignore_errors=True)

    def test_as_root_a_users_settings_file_is_never_advised_to_go_to_root(self):
        if os.geteuid() != 0:
            self.skipTest("needs root")
        d = tempfile.mkdtemp(prefix="ovkctl-doctor-")
        try:
            path = write_settings(d, good_settings(d))
            os.chown(d, 65534, 65534)
            os.chown(path, 65534, 65534)
            out = self.doctor(d, "--listen", "127.0.0.1:%d" % free_port())
            found = [c for c in checks(out.stdout) if c[1] == "settings file"]
            self.assertEqual([c[0] for c in found], ["FAIL"], out.stdout)
            self.assertIn("run ovkctl doctor as that user", found[0][3])
            self.assertNotIn("chown root", found[0][3])
        finally:
            shutil.rmtree(d, ignore_errors=True)

    def test_the_loopback_twin_held_by_another_user(self):
        if os.geteuid() != 0 or not shutil.which("setpriv"):
            self.skipTest("the other user's program needs root and setpriv to run as nobody")
        # Another user's socket on the twin before the host starts: listening (a page
        # server), or only bound (which keeps the host off it all the same); an IPv6 socket
        # on the IPv4-mapped twin takes 127.0.0.1's connections as its own.
        code = ("import socket, sys\n"
                "s = socket.socket(socket.AF_INET6)\n"
                "s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)\n"
                "s.bind((sys.argv[3], int(sys.argv[1])))\n"
                "if sys.argv[2] == 'listen':\n"
                "    s.listen()\n"
                "print('ready', flush=True)\n"
                "sys.stdin.read()\n")
        cases = [
            # (the other program's address, what it does, the host's address, verdict, text)
            ("::1", "listen", "127.0.0.1", "FAIL", "[::1]:%d is held by a program of uid 65534"),
            ("::1", "bind", "127.0.0.1", "warn",
             "the running host does not listen on [::1]:%d (Address already in use)"),
            ("::ffff:127.0.0.1", "listen", "[::1]", "FAIL", "is held by a program of uid 65534"),
        ]
        for address, mode, listen, verdict, text in cases:
            with self.subTest(address=address, mode=mode):
                while True:
                    port = free_port()
                    try:
                        with socket.socket(socket.AF_INET6) as probe:
                            probe.bind(("::1", port))
                        break
                    except OSError:
                        continue
                other = subprocess.Popen(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                          "/usr/bin/python3", "-c", code, str(port), mode, address],
                                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, cwd="/")
                try:
                    self.assertEqual(other.stdout.readline().strip(), "ready")
                    with Host(listen="%s:%d" % (listen, port)) as host:
                        out = self.doctor(host.dir)
                        # A twin taken before the host started is also one it does not hold.
                        found = [c for c in checks(out.stdout)
                                 if c[1] == "loopback addresses" and c[0] == verdict]
                        self.assertEqual(len(found), 1, out.stdout)
                        self.assertIn(text % port if "%d" in text else text, found[0][2])
                        self.assertIn("http://localhost:%d" % port, found[0][2])
                        self.assertTrue(found[0][3], "it says what to do")
                        if verdict == "FAIL":
                            self.assertIn("(nobody)", found[0][2])  # the user by name
                            self.assertEqual(out.returncode, 1, out.stdout)
                finally:
                    other.stdin.close()
                    other.wait(timeout=10)
                    other.stdout.close()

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
