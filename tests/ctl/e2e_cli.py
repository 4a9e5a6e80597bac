"""ovkctl's command line: help for every command, usage errors and an absent host give
the exit codes scripts rely on."""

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


if __name__ == "__main__":
    hostlib.main()
