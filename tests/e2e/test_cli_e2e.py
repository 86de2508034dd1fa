#!/usr/bin/python3
"""End-to-end checks of vorlane-cli: real files, the real executable, and a real MIDI reader
(mido, strict) reading what it wrote.

Usage: test_cli_e2e.py VORLANE_CLI EXAMPLES_DIR
"""
import gzip
import pathlib
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib

import mido

CLI = None
EXAMPLES = None

BANDS = [(581, 635), (636, 672), (673, 712), (713, 755), (756, 800), (801, 847), (848, 897),
         (898, 947), (948, 1010), (1011, 1068), (1069, 1131), (1132, 1199)]


def header_of(data):
    """The 428-byte GYMX header of a log file, or nothing for a bare log."""
    return data[:428] if data[:4] == b"GYMX" else b""


def command_stream(data):
    """The commands of a log file: after the 428-byte GYMX header, if any, unpacked if packed."""
    if data[:4] != b"GYMX":
        return data
    packed_size = struct.unpack_from("<I", data, 0x1A8)[0]
    if packed_size == 0:
        return data[428:]
    commands = zlib.decompressobj(15 + 32).decompress(data[428:])
    assert len(commands) == packed_size
    return commands


def vgm_commands(data):
    """The writes of a VGM file (gzipped or not) to our two chips in the command form of a bare
    log, read independently of the converter: a frame byte each time the waits reach the next
    735th sample, the DAC samples of 0x8n from the data bank."""
    if data[:2] == b"\x1f\x8b":
        data = gzip.decompress(data)
    assert data[:4] == b"Vgm "
    version = struct.unpack_from("<I", data, 0x08)[0]
    offset = struct.unpack_from("<I", data, 0x34)[0] if version >= 0x150 else 0
    pos = 0x34 + offset if offset else 0x40
    bank, bank_pos, samples, frames, log = b"", 0, 0, 0, bytearray()

    def wait(n):
        nonlocal samples, frames
        samples += n
        log.extend(bytes(samples // 735 - frames))
        frames = samples // 735

    while data[pos] != 0x66:
        cmd = data[pos]
        if cmd in (0x52, 0x53):
            log += bytes([cmd - 0x51, data[pos + 1], data[pos + 2]])
            pos += 3
        elif cmd == 0x50:
            log += bytes([3, data[pos + 1]])
            pos += 2
        elif cmd == 0x61:
            wait(struct.unpack_from("<H", data, pos + 1)[0])
            pos += 3
        elif cmd in (0x62, 0x63):
            wait(735 if cmd == 0x62 else 882)
            pos += 1
        elif 0x70 <= cmd <= 0x7F:
            wait(cmd - 0x6F)
            pos += 1
        elif 0x80 <= cmd <= 0x8F:
            log += bytes([1, 0x2A, bank[bank_pos]])
            bank_pos += 1
            wait(cmd - 0x80)
            pos += 1
        elif cmd == 0x67:
            size = struct.unpack_from("<I", data, pos + 3)[0]
            if data[pos + 2] == 0:
                bank += data[pos + 7:pos + 7 + size]
            pos += 7 + size
        else:
            raise AssertionError(f"a command the examples don't use: {cmd:#x}")
    return bytes(log)


def expected_events(log):
    """What the log says, read independently of the converter: (tick, message) pairs."""
    freq = [[0, 0] for _ in range(8)]  # high, low
    note = [0] * 8
    events = []
    tick = 0
    pos = 0
    while pos < len(log):
        cmd = log[pos]
        if cmd == 0:
            tick += 1
        elif cmd in (1, 2):
            port, reg, data = cmd - 1, log[pos + 1], log[pos + 2]
            pos += 2
            if reg == 0x28:
                ch = data & 7
                events.append((tick, mido.Message("note_off", channel=ch, note=note[ch], velocity=0)))
                if data >= 0xF0:
                    high, low = freq[ch]
                    fnum = (high & 7) * 256 + low
                    for offset, (above, below) in enumerate(BANDS):
                        if above < fnum < below:
                            note[ch] = 12 * ((high >> 3) & 7) + 11 + offset
                            break
                    events.append((tick, mido.Message("note_on", channel=ch, note=note[ch], velocity=127)))
            elif 0xA0 <= reg <= 0xA2 or 0xA4 <= reg <= 0xA6:
                ch = port * 4 + (reg & 3)
                freq[ch][0 if reg >= 0xA4 else 1] = data
            elif 0xB0 <= reg <= 0xB2:
                events.append((tick, mido.Message("program_change", channel=port * 4 + reg - 0xB0, program=0)))
            elif 0xB4 <= reg <= 0xB6:
                pan = {0xC0: 63, 0x80: 31, 0x40: 95}.get(data & 0xC0)
                if pan is not None:
                    events.append((tick, mido.Message("control_change", channel=port * 4 + reg - 0xB4,
                                                      control=10, value=pan)))
        elif cmd == 3:
            pos += 1
        pos += 1
    return events


def count_frames(log):
    """The 00 commands of a command stream, operands apart."""
    frames = pos = 0
    while pos < len(log):
        frames += log[pos] == 0
        pos += {1: 3, 2: 3, 3: 2}.get(log[pos], 1)
    return frames


def read_midi(path):
    """The one track as (tick, message) pairs, End of Track apart."""
    midi = mido.MidiFile(str(path), clip=False)
    assert midi.type == 0 and len(midi.tracks) == 1 and midi.ticks_per_beat == 30
    tick = 0
    events = []
    for message in midi.tracks[0]:
        tick += message.time
        events.append((tick, message.copy(time=0)))
    return events


def run(*args):
    return subprocess.run([CLI, *map(str, args)], capture_output=True, text=True, timeout=60)


class ExampleLogs(unittest.TestCase):
    def test_each_example_reads_back_as_what_the_log_says(self):
        examples = sorted(EXAMPLES.glob("*.gym"))
        self.assertGreaterEqual(len(examples), 4)
        with tempfile.TemporaryDirectory() as tmp:
            for log in examples:
                with self.subTest(log=log.name):
                    out = pathlib.Path(tmp) / (log.stem + ".mid")
                    result = run(log, out)
                    self.assertEqual(result.returncode, 0, result.stderr)
                    self.assertEqual(result.stdout, f"{log} -> {out} ({out.stat().st_size} bytes)\n")
                    events = read_midi(out)
                    self.assertEqual(events[-1][1].type, "end_of_track")
                    self.assertFalse(any(m.is_meta for _, m in events[:-1]), "only channel events")
                    self.assertEqual([(t, m.bytes()) for t, m in events[:-1]],
                                     [(t, m.bytes()) for t, m in
                                      expected_events(command_stream(log.read_bytes()))])

    def test_examples_cover_both_ports_pan_programs_and_long_gaps(self):
        kinds = set()
        deltas = set()
        with tempfile.TemporaryDirectory() as tmp:
            for log in EXAMPLES.glob("*.gym"):
                out = pathlib.Path(tmp) / "out.mid"
                self.assertEqual(run(log, out).returncode, 0)
                for message in mido.MidiFile(str(out), clip=False).tracks[0]:
                    kinds.add((message.type, getattr(message, "channel", None)))
                    deltas.add(message.time)
        for channel in (0, 1, 2, 4, 5, 6):
            self.assertIn(("note_on", channel), kinds)
        self.assertIn(("program_change", 0), kinds)
        self.assertIn(("control_change", 4), kinds)
        self.assertTrue(any(d >= 16384 for d in deltas), "a three-byte delta-time")


    def test_the_committed_examples_are_what_the_script_composes(self):
        with tempfile.TemporaryDirectory() as tmp:
            subprocess.run([sys.executable, EXAMPLES / "compose.py", tmp], check=True, timeout=60)
            composed = sorted(p.name for p in pathlib.Path(tmp).iterdir())
            self.assertEqual(composed, sorted(p.name for p in [*EXAMPLES.glob("*.gym"),
                                                               *EXAMPLES.glob("*.vgz")]))
            for name in composed:
                # Packed files are compared unpacked: another zlib may pack the same bytes otherwise.
                new, old = ((folder / name).read_bytes() for folder in (pathlib.Path(tmp), EXAMPLES))
                if name.endswith(".vgz"):
                    self.assertEqual(gzip.decompress(new), gzip.decompress(old), name)
                    continue
                self.assertEqual(header_of(new), header_of(old), name)
                self.assertEqual(command_stream(new), command_stream(old), name)

    def test_a_headered_packed_example_is_among_them(self):
        data = (EXAMPLES / "headered_packed.gym").read_bytes()
        self.assertEqual(data[:4], b"GYMX")
        self.assertNotEqual(struct.unpack_from("<I", data, 0x1A8)[0], 0)


class VgmExample(unittest.TestCase):
    VGZ = property(lambda self: EXAMPLES / "band.vgz")

    def test_the_vgz_converts_as_its_writes_say_and_as_the_same_log(self):
        with tempfile.TemporaryDirectory() as tmp:
            out, gym = pathlib.Path(tmp) / "band.mid", pathlib.Path(tmp) / "gym.mid"
            result = run(self.VGZ, out)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual(result.stdout, f"{self.VGZ} -> {out} ({out.stat().st_size} bytes)\n")
            events = read_midi(out)
            self.assertEqual([(t, m.bytes()) for t, m in events[:-1]],
                             [(t, m.bytes()) for t, m in
                              expected_events(vgm_commands(self.VGZ.read_bytes()))])
            self.assertEqual(vgm_commands(self.VGZ.read_bytes()),
                             (EXAMPLES / "band.gym").read_bytes())
            self.assertEqual(run(EXAMPLES / "band.gym", gym).returncode, 0)
            self.assertEqual(out.read_bytes(), gym.read_bytes())

    def test_a_batch_names_the_vgz_output_with_mid(self):
        with tempfile.TemporaryDirectory() as tmp:
            tmp = pathlib.Path(tmp)
            vgm = tmp / "song.vgm"
            vgm.write_bytes(gzip.decompress(self.VGZ.read_bytes()))
            result = run("-o", tmp, self.VGZ, vgm)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual((tmp / "band.mid").read_bytes(), (tmp / "song.mid").read_bytes())

    def test_info_tells_the_header_and_the_tag(self):
        result = run("--info", self.VGZ)
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = result.stdout.splitlines()
        for line in ("  header: VGM 1.71, data at byte 256, 8235 bytes of commands",
                     "  chips: YM2612 at 7670453 Hz, SN76489 at 3579545 Hz",
                     '  title: "Eight Bars for Every Voice"',
                     '  title (original): "すべての声のための八小節"',
                     "  loop: from frame 448 (0:07.47), 332220 samples long (0:07.53)",
                     "  frames: 900 (0:15.00 at 60 frames a second)"):
            self.assertIn(line, lines)

    def test_info_escapes_format_characters_of_the_tag(self):
        # The title's first four letters become a right-to-left override and a language tag of
        # the same UTF-16 length, so that the tag's offsets stay as they are.
        data = gzip.decompress(self.VGZ.read_bytes())
        title = "Eigh".encode("utf-16-le")
        self.assertEqual(data.count(title), 1)
        with tempfile.TemporaryDirectory() as tmp:
            odd = pathlib.Path(tmp) / "odd.vgm"
            odd.write_bytes(data.replace(title, "\u202e\U000e0001h".encode("utf-16-le")))
            result = subprocess.run([CLI, "--info", odd], capture_output=True, timeout=60)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertIn(b'  title: "\\u202E\\U000E0001ht Bars for Every Voice"\n', result.stdout)
            self.assertNotIn("\u202e".encode(), result.stdout)

    def test_a_damaged_vgm_is_reported_and_nothing_is_written(self):
        with tempfile.TemporaryDirectory() as tmp:
            tmp = pathlib.Path(tmp)
            data = gzip.decompress(self.VGZ.read_bytes())
            cut = tmp / "cut.vgm"
            cut.write_bytes(data[:0x100 + 7 + 100])  # inside the data block
            result = run(cut, tmp / "cut.mid")
            self.assertEqual(result.returncode, 1)
            self.assertRegex(result.stderr, r"^vorlane-cli: .*cut\.vgm: the data block at byte 256 "
                                            r"of the file holds \d+ bytes, but the file ends 107 "
                                            r"bytes after its start \(error 503\)\n$")
            self.assertEqual(sorted(p.name for p in tmp.iterdir()), ["cut.vgm"])


class Info(unittest.TestCase):
    def test_info_counts_what_the_midi_file_holds_and_writes_nothing(self):
        kinds = {"note_on": "Note On", "note_off": "Note Off", "program_change": "Program Change",
                 "control_change": "Pan"}
        with tempfile.TemporaryDirectory() as tmp:
            for log in sorted(EXAMPLES.glob("*.gym")):
                with self.subTest(log=log.name):
                    before = sorted(EXAMPLES.iterdir())
                    result = run("--info", log)
                    self.assertEqual(result.returncode, 0, result.stderr)
                    self.assertEqual(sorted(EXAMPLES.iterdir()), before)
                    lines = result.stdout.splitlines()
                    self.assertEqual(lines[0], str(log))
                    out = pathlib.Path(tmp) / "out.mid"
                    self.assertEqual(run(log, out).returncode, 0)
                    events = [m for _, m in read_midi(out)[:-1]]
                    counts = ", ".join(f"{sum(m.type == kind for m in events)} {name}"
                                       for kind, name in kinds.items())
                    self.assertIn(f"  events: {len(events)} ({counts})", lines)
                    frames = next(line for line in lines if line.startswith("  frames: "))
                    self.assertEqual(frames.split()[1], str(count_frames(command_stream(log.read_bytes()))))


class Batch(unittest.TestCase):
    def test_batch_gives_each_file_what_a_single_run_gives(self):
        with tempfile.TemporaryDirectory() as tmp:
            tmp = pathlib.Path(tmp)
            (tmp / "batch").mkdir()
            logs = sorted(EXAMPLES.glob("*.gym"))
            result = run("-o", tmp / "batch", *logs)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual(len(result.stdout.splitlines()), len(logs))
            for log in logs:
                single = tmp / "single.mid"
                self.assertEqual(run(log, single).returncode, 0)
                self.assertEqual((tmp / "batch" / (log.stem + ".mid")).read_bytes(), single.read_bytes())

    def test_a_bad_file_is_reported_and_the_others_convert(self):
        with tempfile.TemporaryDirectory() as tmp:
            tmp = pathlib.Path(tmp)
            (tmp / "cut.gym").write_bytes(bytes([0, 0, 1, 0x28]))
            (tmp / "out").mkdir()
            (tmp / "out" / "cut.mid").write_bytes(b"keep me")
            scale = EXAMPLES / "scale.gym"
            result = run("-o", tmp / "out", tmp / "cut.gym", scale, tmp / "missing.gym")
            self.assertEqual(result.returncode, 1)
            self.assertEqual(result.stderr.splitlines(), [
                f"vorlane-cli: {tmp / 'cut.gym'}: the log ends inside a command (0x01 at byte 2) (error 201)",
                f"vorlane-cli: {tmp / 'missing.gym'}: no such file (error 101)",
            ])
            self.assertEqual((tmp / "out" / "cut.mid").read_bytes(), b"keep me")
            self.assertEqual(sorted(p.name for p in (tmp / "out").iterdir()), ["cut.mid", "scale.mid"])
            read_midi(tmp / "out" / "scale.mid")

    def test_a_file_that_is_no_log_converts_with_a_warning(self):
        # Saved as .vgm without the mark, each is read as a bare log: the MIDI file is what its
        # bytes say (no notes), and the user is told; --info fails on it.
        # A text in a Git LFS pointer's shape, as a checkout without LFS leaves in a file's place.
        lfs = (b"version https://git-lfs.github.com/pointer\n"
               b"oid sha256:4d7a214614ab2935c943f9e0ff69d22eadbb8f32b1258daaa5e2ca24d17e2393\nsize 9965\n")
        png = bytes.fromhex("89504E470D0A1A0A0000000D49484452000000100000001008060000001FF3FF61".replace(" ", ""))
        cases = [("notes.vgm", b"a text, not a log\n", "18 of the 18 bytes read as commands (100%) are no command of one"),
                 ("pointer.vgm", lfs, "129 of the 129 bytes read as commands (100%) are no command of one"),
                 ("picture.vgm", png, "21 of the 33 bytes read as commands (63%) are no command of one"),
                 ("empty.vgm", b"", "it holds no command of one")]
        with tempfile.TemporaryDirectory() as tmp:
            tmp = pathlib.Path(tmp)
            for name, data, what in cases:
                with self.subTest(name=name):
                    (tmp / name).write_bytes(data)
                    warning = f"vorlane-cli: warning: {tmp / name}: seems not to be a log: {what} (error 204)\n"
                    result = run(tmp / name, tmp / "out.mid")
                    self.assertEqual((result.returncode, result.stderr), (0, warning))
                    self.assertEqual([m.type for _, m in read_midi(tmp / "out.mid")], ["end_of_track"])
                    result = run("--info", tmp / name)
                    self.assertEqual(result.returncode, 1)
                    self.assertTrue(result.stdout.endswith(f"  problem: seems not to be a log: {what} (error 204)\n"),
                                    result.stdout)

    def test_no_example_warns(self):
        examples = sorted(EXAMPLES.glob("*.gym")) + sorted(EXAMPLES.glob("*.vgz"))
        with tempfile.TemporaryDirectory() as tmp:
            for mode in ((), ("--faithful",)):
                for log in examples:
                    with self.subTest(log=log.name, mode=mode):
                        result = run(*mode, log, pathlib.Path(tmp) / "out.mid")
                        self.assertEqual((result.returncode, result.stderr), (0, ""))
            result = run("--info", *examples)
            self.assertEqual((result.returncode, result.stderr), (0, ""))
            self.assertNotIn("problem", result.stdout)

    def test_usage_errors_exit_two(self):
        for args, line in [((), "no input and output given"),
                           (("one.gym",), "give one INPUT and one OUTPUT, or -o DIR"),
                           (("--nope", "a", "b"), "unrecognized option '--nope'"),
                           (("-qz", "a", "b"), "invalid option -- 'z'"),
                           (("a", "b", "--tempo"), "option '--tempo' requires an argument"),
                           (("--no", "a", "b"), "option '--no' is ambiguous; possibilities: "
                                                "'--no-bends' '--no-levels' '--no-patches'")]:
            with self.subTest(args=args):
                result = run(*args)
                self.assertEqual(result.returncode, 2)
                self.assertEqual(result.stdout, "")
                self.assertEqual(result.stderr, f"vorlane-cli: {line}\n"
                                                "Try 'vorlane-cli --help' for more information.\n")

    def test_gnu_spellings_convert_as_the_long_ones(self):
        # Values after '=' or attached, bundled short options, abbreviations, options after files.
        log = EXAMPLES / "band.gym"
        with tempfile.TemporaryDirectory() as tmp:
            tmp = pathlib.Path(tmp)
            (tmp / "out").mkdir()
            long_way = tmp / "long.mid"
            self.assertEqual(run("--faithful", "--tempo", "140", "--program", "0=40",
                                 log, long_way).returncode, 0)
            for args in [("--faithful", "--tempo=140", "--program=0=40", log, tmp / "a.mid"),
                         ("--faith", "--tem", "140", "--prog=0=40", log, tmp / "a.mid"),
                         (log, tmp / "a.mid", "--faithful", "--tempo=140", "--program", "0=40")]:
                with self.subTest(args=args):
                    result = run(*args)
                    self.assertEqual(result.returncode, 0, result.stderr)
                    self.assertEqual((tmp / "a.mid").read_bytes(), long_way.read_bytes())
            result = run("-qj2", f"-o{tmp / 'out'}", "--faithful", "--tempo=140", "--program=0=40", log)
            self.assertEqual((result.returncode, result.stdout, result.stderr), (0, "", ""))
            self.assertEqual((tmp / "out" / "band.mid").read_bytes(), long_way.read_bytes())


if __name__ == "__main__":
    CLI = sys.argv.pop(1)
    EXAMPLES = pathlib.Path(sys.argv.pop(1))
    unittest.main(verbosity=2)
