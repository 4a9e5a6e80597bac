"""Helpers for the package tests: the built .debs, a throwaway dpkg root with a database
of its own, and the files in it."""

import glob
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "host"))
import hostlib  # noqa: E402

PACKAGES_DIR = os.environ.get("OVK_PACKAGES_DIR", "")


def debs():
    """The two built packages, by name."""
    found = {}
    for name in ("ovkplug", "ovkplug-sim"):
        paths = glob.glob(os.path.join(PACKAGES_DIR, name + "_*.deb"))
        if len(paths) != 1:
            raise AssertionError("expected one %s package in %s, found %s" % (name, PACKAGES_DIR, paths))
        found[name] = paths[0]
    return found


def run(*cmd, check=True):
    out = subprocess.run(list(cmd), capture_output=True, text=True, timeout=120)
    if check and out.returncode != 0:
        raise AssertionError("%s exited %d:\n%s%s" % (" ".join(cmd), out.returncode, out.stdout, out.stderr))
    return out


def multiarch():
    return run("dpkg-architecture", "-qDEB_HOST_MULTIARCH").stdout.strip()


# Stand-ins for the service manager's tools, first on the PATH of maintainer scripts run
# outside a root: they must never reach this machine's own manager.
NO_MANAGER = """#!/bin/sh
exit 0
"""


class Root:
    """A directory with a dpkg database of its own. The maintainer scripts run outside it,
    with DPKG_ROOT naming it (debhelper's scripts and deb-systemd-helper work on the root
    then) and a systemctl that does nothing; the packages' library dependencies are the
    running system's, which is where the installed programs find them too."""

    def __init__(self, path):
        self.path = path
        self.admin = os.path.join(path, "var", "lib", "dpkg")
        for sub in ("info", "updates", "triggers"):
            os.makedirs(os.path.join(self.admin, sub), exist_ok=True)
        open(os.path.join(self.admin, "status"), "a").close()
        self.tools = os.path.join(os.path.dirname(path), "no-manager")
        os.makedirs(self.tools, exist_ok=True)
        for tool in ("systemctl", "deb-systemd-invoke"):
            with open(os.path.join(self.tools, tool), "w") as f:
                f.write(NO_MANAGER)
            os.chmod(os.path.join(self.tools, tool), 0o755)

    def dpkg(self, *args):
        env = dict(os.environ, PATH=self.tools + ":" + os.environ.get("PATH", "/usr/bin:/bin"))
        out = subprocess.run(["dpkg", "--root=" + self.path, "--force-not-root", "--force-depends",
                              "--force-script-chrootless", *args],
                             capture_output=True, text=True, timeout=120, env=env)
        if out.returncode != 0:
            raise AssertionError("dpkg %s exited %d:\n%s%s" % (" ".join(args), out.returncode, out.stdout, out.stderr))
        return out

    def __call__(self, path):
        """A path of the installed system, inside the root."""
        return os.path.join(self.path, path.lstrip("/"))

    def entries(self):
        """Every file, link and directory below the root but dpkg's own database."""
        found = set()
        for top, dirs, files in os.walk(self.path):
            rel = os.path.relpath(top, self.path)
            if rel == "var/lib/dpkg" or rel.startswith("var/lib/dpkg/"):
                continue
            for name in dirs + files:
                path = os.path.normpath(os.path.join(rel, name))
                # var/lib/systemd: where deb-systemd-helper keeps its records, on a real
                # system systemd's own directory
                if path not in ("var", "var/lib", "var/lib/dpkg", "var/lib/systemd"):
                    found.add("/" + path)
        return found


def main():
    """unittest's main, with one closing summary line."""
    result = unittest.main(exit=False, verbosity=2).result
    failed = len(result.failures) + len(result.errors)
    passed = max(0, result.testsRun - failed - len(result.skipped))
    print("%d passed, %d failed, %d skipped" % (passed, failed, len(result.skipped)))
    sys.exit(0 if result.wasSuccessful() else 1)
