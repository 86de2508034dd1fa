#!/usr/bin/python3
"""The window program's own options, answered without a display: the real binary with no
DISPLAY, WAYLAND_DISPLAY or QT_QPA_PLATFORM, so that reaching the toolkit would abort it.

Usage: test_options.py VORLANE VERSION
"""
import os
import subprocess
import sys
import unittest

VORLANE = None
VERSION = None

USAGE_HINT = "Try 'vorlane --help' for more information.\n"


def run(*args):
    env = {key: value for key, value in os.environ.items()
           if key not in ("DISPLAY", "WAYLAND_DISPLAY") and not key.startswith("QT_")}
    return subprocess.run([VORLANE, *args], env=env, capture_output=True, text=True, timeout=30)


class Options(unittest.TestCase):
    def test_version_and_help_print_and_succeed(self):
        usage_start = "Usage: vorlane [FILE]\n"
        cases = [
            (["--version"], f"vorlane {VERSION}\n"),
            (["-V"], f"vorlane {VERSION}\n"),
            (["--help"], usage_start),
            (["-h"], usage_start),
            (["--version", "song.gym"], f"vorlane {VERSION}\n"),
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
            (["--versions"], "unknown option '--versions'"),
            (["-x"], "unknown option '-x'"),
            (["song.gym", "--bogus"], "unknown option '--bogus'"),
            (["a.gym", "b.gym"], "give at most one FILE"),
            (["--", "-", "--version"], "give at most one FILE"),  # after --, both are files
        ]
        for args, message in cases:
            with self.subTest(args=args):
                done = run(*args)
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertEqual(done.stdout, "")
                self.assertEqual(done.stderr, f"vorlane: {message}\n{USAGE_HINT}")


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    VORLANE, VERSION = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=2)
