"""ovkhost serves the user it runs as and the users allowed explicitly, nobody else: a
connection of another uid is closed before a byte is read, with one log line; --allow-user
and the settings' "AllowedUsers" admit more. Switching users needs root (CI runs as root);
as anyone else those tests are skipped."""

import os
import pwd
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hostlib  # noqa: E402
from hostlib import Host, curl  # noqa: E402

OTHER_UID = 65534


def describe(uid):
    try:
        return "uid %d (%s)" % (uid, pwd.getpwuid(uid).pw_name)
    except KeyError:
        return "uid %d" % uid


def curl_as(uid, url, *args):
    """curl run as uid (and its group); returns (HTTP status, curl exit code). Status 0:
    no answer at all."""
    out = subprocess.run(["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid, "--clear-groups",
                          "curl", "-sS", "--max-time", "10", "-o", "/dev/null", "-w", "%{http_code}",
                          *args, url],
                         capture_output=True, text=True, timeout=20, cwd="/")
    return int(out.stdout.strip() or 0), out.returncode


class OtherUsers(unittest.TestCase):
    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("switching to another uid needs root; run the suite as root to test it")
        if not shutil.which("setpriv"):
            self.skipTest("setpriv (util-linux) is not installed")

    def test_another_uid_is_refused_before_anything_is_read(self):
        with Host() as h:
            for path, args in [("/security/ovk/echo", ()), ("/security/ovk/echo", ("-d", "{}")),
                               ("/token", ("-d", "{}"))]:
                with self.subTest(path=path, args=args):
                    status, code = curl_as(OTHER_UID, h.base + path, *args)
                    self.assertEqual(status, 0)
                    self.assertIn(code, (52, 56))  # empty reply, or reset
            refused = h.wait_lines("connection refused", 3)
            self.assertEqual(len(refused), 3, h.output())
            for line in refused:
                self.assertRegex(line, r"^ovkhost: warning: 127\.0\.0\.1:\d+ connection refused: it belongs "
                                       r"to uid %d, which this host does not serve$" % OTHER_UID)
            self.assertEqual(h.records("ProcessRequest") + h.records("AuthenticateToken"), [])
            # Nothing was read, so no request was logged either.
            self.assertFalse([l for l in h.stdout_lines if '"GET ' in l or '"POST ' in l], h.output())
            # The host's own user is served as ever.
            status, _, _, _ = curl(h.base + "/security/ovk/echo")
            self.assertEqual(status, 200)

    def test_allowed_users_are_served(self):
        name = pwd.getpwuid(OTHER_UID).pw_name
        cases = [
            # (arguments, settings, served)
            (["--allow-user", str(OTHER_UID)], None, True),
            (["--allow-user", "root", "--allow-user", name], None, True),
            ([], {"AllowedUsers": [name]}, True),
            # The command line replaces the settings' list.
            (["--allow-user", "root"], {"AllowedUsers": [name]}, False),
        ]
        for args, settings, served in cases:
            with self.subTest(args=args, settings=settings):
                with Host(args=args, settings=settings) as h:
                    self.assertIn("ovkhost: allowed users: %s" % describe(os.geteuid()), "\n".join(h.stdout_lines))
                    if served:
                        self.assertTrue(h.wait_line(describe(OTHER_UID)), h.output())
                    status, _ = curl_as(OTHER_UID, h.base + "/security/ovk/echo")
                    self.assertEqual(status, 200 if served else 0)
                    self.assertEqual(len(h.records("ProcessRequest")), 1 if served else 0)


class OwnUser(unittest.TestCase):
    def test_own_user_is_served_and_listed(self):
        with Host() as h:
            self.assertIn("ovkhost: allowed users: " + describe(os.geteuid()), h.stdout_lines)
            status, _, _, _ = curl(h.base + "/security/ovk/echo")
            self.assertEqual(status, 200)
            self.assertFalse([l for l in h.stderr_lines if "connection refused" in l])


if __name__ == "__main__":
    hostlib.main()
