"""The packages' whole life on a system with its maintainer scripts run: install, enable,
upgrade to a second version, remove, purge. It runs in a copy-on-write view of this
machine (an overlay over / in a mount namespace of its own, entered with chroot), so
dpkg, deb-systemd-helper and systemctl work on a real system whose changes vanish with
the test. systemctl is wrapped to record what the scripts ask of the service manager;
inside a chroot it changes links but starts and stops nothing."""

import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

import pkglib

NAMESPACE_MARK = "OVK_LIFECYCLE_IN_NAMESPACE"
CALLS = "/var/log/ovk-systemctl-calls"
SYSTEM_LINK = "/etc/systemd/system/multi-user.target.wants/ovkhost.service"
USER_LINK = "/etc/systemd/user/sockets.target.wants/ovkhost.socket"
# What the overlay's upper layer may hold after a purge: dpkg's own records and logs,
# caches its triggers rebuild, and this test's own tools.
BOOKKEEPING = ("var/lib/dpkg", "var/log", "var/cache", "etc/ld.so.cache", "tmp", "run",
               "usr/bin/systemctl", "usr/bin/systemctl.real")

# A service manager that records: what changes links works on the files (--root), what
# would start, stop or reload something is written down and done by no one.
WRAPPER = """#!/bin/sh
echo "$*" >> %s
for arg; do
  case "$arg" in
    enable|disable|reenable|preset|is-enabled|mask|unmask) exec /usr/bin/systemctl.real --root=/ "$@" ;;
  esac
done
exit 0
""" % CALLS


