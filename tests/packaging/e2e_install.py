"""The built packages in a throwaway root: the files where Debian puts them, the
settings file as a conffile, ovkctl with its manual page, the installed ovkhost run from
there with the installed plug-in, settings and simulated engine; removal leaves only the
conffile, purge nothing."""

import gzip
import json
import os
import shutil
import tempfile
import unittest

import pkglib
import hostlib
from hostlib import Host, curl
from e2e_service import Activated

MA = pkglib.multiarch()
SETTINGS = "/etc/quorvan/ovk/settings.json"
# The system-wide service's access-token password, drawn at install.
CREDENTIAL = "/etc/credstore/ovk-access-token-password"

# Where each package puts what it holds.
EXPECTED = {
    "ovkplug": [
        "/usr/bin/ovkhost",
        "/usr/bin/ovkctl",
        "/usr/lib/%s/quorvan/ovk/libovkplug.so" % MA,
        "/usr/libexec/ovkhost/ovkhost-user-settings",
        SETTINGS,
        "/lib/systemd/system/ovkhost.service",
        "/usr/lib/systemd/user/ovkhost.service",
        "/usr/lib/systemd/user/ovkhost.socket",
        "/usr/share/man/man1/ovkhost.1.gz",
        "/usr/share/man/man1/ovkctl.1.gz",
        "/usr/share/doc/ovkplug/copyright",
        "/usr/share/doc/ovkplug/changelog.gz",
        # the guides doctor and the units point to, uncompressed for their links
        "/usr/share/doc/ovkplug/operations.md",
        "/usr/share/doc/ovkplug/api.md",
        "/usr/share/doc/ovkplug/page-authors.md",
    ],
    "ovkplug-sim": [
        "/usr/lib/%s/quorvan/engine/tpx64.dll" % MA,
        "/usr/lib/%s/quorvan/engine/otpTpx64.dll" % MA,
        "/usr/lib/%s/quorvan/engine/otpcore.zorp" % MA,
        "/usr/lib/%s/quorvan/engine/nfclink.zorp" % MA,
        "/usr/share/quorvan/ovk/web/index.html",
        "/usr/share/quorvan/ovk/web/ovk.js",
        "/lib/systemd/system/ovkhost.service.d/simulated-engine.conf",
        "/usr/lib/systemd/user/ovkhost.service.d/simulated-engine.conf",
        "/usr/share/doc/ovkplug-sim/copyright",
        "/usr/share/doc/ovkplug-sim/changelog.gz",
    ],
}


