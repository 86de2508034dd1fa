#!/usr/bin/python3
"""The window program's own options, answered without a display: the real binary with no
DISPLAY, WAYLAND_DISPLAY or QT_QPA_PLATFORM, so that reaching the toolkit would abort it.

Usage: test_options.py VORLANE VERSION VORLANE_CLI
"""
import os
import pathlib
import subprocess
import tempfile
import time
import sys
import unittest

VORLANE = None
VERSION = None
CLI = None

USAGE_HINT = "Try 'vorlane --help' for more information.\n"


def run(*args):
    env = {key: value for key, value in os.environ.items()
           if key not in ("DISPLAY", "WAYLAND_DISPLAY") and not key.startswith("QT_")}
    return subprocess.run([VORLANE, *args], env=env, capture_output=True, text=True, timeout=30)


class Options(unittest.TestCase):
    def test_version_and_help_print_and_succeed(self):
        usage_start = "Usage: vorlane [QT-OPTIONS] [FILE]\n"
        cases = [
            (["--version"], f"vorlane {VERSION}\n"),
            (["-V"], f"vorlane {VERSION}\n"),
            (["--help"], usage_start),
            (["-h"], usage_start),
            (["--version", "song.gym"], f"vorlane {VERSION}\n"),
            # GNU's spellings, and Qt's own options beside ours.
            (["--vers"], f"vorlane {VERSION}\n"),
            (["-hV"], usage_start),
            (["-style", "fusion", "-platform", "offscreen", "-V"], f"vorlane {VERSION}\n"),
            (["-style=fusion", "-reverse", "--help"], usage_start),
        ]
        for args, start in cases:
            with self.subTest(args=args):
                done = run(*args)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertTrue(done.stdout.startswith(start), done.stdout)
                self.assertEqual(done.stderr, "")
        self.assertEqual(run("--version").stdout, f"vorlane {VERSION}\n")
        help_text = run("--help").stdout
        for option in ("--help", "--version", "--"):
            self.assertIn(f" {option} ", help_text)

    def test_usage_errors_exit_2(self):
        cases = [
            (["--versions"], "unrecognized option '--versions'"),
            (["-x"], "invalid option -- 'x'"),
            (["-Vx"], "invalid option -- 'x'"),
            (["song.gym", "--bogus"], "unrecognized option '--bogus'"),
            (["--help=me"], "option '--help' doesn't allow an argument"),
            (["-style", "fusion", "--bogus"], "unrecognized option '--bogus'"),
            (["--platform=offscreen"], "unrecognized option '--platform=offscreen'"),  # Qt reads no '=' there
            # What the user typed is shown escaped, as vorlane-cli shows it.
            (["--bogus\x1b[2J\u202e"], "unrecognized option '--bogus\\x1B[2J\\u202E'"),
            (["a.gym", "b.gym"], "give at most one FILE"),
            (["--", "-", "--version"], "give at most one FILE"),  # after --, both are files
        ]
        for args, message in cases:
            with self.subTest(args=args):
                done = run(*args)
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertEqual(done.stdout, "")
                self.assertEqual(done.stderr, f"vorlane: {message}\n{USAGE_HINT}")

    def test_both_programs_word_a_mistake_alike(self):
        for args in (["--bogus"], ["-x"], ["--version=2"], ["--help=me"]):
            with self.subTest(args=args):
                window = run(*args)
                cli = subprocess.run([CLI, *args], capture_output=True, text=True, timeout=30)
                self.assertEqual((window.returncode, cli.returncode), (2, 2))
                self.assertEqual(window.stderr.splitlines()[0].removeprefix("vorlane: "),
                                 cli.stderr.splitlines()[0].removeprefix("vorlane-cli: "))


class ToolkitOptions(unittest.TestCase):
    """Qt's own options reach the toolkit, and only they do."""

    def test_a_platform_named_goes_to_qt(self):
        done = run("-platform", "nosuchplatform", "song.gym")
        self.assertNotEqual(done.returncode, 0)
        self.assertNotEqual(done.returncode, 2)
        self.assertIn('Qt platform plugin "nosuchplatform"', done.stderr)
        done = run("--platform", "nosuchplatform")
        self.assertIn('Qt platform plugin "nosuchplatform"', done.stderr)

    def test_the_window_opens_with_qt_options_and_a_file(self):
        # Off screen, the window stays open until it is told to close: running after a while
        # means no option was refused.
        with tempfile.TemporaryDirectory() as tmp:
            env = {key: value for key, value in os.environ.items()
                   if key not in ("DISPLAY", "WAYLAND_DISPLAY") and not key.startswith("QT_")}
            log = pathlib.Path(tmp) / "-style.gym"
            log.write_bytes(b"\0")
            window = subprocess.Popen([VORLANE, "-platform", "offscreen", "-style", "fusion",
                                       "--", str(log)], env=env, stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, text=True)
            try:
                time.sleep(2)
                self.assertIsNone(window.poll(), window.stderr.read() if window.poll() else "")
            finally:
                window.terminate()
                window.communicate(timeout=30)


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    VORLANE, VERSION, CLI = sys.argv[1], sys.argv[2], sys.argv[3]
    unittest.main(argv=sys.argv[:1], verbosity=2)
