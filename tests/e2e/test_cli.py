"""The command line as a user meets it: help, version, errors, start-up order."""

import os
import pwd
import re
import shutil
import tempfile
import unittest

from support import Home, free_port, run_quoll

DATE = r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d"


def expected_usage(user, key):
    def q(text):
        return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'

    flags = [
        ("  -c, --config string", "configuration file (default \"config.toml\")"),
        ("  -d, --debug", "run on debug mode"),
        ("  -h, --help", "help for quoll"),
        ("      --host string", "ip address for local http proxy server listen to (default \"127.0.0.1\")"),
        ("  -p, --port uint16", "port for local http proxy server listen to (default 8080)"),
        ("  -H, --ssh-host string", "ssh host (default \"127.0.0.1\")"),
        ("  -K, --ssh-key-file string", "ssh private key file (default " + q(key) + ")"),
        ("  -P, --ssh-port uint16", "ssh port (default 22)"),
        ("  -U, --ssh-user string", "ssh user (default " + q(user) + ")"),
        ("  -v, --version", "version for quoll"),
    ]
    lines = "".join(f"{name.ljust(30)}{usage}\n" for name, usage in flags)
    return (
        "Usage:\n  quoll [flags]\n\nExamples:\n"
        "  1: Generating a new key:\n"
        "  ssh-keygen -t ed25519 -C 'you@example.com' -f .ssh\n"
        "  2: Start the proxy server:\n"
        "  quoll -d -H <remote-host> -P <remote-port> -U <remote-user> -K $PWD/.ssh -p <local-port>\n"
        "\n\nFlags:\n" + lines
    )


class CommandLine(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="quoll-cli-")
        self.user = pwd.getpwuid(os.geteuid()).pw_name
        self.key = os.path.join(self.home, ".ssh", "id_ed25519")

    def tearDown(self):
        shutil.rmtree(self.home, ignore_errors=True)

    def test_help_is_exact_and_runs_nothing(self):
        want = "launch a HTTP proxy server over SSH.\n\n" + expected_usage(self.user, self.key)
        for args in (["--help"], ["-h", "-d"], ["--version", "--help"], ["-dh"]):
            with self.subTest(args=args):
                r = run_quoll(args, self.home)
                self.assertEqual(r.returncode, 0)
                self.assertEqual(r.stdout.decode(), want)
                self.assertEqual(r.stderr, b"")

    def test_help_defaults_follow_the_home_directory(self):
        home = os.path.join(self.home, 'odd "dir"')
        os.mkdir(home)
        r = run_quoll(["--help"], home)
        self.assertIn('(default "' + home.replace('"', '\\"') + '/.ssh/id_ed25519")', r.stdout.decode())

    def test_version(self):
        r = run_quoll(["--version"], self.home)
        self.assertEqual(r.returncode, 0)
        self.assertRegex(r.stdout.decode(), r"^quoll version [0-9a-f]{7}\([A-Z][a-z]{2}, \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d [+-]\d{4}\)\n$")
        self.assertEqual(r.stderr, b"")

    def test_errors(self):
        cases = [
            (["--port"], "flag needs an argument: --port"),
            (["-p"], "flag needs an argument: 'p' in -p"),
            (["-x"], "unknown shorthand flag: 'x' in -x"),
            (["-dx"], "unknown shorthand flag: 'x' in -dx"),
            (["--nope=1"], "unknown flag: --nope"),
            (["-p", "08080"], 'invalid argument "08080" for "-p, --port" flag: parsing "08080": invalid syntax'),
            (["-p", "65536"], 'invalid argument "65536" for "-p, --port" flag: parsing "65536": value out of range'),
            (["--debug=maybe"], 'invalid argument "maybe" for "-d, --debug" flag: parsing "maybe": invalid syntax'),
            (["---x"], "bad flag syntax: ---x"),
            (["--=x"], "bad flag syntax: --=x"),
        ]
        usage = expected_usage(self.user, self.key)
        for args, message in cases:
            with self.subTest(args=args):
                r = run_quoll(["-d"] + args, self.home)
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.stdout, b"")
                err = r.stderr.decode()
                prefix = "Error: " + message + "\n" + usage + "\n"
                self.assertTrue(err.startswith(prefix), err)
                self.assertRegex(err[len(prefix):], "^" + DATE + " " + re.escape(message) + "\n$")

    def test_home_directory_is_required_even_for_help(self):
        r = run_quoll(["--help"], "", cwd=self.home)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stdout, b"")
        self.assertRegex(r.stderr.decode(), "^" + DATE + " .+\n$")