class Packages(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="ovkplug-root-")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        self.root = pkglib.Root(os.path.join(self.dir, "root"))
        self.debs = pkglib.debs()

    def install(self):
        self.root.dpkg("-i", self.debs["ovkplug"], self.debs["ovkplug-sim"])

    def test_files_where_debian_puts_them(self):
        self.install()
        for package, paths in EXPECTED.items():
            listed = set(pkglib.run("dpkg", "--root=" + self.root.path, "-L", package).stdout.split("\n"))
            for path in paths:
                with self.subTest(package=package, path=path):
                    self.assertIn(path, listed)
                    self.assertTrue(os.path.lexists(self.root(path)))
        conffiles = pkglib.run("dpkg-query", "--admindir=" + self.root.admin, "-W",
                               "-f=${Conffiles}", "ovkplug").stdout.split()
        self.assertIn(SETTINGS, conffiles)
        # The installed ovkctl runs, and its manual page is the one for it.
        out = pkglib.run(self.root("/usr/bin/ovkctl"), "--help")
        for command in ("status", "metrics", "events", "reload", "origins", "tokens", "doctor"):
            self.assertIn(command, out.stdout)
        with gzip.open(self.root("/usr/share/man/man1/ovkctl.1.gz"), "rt") as page:
            self.assertTrue(page.readline().startswith(".TH OVKCTL 1 "))
        # The engine is never needed by the service package, nor the other way round.
        for package in EXPECTED:
            depends = pkglib.run("dpkg-query", "--admindir=" + self.root.admin, "-W",
                                 "-f=${Depends}", package).stdout
            self.assertNotRegex(depends, r"\bovkplug")

    def test_installed_host_serves_health_and_a_data_request(self):
        self.install()
        with open(self.root(SETTINGS)) as f:
            installed = json.load(f)
        # The installed settings, with the paths of the installed system moved into the
        # root and the tokens into a directory of the test's (outside the root, which
        # removal must leave clean).
        self.assertEqual(installed["FILELOCALE"], "/usr/lib/%s/quorvan/engine/" % MA)
        installed["FILELOCALE"] = self.root(installed["FILELOCALE"])
        installed["InstallDir"] = os.path.join(self.dir, "keystead") + "/"
        with open(self.root(SETTINGS), "w") as f:
            json.dump(installed, f)
        hostlib.OVKHOST = self.root("/usr/bin/ovkhost")
        with Host(plugin=self.root("/usr/lib/%s/quorvan/ovk/libovkplug.so" % MA),
                  args=["--web", self.root("/usr/share/quorvan/ovk/web")],
                  env={"OVK_SETTINGS": self.root(SETTINGS),
                       "TPXSIM_STATE_DIR": os.path.join(self.dir, "tpxsim")}) as host:
            status, _, body, _ = curl(host.base + "/security/ovk/health")
            self.assertEqual((status, body), (200, b'{"alive":"true","success":"true"}'), host.output())
            status, _, body, _ = curl(host.base + "/security/ovk/tpxdata?API=11", "-X", "POST", "-d", "{}")
            self.assertEqual(status, 200, host.output())
            answer = json.loads(body)
            self.assertEqual((answer["pluginRetCode"], answer["fnRetCode"]), ("0", "0"))
            status, _, body, _ = curl(host.base + "/")
            self.assertEqual(status, 200)
            self.assertIn(b"<html", body.lower())
            self.assertEqual(host.stop(), 0, host.output())

        # Started by the first connection, as the user socket unit starts it.
        with Activated(args=["--idle-exit", "1"], plugin=self.root("/usr/lib/%s/quorvan/ovk/libovkplug.so" % MA),
                       environment={"OVK_SETTINGS": self.root(SETTINGS),
                                    "TPXSIM_STATE_DIR": os.path.join(self.dir, "tpxsim")}) as activated:
            status, _, body, _ = curl("http://127.0.0.1:%d/security/ovk/health" % activated.port)
            self.assertEqual((status, body), (200, b'{"alive":"true","success":"true"}'), activated.output())
            self.assertEqual(activated.notify.next().get("READY"), "1")
            self.assertEqual(activated.wait_exit(), 0, activated.output())

        # Removal keeps the settings, edited as they are, and the record of which links an
        # enable of the service makes, for the purge; purge takes both.
        self.root.dpkg("--remove", "ovkplug", "ovkplug-sim")
        state = "/var/lib/systemd/deb-systemd-helper-enabled"
        self.assertEqual(self.root.entries(), {"/etc", "/etc/quorvan", "/etc/quorvan/ovk", SETTINGS,
                                               "/etc/credstore", CREDENTIAL,
                                               state, state + "/ovkhost.service.dsh-also"})
        with open(self.root(SETTINGS)) as f:
            self.assertEqual(json.load(f), installed)
        self.root.dpkg("--purge", "ovkplug", "ovkplug-sim")
        self.assertEqual(self.root.entries(), set())

    def test_reload_of_the_units_fails_when_the_host_keeps_its_settings(self):
        # Each unit's ExecReload= as the manager runs it, against the installed host: it
        # must wait for the host's verdict, so that "systemctl reload" reports a rejection.
        self.install()
        runtime = os.path.join(self.dir, "run")
        os.makedirs(os.path.join(runtime, "ovkhost"), mode=0o700)
        settings = os.path.join(self.dir, "settings.json")
        with open(settings, "w") as f:
            json.dump({"AllowedOrigins": []}, f)
        hostlib.OVKHOST = self.root("/usr/bin/ovkhost")
        with Host(plugin=self.root("/usr/lib/%s/quorvan/ovk/libovkplug.so" % MA),
                  args=["--admin-socket", os.path.join(runtime, "ovkhost", "admin.sock")],
                  env={"OVK_SETTINGS": settings}) as host:
            for unit in ("/lib/systemd/system/ovkhost.service", "/usr/lib/systemd/user/ovkhost.service"):
                with open(self.root(unit)) as f:
                    line = [l for l in f.read().splitlines() if l.startswith("ExecReload=")][0]
                argv = line[len("ExecReload="):].replace("%t", runtime).split()
                argv[0] = self.root(argv[0])
                for content, expected in (('{"AllowedOrigins": ["https://bank.example"]}', 0),
                                          ("{ not json", 1)):
                    with self.subTest(unit=unit, content=content):
                        with open(settings, "w") as f:
                            f.write(content)
                        out = pkglib.run(*argv, check=False)
                        self.assertEqual(out.returncode, expected, out.stdout + out.stderr + host.output())
                        if expected:
                            self.assertIn("ovkctl: error: the host kept its lists", out.stderr)
            self.assertEqual(host.stop(), 0, host.output())

    def test_unedited_purge_leaves_nothing(self):
        self.install()
        self.root.dpkg("--purge", "ovkplug-sim", "ovkplug")
        self.assertEqual(self.root.entries(), set())


if __name__ == "__main__":
    pkglib.main()
