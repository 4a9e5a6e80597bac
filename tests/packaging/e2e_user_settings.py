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
        # A password of the user's own, never the built-in default everyone knows.
        password = made.pop("AccessTokenPassword")
        self.assertRegex(password, r"^[A-Za-z0-9_-]{32}$")
        self.assertEqual(made, dict(SYSTEM, InstallDir=self.state))
        self.assertNotIn(password, out.stdout + out.stderr)
        self.assertEqual(stat.S_IMODE(os.stat(self.user).st_mode), 0o600)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.dirname(self.user)).st_mode), 0o700)
        self.assertEqual([n for n in os.listdir(os.path.dirname(self.user))], ["settings.json"])
        # The token store's directory, which the sandboxed host may write but not create.
        self.assertEqual(stat.S_IMODE(os.stat(self.state).st_mode), 0o700)
        # Another user's first start draws another password.
        other = os.path.join(self.dir, "other", "settings.json")
        out = self.helper(self.system, other, self.state)
        self.assertEqual(out.returncode, 0, out.stderr)
        with open(other) as f:
            self.assertNotEqual(json.load(f)["AccessTokenPassword"], password)

    def test_a_password_the_administrator_set_is_kept(self):
        with open(self.system, "w") as f:
            json.dump(dict(SYSTEM, AccessTokenPassword="chosen by the admin"), f)
        out = self.helper()
        self.assertEqual(out.returncode, 0, out.stderr)
        with open(self.user) as f:
            self.assertEqual(json.load(f)["AccessTokenPassword"], "chosen by the admin")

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
                # The token store's directory is made all the same: the host needs it.
                self.assertTrue(os.path.isdir(self.state))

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
