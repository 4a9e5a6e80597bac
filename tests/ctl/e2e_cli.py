"""ovkctl's command line: help for every command, usage errors and an absent host give
the exit codes scripts rely on; both programs tell their version."""

import json
import os
import subprocess
import tempfile
import unittest

import hostlib

COMMANDS = [[], ["status"], ["metrics"], ["events"], ["reload"], ["origins"],
            ["origins", "list"], ["origins", "allow"], ["origins", "revoke"], ["tokens"],
            ["tokens", "list"], ["tokens", "remove"], ["doctor"]]


class CommandLine(unittest.TestCase):
    def test_every_command_has_help(self):
        for command in COMMANDS:
            with self.subTest(command=command):
                out = hostlib.ovkctl(None, *command, "--help")
                self.assertEqual(out.returncode, 0, out.stderr)
                self.assertIn("Usage:", out.stdout)

    def test_usage_errors_exit_2(self):
        for args in [[], ["no-such-command"], ["status", "--no-such-option"]]:
            with self.subTest(args=args):
                out = hostlib.ovkctl(None, *args)
                self.assertEqual(out.returncode, 2, out.stdout + out.stderr)
                self.assertTrue(out.stderr.strip(), "a usage error says what is wrong")

    def test_both_programs_tell_the_projects_version(self):
        for program in [hostlib.OVKHOST, hostlib.OVKCTL]:
            with self.subTest(program=os.path.basename(program)):
                out = subprocess.run([program, "--version"], capture_output=True, text=True,
                                     timeout=30)
                self.assertEqual(out.returncode, 0, out.stderr)
                self.assertEqual(out.stdout, "%s %s\n" % (os.path.basename(program),
                                                          os.environ["OVK_VERSION"]))
        with hostlib.Host() as host:
            status = json.loads(hostlib.ovkctl(host, "status", "--json").stdout)
            self.assertEqual(status["host"]["version"], os.environ["OVK_VERSION"])


class SettingsFileFound(unittest.TestCase):
    """Without --settings or OVK_SETTINGS, ovkctl works on the file the running host reads,
    else on the user's own copy."""

    def run_list(self, admin_socket, config_home):
        env = {k: v for k, v in os.environ.items() if k != "OVK_SETTINGS"}
        env["XDG_CONFIG_HOME"] = config_home
        return hostlib.subprocess.run(
            [hostlib.OVKCTL, "--admin-socket", admin_socket, "origins", "list"],
            capture_output=True, text=True, env=env, timeout=30)

    def test_the_hosts_file_then_the_users_copy(self):
        config_home = tempfile.mkdtemp(prefix="ovkctl-config-")
        users = os.path.join(config_home, "quorvan", "ovk")
        os.makedirs(users)
        with open(os.path.join(users, "settings.json"), "w") as f:
            json.dump({"AllowedOrigins": ["https://users-copy.example"]}, f)
        with hostlib.Host(settings={"AllowedOrigins": ["https://hosts-file.example"]}) as host:
            out = self.run_list(host.admin_socket, config_home)
            self.assertEqual(out.returncode, 0, out.stderr)
            self.assertIn("https://hosts-file.example", out.stdout)
            self.assertNotIn("users-copy", out.stdout)
            admin_socket = host.admin_socket
        out = self.run_list(admin_socket, config_home)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertIn("https://users-copy.example", out.stdout)


if __name__ == "__main__":
    hostlib.main()