class Lifecycle(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="ovkplug-lifecycle-")
        for sub in ("upper", "work", "merged"):
            os.mkdir(os.path.join(cls.dir, sub))
        cls.upper = os.path.join(cls.dir, "upper")
        cls.root = os.path.join(cls.dir, "merged")
        pkglib.run("mount", "-t", "overlay", "overlay", "-o",
                   "lowerdir=/,upperdir=%s,workdir=%s" % (cls.upper, os.path.join(cls.dir, "work")),
                   cls.root)
        pkglib.run("mount", "--rbind", "/dev", os.path.join(cls.root, "dev"))
        pkglib.run("mount", "-t", "proc", "proc", os.path.join(cls.root, "proc"))
        os.makedirs(cls.path("/run/systemd/system"), exist_ok=True)
        os.rename(cls.path("/usr/bin/systemctl"), cls.path("/usr/bin/systemctl.real"))
        with open(cls.path("/usr/bin/systemctl"), "w") as f:
            f.write(WRAPPER)
        os.chmod(cls.path("/usr/bin/systemctl"), 0o755)
        # A container's policy-rc.d forbids every start; the scripts' requests are what is
        # tested, so they go to the recording systemctl as on a machine without one.
        if os.path.lexists(cls.path("/usr/sbin/policy-rc.d")):
            os.unlink(cls.path("/usr/sbin/policy-rc.d"))
        debs = pkglib.debs()
        os.makedirs(cls.path("/tmp/debs"))
        cls.debs = {}
        for name, deb in debs.items():
            shutil.copy(deb, cls.path("/tmp/debs"))
            cls.debs[name] = "/tmp/debs/" + os.path.basename(deb)
        cls.second = {name: cls.second_version(deb) for name, deb in cls.debs.items()}
        cls.before = cls.dangling()

    def setUp(self):
        # This machine, or a test before, may have left the packages installed.
        self.chroot("dpkg", "--purge", "ovkplug-sim", "ovkplug")

    @classmethod
    def tearDownClass(cls):
        # The mounts go with the namespace when this process ends; the layers stay.
        subprocess.run(["umount", "-R", cls.root], capture_output=True)
        shutil.rmtree(cls.dir, ignore_errors=True)

    @classmethod
    def path(cls, path):
        return os.path.join(cls.root, path.lstrip("/"))

    @classmethod
    def chroot(cls, *cmd, env=None, check=True):
        full = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL": "C.UTF-8"}
        full.update(env or {})
        out = subprocess.run(["chroot", cls.root, *cmd], capture_output=True, text=True,
                             timeout=120, env=full)
        if check and out.returncode != 0:
            raise AssertionError("%s exited %d:\n%s%s" % (" ".join(cmd), out.returncode, out.stdout, out.stderr))
        return out

    @classmethod
    def second_version(cls, deb):
        """The same package as version <version>+1: an upgrade without a second build."""
        unpacked = cls.path("/tmp/debs/unpacked")
        shutil.rmtree(unpacked, ignore_errors=True)
        cls.chroot("dpkg-deb", "-R", deb, "/tmp/debs/unpacked")
        control = os.path.join(unpacked, "DEBIAN", "control")
        with open(control) as f:
            lines = f.read().splitlines()
        lines = [l + "+1" if l.startswith("Version: ") else l for l in lines]
        with open(control, "w") as f:
            f.write("\n".join(lines) + "\n")
        out = deb.replace(".deb", "+1.deb")
        cls.chroot("dpkg-deb", "--root-owner-group", "-b", "/tmp/debs/unpacked", out)
        return out

    def calls(self):
        """What the scripts asked systemctl since the last look."""
        path = self.path(CALLS)
        if not os.path.exists(path):
            return []
        with open(path) as f:
            lines = f.read().splitlines()
        os.unlink(path)
        return lines

    @staticmethod
    def asked(calls, verb, unit=None):
        """Whether a call of systemctl ran verb (on unit), whatever its options."""
        return any(verb in c.split() and (unit is None or unit in c.split()) for c in calls)

    def version(self, package):
        return self.chroot("dpkg-query", "-W", "-f=${Version}", package).stdout

    @classmethod
    def dangling(cls):
        found = set()
        for top in ("/etc/systemd", "/lib/systemd", "/usr/lib/systemd"):
            for base, dirs, files in os.walk(cls.path(top)):
                for name in dirs + files:
                    p = os.path.join(base, name)
                    if os.path.islink(p) and not os.path.exists(cls.path(os.readlink(p))
                                                                if os.readlink(p).startswith("/")
                                                                else p):
                        found.add(os.path.relpath(p, cls.root))
        return found

    def leftovers(self):
        """What the upper layer holds that the machine below has not: files a package or
        its scripts left, directories they made."""
        left = []
        for base, dirs, files in os.walk(self.upper):
            rel_base = os.path.relpath(base, self.upper)
            for name in dirs + files:
                rel = os.path.normpath(os.path.join(rel_base, name))
                if any(rel == b or rel.startswith(b + "/") for b in BOOKKEEPING):
                    continue
                p = os.path.join(base, name)
                mode = os.lstat(p).st_mode
                if stat.S_ISCHR(mode):
                    continue  # a whiteout: something below was removed, not added
                if stat.S_ISDIR(mode) and not os.path.islink(p) and os.path.isdir("/" + rel):
                    continue  # copied up on the way to a file
                left.append("/" + rel)
        return sorted(left)

    def test_install_enable_upgrade_remove_purge(self):
        self.calls()
        self.chroot("dpkg", "-i", self.debs["ovkplug"], self.debs["ovkplug-sim"])
        calls = self.calls()
        # The manager learns of the new units; a disabled service is not started.
        self.assertTrue(self.asked(calls, "daemon-reload"), calls)
        self.assertFalse(self.asked(calls, "start", "ovkhost.service"), calls)
        self.assertFalse(os.path.lexists(self.path(SYSTEM_LINK)))
        self.assertFalse(os.path.lexists(self.path(USER_LINK)))
        for path in ("/lib/systemd/system/ovkhost.service",
                     "/lib/systemd/system/ovkhost.service.d/simulated-engine.conf",
                     "/usr/lib/systemd/user/ovkhost.service.d/simulated-engine.conf",
                     "/usr/share/doc/ovkplug/operations.md", "/usr/share/doc/ovkplug/api.md",
                     "/usr/share/doc/ovkplug/page-authors.md", "/usr/share/man/man1/ovkhost.1.gz"):
            self.assertTrue(os.path.exists(self.path(path)), path)

        # The system-wide service's password: drawn at install, for root's eyes only.
        credential = self.path("/etc/credstore/ovk-access-token-password")
        st = os.stat(credential)
        self.assertEqual((stat.S_IMODE(st.st_mode), st.st_uid), (0o600, 0))
        self.assertEqual(stat.S_IMODE(os.stat(os.path.dirname(credential)).st_mode), 0o700)
        with open(credential) as f:
            password = f.read()
        self.assertRegex(password, r"^[A-Za-z0-9_-]{32}\n$")

        # The administrator enables the system service, a user the socket for all users.
        self.chroot("systemctl", "enable", "ovkhost.service")
        self.chroot("systemctl", "--global", "enable", "ovkhost.socket")
        self.assertTrue(os.path.islink(self.path(SYSTEM_LINK)))
        self.assertTrue(os.path.islink(self.path(USER_LINK)))
        self.calls()

        self.chroot("dpkg", "-i", self.second["ovkplug"], self.second["ovkplug-sim"])
        calls = self.calls()
        self.assertTrue(self.version("ovkplug").endswith("+1"))
        self.assertTrue(self.asked(calls, "daemon-reload"), calls)
        # The running service gets the new programs; the enablement survives the upgrade.
        self.assertTrue(self.asked(calls, "restart", "ovkhost.service"), calls)
        with open(credential) as f:
            self.assertEqual(f.read(), password, "an upgrade draws no new password")
        self.assertTrue(os.path.islink(self.path(SYSTEM_LINK)))
        self.assertTrue(os.path.islink(self.path(USER_LINK)))

        self.chroot("dpkg", "--remove", "ovkplug-sim", "ovkplug")
        calls = self.calls()
        self.assertTrue(self.asked(calls, "stop", "ovkhost.service"), calls)
        self.assertTrue(self.asked(calls, "daemon-reload"), calls)
        # Removal keeps the conffile (and the links, for a reinstall); purge takes both.
        self.assertTrue(os.path.exists(self.path("/etc/quorvan/ovk/settings.json")))
        self.chroot("dpkg", "--purge", "ovkplug-sim", "ovkplug")
        self.assertEqual(self.leftovers(), [])
        self.assertEqual(self.dangling() - self.before, set())

    def test_a_users_first_start_leaves_doctor_nothing_to_warn_about(self):
        self.chroot("dpkg", "-i", self.debs["ovkplug"], self.debs["ovkplug-sim"])
        # A user of the per-user service, as its first start sets them up: the settings
        # helper with the arguments the unit gives it (%E, %h of a user without a login).
        home = "/tmp/home-4242"
        os.makedirs(self.path(home + "/run"), mode=0o700)
        os.chown(self.path(home), 4242, 4242)
        os.chown(self.path(home + "/run"), 4242, 4242)
        with open(self.path("/usr/lib/systemd/user/ovkhost.service")) as f:
            pre = [l for l in f.read().splitlines() if l.startswith("ExecStartPre=+")][0]
        args = pre[len("ExecStartPre=+"):].replace("%E", home + "/.config").replace("%h", home).split()
        as_user = ["setpriv", "--reuid=4242", "--regid=4242", "--clear-groups"]
        env = {"HOME": home, "XDG_RUNTIME_DIR": home + "/run"}
        # Before it, doctor looks at the system-wide file, which names no password on purpose,
        # whether a user (whose copy gets one) or root (the system service's credential) asks.
        for who in (as_user, []):
            out = self.chroot(*who, "ovkctl", "doctor", "--json", env=env, check=False)
            findings = {f["check"]: f for f in json.loads(out.stdout)}
            self.assertIn("/etc/quorvan/ovk/settings.json", findings["settings file"]["finding"])
            self.assertEqual(findings["settings members"]["verdict"], "ok", out.stdout)
        self.chroot(*as_user, *args, env=env)
        with open(self.path(home + "/.config/quorvan/ovk/settings.json")) as f:
            self.assertIn("AccessTokenPassword", f.read())
        # Exit status 0 (nothing failed), though the service is not running.
        out = self.chroot(*as_user, "ovkctl", "doctor", "--json", env=env)
        findings = {f["check"]: f for f in json.loads(out.stdout)}
        self.assertIn(home + "/.config/quorvan/ovk/settings.json", findings["settings file"]["finding"])
        self.assertIn(home + "/.local/state/quorvan/keystead/", findings["token store"]["finding"])
        # Only the host this test does not start is missing.
        complaints = {check for check, f in findings.items() if f["verdict"] != "ok"}
        self.assertEqual(complaints, {"service"}, out.stdout)
        shutil.rmtree(self.path(home))
        self.chroot("dpkg", "--purge", "ovkplug-sim", "ovkplug")

    def test_without_the_simulated_engine_the_units_know_nothing_of_it(self):
        self.chroot("dpkg", "-i", self.debs["ovkplug"])
        for unit in ("/lib/systemd/system/ovkhost.service", "/usr/lib/systemd/user/ovkhost.service"):
            with open(self.path(unit)) as f:
                self.assertNotIn("tpxsim", f.read().lower(), unit)
            self.assertFalse(os.path.exists(self.path(unit + ".d")), unit)
        self.chroot("dpkg", "--purge", "ovkplug")
        self.assertEqual(self.leftovers(), [])


if __name__ == "__main__":
    if os.geteuid() != 0:
        print("skipped: the copy-on-write root needs root (mount, chroot)")
        sys.exit(77)
    if not os.environ.get(NAMESPACE_MARK):
        # A mount namespace of its own: the overlay is seen by this test alone, and goes
        # away with it whatever happens.
        os.environ[NAMESPACE_MARK] = "1"
        os.execvp("unshare", ["unshare", "--mount", "--propagation", "private", sys.executable,
                              os.path.abspath(__file__)])
    pkglib.main()