class StartUp(unittest.TestCase):
    """Start-ups that end at the SSH connection: nothing listens on its port."""

    def setUp(self):
        self.home = Home()
        self.dead_port = str(free_port())

    def tearDown(self):
        self.home.cleanup()

    def start(self, *args, cwd=None):
        return run_quoll(["-P", self.dead_port, *args], self.home.path, cwd=cwd)

    def lines(self, r):
        return r.stderr.decode().splitlines()

    def test_debug_start_order_and_fatal_exit(self):
        r = self.start("-d", "extra", "words")
        self.assertEqual(r.returncode, 1)
        got = [re.sub("^" + DATE + " ", "", l) for l in self.lines(r)]
        self.assertEqual(got[0], "DEBUG run on debug mode")
        self.assertEqual(got[1], "DEBUG load key from file=" + self.home.key)
        self.assertEqual(got[2], f"DEBUG dial to ssh server address=127.0.0.1:{self.dead_port} user={pwd.getpwuid(os.geteuid()).pw_name}")
        self.assertRegex(got[3], "connect")
        self.assertEqual(len(got), 4)

    def test_without_debug_only_the_fatal_line(self):
        r = self.start()
        self.assertEqual(r.returncode, 1)
        self.assertEqual(len(self.lines(r)), 1)

    def test_bool_flag_takes_no_separate_value(self):
        self.assertIn("DEBUG run on debug mode", self.start("--debug", "false").stderr.decode())
        self.assertNotIn("DEBUG", self.start("--debug=false").stderr.decode())

    def test_missing_key_file(self):
        r = self.start("-d", "-K", os.path.join(self.home.path, "absent"))
        self.assertEqual(r.returncode, 1)
        self.assertRegex(self.lines(r)[-1], "absent.*No such file or directory")

    def test_config_file_is_logged_when_loaded(self):
        with open(os.path.join(self.home.path, "config.toml"), "w") as f:
            f.write('port = 1\n[ssh]\nhost = "nowhere"\n')
        got = self.lines(self.start("-d"))
        self.assertRegex(got[1], "^" + DATE + " DEBUG using file=config.toml$")
        # The file changes nothing: the SSH address is still the flags'.
        self.assertIn(f"address=127.0.0.1:{self.dead_port}", got[3])

    def test_config_failures_are_silent(self):
        cases = {"config.toml": "this is = not toml [", "settings.YAML": "a: 1\n", "settings.ini": "[a]\nb=1\n"}
        for name, content in cases.items():
            with self.subTest(name=name):
                path = os.path.join(self.home.path, name)
                with open(path, "w") as f:
                    f.write(content)
                got = self.lines(self.start("-d", "-c", name))
                os.remove(path)
                self.assertFalse(any("using" in l for l in got), got)
                self.assertIn("DEBUG load key from", got[1])

    def test_empty_config_flag_searches_the_home_directory(self):
        with open(os.path.join(self.home.path, ".quoll"), "w") as f:
            f.write('a = "b"\n')
        got = self.lines(self.start("-d", "-c", ""))
        self.assertRegex(got[1], "DEBUG using file=" + re.escape(os.path.join(self.home.path, ".quoll")) + "$")


if __name__ == "__main__":
    unittest.main()
