#!/usr/bin/python3
"""The peak memory of the window's conversion (TranslateGym, then WriteMidiFile, run by
vorlane_window_module as the window runs them) on packed logs whose track is far larger than the
memory it may take: the track goes to a temporary file, and a track that passes what a MIDI file
holds stops there. Measured from outside, with GNU time, as the end-to-end tests of vorlane-cli do.

Usage: test_window_memory.py VORLANE_WINDOW_MODULE VORLANE_CLI
"""
import hashlib
import os
import pathlib
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "support"))
from packed_logs import packed_key_ons  # noqa: E402

MODULE = None
CLI = None

BUDGET_KIB = 256 * 1024
MAX_TRACK = 0xFFFFFFFF


def sanitized(program):
    result = subprocess.run(["ldd", program], capture_output=True, text=True)
    return any(name in result.stdout for name in ("libasan", "libtsan", "libubsan"))


def digest(stream):
    hashed = hashlib.sha256()
    for piece in iter(lambda: stream.read(1 << 20), b""):
        hashed.update(piece)
    return hashed.hexdigest()


@unittest.skipUnless(os.access("/usr/bin/time", os.X_OK), "needs GNU time (scripts/deps.sh test)")
class WindowMemory(unittest.TestCase):
    def setUp(self):
        if sanitized(MODULE):
            self.skipTest("memory is measured without sanitizers, whose own memory would count")
        self._tmp = tempfile.TemporaryDirectory()
        self.tmp = pathlib.Path(self._tmp.name)
        self.out_dir = self.tmp / "out"
        self.spill_dir = self.tmp / "spill"  # the module's $TMPDIR, to see that nothing stays
        self.out_dir.mkdir()
        self.spill_dir.mkdir()

    def tearDown(self):
        self._tmp.cleanup()

    def convert(self, log, out):
        """Runs the window's conversion: its exit status, stderr and peak memory (KiB)."""
        report = self.tmp / "time.txt"
        env = dict(os.environ, TMPDIR=str(self.spill_dir))
        result = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", str(report), MODULE, str(log), str(out)],
                                capture_output=True, env=env, timeout=600)
        return result.returncode, result.stderr.decode(), int(report.read_text().split()[-1])

    def test_a_track_of_600_mib_takes_no_more_memory_and_is_the_command_lines_file(self):
        key_ons = (600 << 20) // 8
        log = self.tmp / "keyons.gym"
        log.write_bytes(packed_key_ons(3 * key_ons))
        out = self.out_dir / "keyons.mid"
        status, stderr, peak = self.convert(log, out)
        print(f"\npeak memory of the window's conversion, 600 MiB track: {peak} KiB", file=sys.stderr)
        self.assertEqual(status, 0, stderr)
        self.assertLess(peak, BUDGET_KIB)
        self.assertEqual(out.stat().st_size, 22 + 8 * key_ons + 4)
        with open(out, "rb") as midi:
            ours = digest(midi)
        out.unlink()
        with subprocess.Popen([CLI, "-q", str(log), "-"], stdout=subprocess.PIPE,
                              env=dict(os.environ, TMPDIR=str(self.spill_dir))) as cli:
            theirs = digest(cli.stdout)
        self.assertEqual(cli.returncode, 0)
        self.assertEqual(ours, theirs)
        self.assertEqual(sorted(os.listdir(self.spill_dir)), [])

    def test_a_track_past_4_gib_stops_where_it_passes_with_error_203_and_writes_nothing(self):
        # As many as the largest log holds, a third more than the limit allows: the conversion
        # must stop three quarters of the way through the commands.
        key_ons = (2**31 - 1) // 3
        log = self.tmp / "huge.gym"
        log.write_bytes(packed_key_ons(3 * key_ons))
        out = self.out_dir / "huge.mid"
        status, stderr, peak = self.convert(log, out)
        print(f"\npeak memory of the window's conversion, track past 4 GiB: {peak} KiB", file=sys.stderr)
        self.assertEqual(status, 1, stderr)
        self.assertIn("(error 203)", stderr)
        self.assertTrue(stderr.startswith(f"{log}: the track would be longer than a MIDI file can hold"),
                        stderr)
        # Where it stopped: the key-on that took the track past the limit, not the end of the log.
        where = int(stderr.split(" from byte ")[1].split()[0])
        self.assertLess(where, 3 * (MAX_TRACK // 8) + (1 << 20) + 512)
        self.assertLess(peak, BUDGET_KIB)
        self.assertEqual(sorted(os.listdir(self.out_dir)), [])
        self.assertEqual(sorted(os.listdir(self.spill_dir)), [])


if __name__ == "__main__":
    MODULE = sys.argv.pop(1)
    CLI = sys.argv.pop(1)
    unittest.main(verbosity=2)
