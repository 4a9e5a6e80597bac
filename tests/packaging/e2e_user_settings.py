"""ovkhost-user-settings, which gives a user of the per-user service a settings file of
their own at its first start."""

import json
import os
import shutil
import stat
import subprocess
import tempfile
import unittest

import pkglib

HELPER = os.environ.get("OVKHOST_USER_SETTINGS", "")
SYSTEM = {"FILELOCALE": "/usr/lib/engine/", "OvkPluginLogLevel": 0,
          "InstallDir": "/var/lib/quorvan/keystead/", "AllowedOrigins": ["https://bank.example"]}


class UserSettings(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="ovk-user-settings-")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        self.system = os.path.join(self.dir, "etc", "settings.json")
        os.makedirs(os.path.dirname(self.system))
        self.user = os.path.join(self.dir, "home", ".config", "quorvan", "ovk", "settings.json")
        self.state = os.path.join(self.dir, "home", ".local", "state", "quorvan", "keystead") + "/"

    def helper(self, *args):
        return subprocess.run([HELPER, *args] if args else [HELPER, self.system, self.user, self.state],
                              capture_output=True, text=True, timeout=30)

    def test_first_start_copies_the_system_settings_with_the_users_token_store(self):
        with open(self.system, "w") as f:
            f.write("// the administrator's comment\n" + json.dumps(SYSTEM))
        out = self.helper()
        self.assertEqual(out.returncode, 0, out.stderr)
        with open(self.user) as f:
            made = json.load(f)
        self.assertEqual(made, dict(SYSTEM, InstallDir=self.state))
        self.assertEqual(stat.S_IMODE(os.stat(self.user).st_mode), 0o600)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.dirname(self.user)).st_mode), 0o700)
        self.assertEqual([n for n in os.listdir(os.path.dirname(self.user))], ["settings.json"])

    def test_the_users_own_file_is_never_touched(self):
        os.makedirs(os.path.dirname(self.user))
        for mine in ('{"InstallDir": "/elsewhere/"}', "not even JSON"):
            with self.subTest(mine=mine):
                with open(self.user, "w") as f:
                    f.write(mine)
                # No system file at all: a user with a file of their own does not need one.
                out = self.helper()
                self.assertEqual((out.returncode, out.stdout, out.stderr), (0, "", ""))
                with open(self.user) as f:
                    self.assertEqual(f.read(), mine)

    def test_a_system_file_that_cannot_serve_fails_naming_why(self):
        cases = [
            (None, "cannot read " + self.system + ": No such file or directory"),
            ("{ broken", self.system + " is not valid JSON"),
            ('["a", "b"]', self.system + " does not hold a JSON object"),
        ]
        for text, message in cases:
            with self.subTest(text=text):
                if os.path.exists(self.system):
                    os.unlink(self.system)
                if text is not None:
                    with open(self.system, "w") as f:
                        f.write(text)
                out = self.helper()
                self.assertEqual(out.returncode, 1)
                self.assertIn("ovkhost-user-settings: " + message, out.stderr)
                self.assertFalse(os.path.exists(self.user))

    def test_usage(self):
        for args in (("only-one",), (self.system, self.user, "")):
            with self.subTest(args=args):
                out = self.helper(*args)
                self.assertEqual(out.returncode, 2)
                self.assertIn("usage: ovkhost-user-settings SYSTEM-SETTINGS USER-SETTINGS INSTALL-DIR",
                              out.stderr)


if __name__ == "__main__":
    if not HELPER or not os.path.exists(HELPER):
        raise SystemExit("OVKHOST_USER_SETTINGS names no built ovkhost-user-settings")
    pkglib.main()
