"""The installed systemd units: systemd-analyze verify passes for each, and the
exposure systemd-analyze security gives the system-wide service is 2.0 or lower."""

import os
import re
import shlex
import shutil
import subprocess
import tempfile
import unittest

import pkglib

UNITS = ["system/ovkhost.service", "user/ovkhost.service", "user/ovkhost.socket"]
# Where the packages put each kind: debhelper finds system units under /lib.
UNIT_DIRS = {"system": "lib/systemd/system", "user": "usr/lib/systemd/user"}
SYSTEM_EXPOSURE_LIMIT = 2.0
EXPOSURE_RE = re.compile(r"Overall exposure level for \S+: (\d+\.\d+)")


class Units(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for tool in ("systemd-analyze", "man"):
            if not shutil.which(tool):
                raise AssertionError("%s is missing (scripts/packages.txt installs it)" % tool)
        cls.dir = tempfile.mkdtemp(prefix="ovkplug-units-")
        cls.root = os.path.join(cls.dir, "root")
        debs = pkglib.debs()
        for deb in debs.values():
            pkglib.run("dpkg-deb", "-x", deb, cls.root)
        # verify checks that every program a unit runs exists, at the path it names: the
        # checked copies name the programs unpacked in the root instead.
        cls.units = os.path.join(cls.dir, "units")
        for unit in UNITS:
            kind, name = unit.split("/")
            with open(os.path.join(cls.root, UNIT_DIRS[kind], name)) as f:
                text = f.read()
            text = re.sub(r"(?<=[=+ ])(/usr/\S+)", cls.into_root, text)
            os.makedirs(os.path.join(cls.units, os.path.dirname(unit)), exist_ok=True)
            with open(os.path.join(cls.units, unit), "w") as f:
                f.write(text)
        cls.env = dict(os.environ)
        # Documentation=man:ovkhost(1) is looked up too; a user manager needs a runtime dir.
        cls.env["MANPATH"] = os.path.join(cls.root, "usr/share/man")
        cls.env["XDG_RUNTIME_DIR"] = os.path.join(cls.dir, "run")
        os.makedirs(cls.env["XDG_RUNTIME_DIR"], mode=0o700)

    @classmethod
    def into_root(cls, m):
        unpacked = os.path.join(cls.root, m.group(1).lstrip("/"))
        return unpacked if os.path.exists(unpacked) else m.group(1)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def analyze(self, *args):
        return subprocess.run(["systemd-analyze", *args], capture_output=True, text=True,
                              timeout=120, env=self.env)

    def test_programs_of_the_units_are_in_the_packages(self):
        for unit in UNITS:
            with open(os.path.join(self.units, unit)) as f:
                for line in f:
                    if re.match(r"Exec\w+=", line) and "/usr/" in line.split()[0]:
                        with self.subTest(unit=unit, line=line.strip()):
                            self.assertIn(self.root, line.split()[0])

    def test_verify(self):
        for unit in UNITS:
            with self.subTest(unit=unit):
                mode = "--user" if unit.startswith("user/") else "--system"
                out = self.analyze("verify", mode, os.path.join(self.units, unit))
                self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
                self.assertEqual(out.stderr.strip(), "")

    def test_the_simulated_engines_state_of_the_first_release_moves_to_the_state_home(self):
        # The user drop-in's preparations as a user manager runs them, in a home of the
        # test's: a key under ~/.config (StateDirectory= before systemd 254) moves to
        # ~/.local/state once, and is never overwritten afterwards.
        with open(os.path.join(self.root, "usr/lib/systemd/user/ovkhost.service.d/simulated-engine.conf")) as f:
            lines = [l[len("ExecStartPre=+"):] for l in f.read().splitlines() if l.startswith("ExecStartPre=+")]
        home = os.path.join(self.dir, "home")
        old = os.path.join(home, ".config/quorvan/tpxsim")
        new = os.path.join(home, ".local/state/quorvan/tpxsim")
        os.makedirs(old)
        os.makedirs(os.path.dirname(new))  # made by the settings helper before these run
        with open(os.path.join(old, "token.key"), "w") as f:
            f.write("first release's key")

        def prepare():
            for line in lines:
                argv = shlex.split(line.replace("%h", home).replace("%E", home + "/.config"))
                subprocess.run(argv, check=True, timeout=30)

        prepare()
        with open(os.path.join(new, "token.key")) as f:
            self.assertEqual(f.read(), "first release's key")
        self.assertFalse(os.path.exists(old))
        os.makedirs(old)
        prepare()
        self.assertEqual(os.listdir(new), ["token.key"])
        self.assertTrue(os.path.isdir(old))

    def test_exposure(self):
        figures = {}
        for unit in ("system/ovkhost.service", "user/ovkhost.service"):
            mode = "--user" if unit.startswith("user/") else "--system"
            out = self.analyze("security", mode, "--offline=true", os.path.join(self.units, unit))
            m = EXPOSURE_RE.search(out.stdout)
            self.assertIsNotNone(m, out.stdout + out.stderr)
            figures[unit] = float(m.group(1))
        print("exposure: " + ", ".join("%s %.1f" % item for item in sorted(figures.items())))
        self.assertLessEqual(figures["system/ovkhost.service"], SYSTEM_EXPOSURE_LIMIT)


if __name__ == "__main__":
    pkglib.main()
