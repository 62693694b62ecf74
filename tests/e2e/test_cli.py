"""The command line as a user meets it: help, version, errors, start-up order."""

import os
import re
import shutil
import socket
import tempfile
import time
import unittest

from support import (WINDOWS, Home, Quoll, Sshd, account, default_key, expected_usage, free_port, home_path, linux_only,
                     run_quoll, second_bind, system_message, wait_listening)

DATE = r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d"


class CommandLine(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="quoll-cli-")
        self.user = account(self.home)
        self.key = default_key(self.home)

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

    @linux_only("the home is $HOME; the Windows help follows %USERPROFILE% in tests/windows")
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

    @linux_only("the home is $HOME; an empty %USERPROFILE% is tested in tests/windows")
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
        self.assertEqual(got[1], "DEBUG load key from file=" + default_key(self.home.path))
        self.assertEqual(got[2], f"DEBUG dial to ssh server address=127.0.0.1:{self.dead_port} user={account(self.home.path)}")
        self.assertRegex(got[3], "connect")
        self.assertEqual(len(got), 4)

    def test_without_debug_only_the_fatal_line(self):
        r = self.start()
        self.assertEqual(r.returncode, 1)
        self.assertEqual(len(self.lines(r)), 1)

    def test_bool_flag_takes_no_separate_value(self):
        self.assertIn("DEBUG run on debug mode", self.start("--debug", "false").stderr.decode())
        self.assertNotIn("DEBUG", self.start("--debug=false").stderr.decode())

    def test_system_errors_read_in_the_systems_words(self):
        absent = os.path.join(self.home.path, "absent")
        # Too long a label for DNS: the lookup fails without asking a server.
        unknown = "a" * 64 + ".invalid"
        # (name, arguments, the fatal line's text)
        cases = [
            ("missing key file", ["-K", absent],
             f"open {absent}: " + system_message(2, "No such file or directory")),
            ("refused SSH connection", [],
             f"dial tcp 127.0.0.1:{self.dead_port}: connect: " + system_message(10061, "Connection refused")),
            ("unknown SSH host", ["-H", unknown],
             f"dial tcp: lookup {unknown}: " + system_message(11001, "Host not found (authoritative)")),
        ]
        for name, args, text in cases:
            with self.subTest(name):
                r = self.start("-d", *args)
                self.assertEqual(r.returncode, 1)
                self.assertRegex(self.lines(r)[-1], "^" + DATE + " " + re.escape(text) + "$")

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
        self.assertRegex(got[1], "DEBUG using file=" + re.escape(home_path(self.home.path, ".quoll")) + "$")


class Listening(unittest.TestCase):
    """After login: a listen address that cannot be had ends quoll with the
    start line and the fatal line; one that can is quoll's alone."""

    @classmethod
    def setUpClass(cls):
        cls.home = Home()
        cls.addClassCleanup(cls.home.cleanup)
        cls.sshd = Sshd([cls.home.key + ".pub"])
        cls.addClassCleanup(cls.sshd.cleanup)
        cls.home.trust(cls.sshd)

    def args(self, host, port):
        return ["--host", host, "-p", str(port), "-P", str(self.sshd.port), "-U", self.home.user, "-K", self.home.key]

    def test_listen_failures_end_quoll(self):
        with socket.socket() as busy:
            busy.bind(("127.0.0.1", 0))
            busy.listen()
            taken = busy.getsockname()[1]
            port = free_port()
            # (name, host, port, the fatal line's text)
            cases = [
                ("port in use", "127.0.0.1", taken, f"listen tcp 127.0.0.1:{taken}: bind: " +
                 system_message(10048, "address already in use")),
                ("IPv6 host without brackets", "::1", port, f"listen tcp: address ::1:{port}: too many colons in address"),
            ]
            for name, host, port, text in cases:
                with self.subTest(name):
                    # A quoll that hangs instead of ending fails on the time limit.
                    r = run_quoll(self.args(host, port), self.home.path, timeout=60)
                    self.assertEqual(r.returncode, 1)
                    self.assertRegex(r.stderr.decode(), "^" + DATE + re.escape(
                        f" INFO start a proxy server at address={host}:{port}\n") + DATE + " " + re.escape(text) + "\n$")

    def test_a_port_another_program_holds_is_never_taken_for_quolls(self):
        # The tests pick a free port and hand it to quoll; whatever took it in
        # between must fail the test at once, with quoll's own fatal line,
        # and never pass for quoll's listener. Under Wine another quoll.exe's
        # listener is the wineserver's, as the one under test would be.
        with socket.socket() as busy:
            busy.bind(("127.0.0.1", 0))
            busy.listen()
            first = Quoll(self.args("127.0.0.1", free_port()), self.home.path)
            self.addCleanup(first.stop)
            # (holder, its port)
            cases = [("a listening socket of the test's", busy.getsockname()[1]), ("another quoll", first.port)]
            for name, taken in cases:
                with self.subTest(name):
                    started = time.monotonic()
                    with self.assertRaises(AssertionError) as failed:
                        Quoll(self.args("127.0.0.1", taken), self.home.path).stop()
                    self.assertLess(time.monotonic() - started, 20)
                    text = str(failed.exception)
                    self.assertIn(f"quoll cannot have 127.0.0.1:{taken}: another ", text)
                    self.assertIn(f" listen tcp 127.0.0.1:{taken}: bind: ", text)

    def test_no_other_program_can_bind_the_port(self):
        port = free_port()
        q = Quoll(self.args("127.0.0.1", port), self.home.path)
        self.addCleanup(q.stop)
        self.assertIsNotNone(second_bind(port))
        wait_listening(port, q.proc, windows_program=WINDOWS)
        self.assertIsNone(q.proc.poll())


if __name__ == "__main__":
    unittest.main()
