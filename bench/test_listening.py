#!/usr/bin/python3
"""Checks the listening benchmark's analysis on sounds and files it composes.

Tones of known pitch and onset, made here with numpy, must be heard as such: their onsets on the
frames they start, a copy a few frames late found at that lag with every figure perfect, a
transposed copy far off in chroma, a voice group's level read where it was set, and a render
whose clock runs slow or fast measured so and put back on time. A MIDI file of
three voices filtered to one keeps that voice's notes at their times. With the chip render (its
path given), the example scale is heard note for note where the log keys it, and a VGM file of
clicks, which libgme plays a little slow, is heard on its own time once put back.

Usage: test_listening.py [VORLANE-CHIP-RENDER EXAMPLES_DIR]
Exit status 77 (skipped) when numpy is missing.
"""

import os
import subprocess
import sys
import tempfile
import unittest

try:
    import numpy as np
except ImportError:
    print("python3-numpy is not installed (scripts/deps.sh test installs it)")
    sys.exit(77)
import mido

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import listening  # noqa: E402

RATE = 24000
HOP = RATE // listening.FPS
FRAMES = 240


def tones(notes, frames=FRAMES):
    """A signal of plucked tones (note, first frame, frames long) with a few harmonics each."""
    signal = np.zeros(frames * HOP, np.float32)
    for pitch, start, length in notes:
        f = 440.0 * 2 ** ((pitch - 69) / 12)
        t = np.arange(length * HOP) / RATE
        tone = sum(np.sin(2 * np.pi * f * k * t) / k for k in (1, 2, 3)) * np.exp(-3 * t)
        signal[start * HOP:(start + length) * HOP] += tone.astype(np.float32)[:len(signal) - start * HOP]
    return signal


MELODY = [(60, 10, 20), (64, 40, 20), (67, 70, 20), (72, 100, 30), (65, 140, 20), (62, 170, 40)]


def render(signal):
    """The signal heard as one FM voice."""
    return listening.Render(signal, HOP, RATE, {"fm1": listening.frame_energy(signal, HOP)})


class Analysis(unittest.TestCase):
    def test_onsets_are_where_the_notes_start(self):
        heard = render(tones(MELODY)).onsets
        self.assertEqual(len(heard), len(MELODY))
        for frame, (_, start, _) in zip(heard, MELODY):
            self.assertLessEqual(abs(frame - start), 1)

    def test_a_late_copy_is_found_at_its_lag_and_matches_perfectly(self):
        chip = render(tones(MELODY))
        for lag in (-3, 0, 2):
            with self.subTest(lag=lag):
                moved = [(p, s + lag, n) for p, s, n in MELODY]
                figures = listening.compare(chip, render(tones(moved)), np.ones(FRAMES, bool))
                self.assertEqual(figures["lag"], lag)
                self.assertEqual(figures["f1_1"], 1.0)
                self.assertEqual(figures["f1_2"], 1.0)
                self.assertGreater(figures["chroma"], 0.999)
                self.assertLess(figures["midi_only_pct"] + figures["chip_only_pct"], 1e-9)

    def test_wrong_pitches_and_missing_notes_score_low(self):
        chip = render(tones(MELODY))
        valid = np.ones(FRAMES, bool)
        transposed = listening.compare(chip, render(tones([(p + 1, s, n) for p, s, n in MELODY])), valid)
        self.assertLess(transposed["chroma"], 0.6)
        half = listening.compare(chip, render(tones(MELODY[::2])), valid)
        self.assertAlmostEqual(half["f1_1"], 2 * 3 / (6 + 3))
        self.assertGreater(half["chip_only_pct"], 10)

    def test_frames_not_counted_leave_their_onsets_out(self):
        chip = render(tones(MELODY))
        valid = np.ones(FRAMES, bool)
        valid[35:95] = False  # the second and third notes
        midi = render(tones([m for m in MELODY if not 35 <= m[1] < 95]))
        figures = listening.compare(chip, midi, valid)
        self.assertEqual(figures["chip_onsets"], 4)
        self.assertEqual(figures["f1_1"], 1.0)

    def test_group_levels_are_each_against_their_own_mix(self):
        valid = np.ones(10, bool)
        chip = {"fm": np.full(10, 1.0), "psg": np.full(10, 0.1), "dac": np.zeros(10)}
        # The MIDI is louder as a whole, but its PSG sits 10 dB higher against its FM.
        midi = {"fm": np.full(10, 4.0), "psg": np.full(10, 4.0), "dac": np.full(10, 0.4)}
        levels = listening.group_levels(chip, midi, valid)
        self.assertAlmostEqual(levels["fm"]["diff_db"], 10 * np.log10((4 / 8.4) / (1 / 1.1)), places=2)
        self.assertAlmostEqual(levels["psg"]["diff_db"] - levels["fm"]["diff_db"], 10.0, places=1)
        self.assertEqual(levels["dac"]["state"], "MIDI only")
        self.assertIsNone(levels["dac"]["diff_db"])
        # A group the chip render can't hear counts in neither mix.
        unheard = listening.group_levels({g: chip[g] for g in ("fm", "psg")}, midi, valid)
        self.assertEqual(unheard["dac"]["state"], "not heard")
        self.assertAlmostEqual(unheard["fm"]["diff_db"], 10 * np.log10((4 / 8) / (1 / 1.1)), places=2)


class EmulatorClock(unittest.TestCase):
    def clicks(self, clock):
        """A render of the click file whose clock runs `clock` samples to the file's one."""
        spacing = listening.CLICK_FRAMES * HOP
        signal = np.zeros(int(listening.CLICKS * spacing * clock) + spacing, np.float32)
        for i in range(listening.CLICKS):
            start = int(round(i * spacing * clock)) + 3
            signal[start:start + 10 * HOP] = np.sign(np.sin(np.arange(10 * HOP) * 0.3)) * 0.2
        return signal

    def test_a_slow_or_fast_clock_is_measured_and_put_back_on_time(self):
        for clock in (1.0, 1.000845, 0.9995):
            with self.subTest(clock=clock):
                signal = self.clicks(clock)
                measured = listening.clock_of(listening.click_starts(signal), RATE)
                self.assertAlmostEqual(measured, clock, delta=2e-6)
                # Put back on the file's time, the last click starts where the file puts it.
                back = listening.click_starts(listening.on_file_time(signal, measured))
                self.assertEqual(len(back), listening.CLICKS)
                self.assertLessEqual(abs(back[-1] - 3 - (listening.CLICKS - 1) * listening.CLICK_FRAMES * HOP), 2)


class MidiGroups(unittest.TestCase):
    def test_one_group_kept_with_its_times(self):
        midi = mido.MidiFile(type=1, ticks_per_beat=24)
        midi.tracks.append(mido.MidiTrack([mido.MetaMessage("set_tempo", tempo=400000)]))
        for name, channel, start in (("FM 1", 0, 0), ("PSG 1", 10, 12), ("DAC", 9, 6)):
            midi.tracks.append(mido.MidiTrack([
                mido.MetaMessage("track_name", name=name),
                mido.Message("note_on", channel=channel, note=60, velocity=100, time=start),
                mido.Message("note_off", channel=channel, note=60, time=24)]))
        # A format 0 file: the plain conversion's FM channels with a PSG channel among them.
        flat = mido.MidiFile(type=0, ticks_per_beat=24)
        flat.tracks.append(mido.MidiTrack([
            mido.Message("note_on", channel=0, note=60, time=5),
            mido.Message("note_on", channel=11, note=70, time=5),
            mido.Message("note_on", channel=4, note=62, time=5),
            mido.Message("note_on", channel=5, note=64, time=5)]))
        with tempfile.TemporaryDirectory() as work:
            source, target, flat_source = (os.path.join(work, n) for n in ("in.mid", "out.mid", "flat.mid"))
            midi.save(source)
            flat.save(flat_source)
            listening.keep_voices(source, target, {"psg"})
            notes = [(abs_time, m.channel) for abs_time, m in absolute(mido.MidiFile(target))
                     if m.type == "note_on"]
            self.assertEqual(notes, [(12, 10)])
            listening.keep_voices(flat_source, target, {"fm1", "fm5"})
            notes = [(abs_time, m.note) for abs_time, m in absolute(mido.MidiFile(target)) if m.type == "note_on"]
            # MIDI channels 4-6 are FM 4-6: channel 3 has no FM channel.
            self.assertEqual(notes, [(5, 60), (20, 64)])


def absolute(midi):
    for track in midi.tracks:
        now = 0
        for message in track:
            now += message.time
            yield now, message


class ChipRender(unittest.TestCase):
    renderer = examples = None

    def test_the_scale_is_heard_where_it_is_keyed(self):
        if not self.renderer:
            self.skipTest("no chip render given")
        with open(os.path.join(self.examples, "scale.gym"), "rb") as f:
            log = f.read()
        keyed, frame, pos = [], 0, 0
        while pos < len(log):
            command = log[pos]
            if command == 0:
                frame += 1
            elif command == 1 and log[pos + 1] == 0x28 and log[pos + 2] & 0xF0:
                keyed.append(frame)
            pos += {0: 1, 1: 3, 2: 3, 3: 2}[command]
        with tempfile.TemporaryDirectory() as work:
            wav = os.path.join(work, "fm.wav")
            done = subprocess.run([self.renderer, "--rate", str(RATE), os.path.join(self.examples, "scale.gym"),
                                   "fm=" + wav], check=True, stdout=subprocess.PIPE, text=True)
            info = dict(line.split("\t", 1) for line in done.stdout.splitlines())
            self.assertEqual((int(info["frames"]), info["ended"], info["dac_streams"]), (frame, "-1", "0"))
            heard = render(listening.read_wav(wav, frame, HOP)).onsets
        self.assertEqual(len(heard), len(keyed))
        for h, k in zip(heard, keyed):
            self.assertLessEqual(abs(h - k), 1)

    def test_a_vgm_file_played_slow_is_put_back_on_its_time(self):
        if not self.renderer:
            self.skipTest("no chip render given")
        clock = listening.emulator_clock(self.renderer, RATE)
        # libgme 0.6.3 plays a VGM file's time 0.08 % slow at this rate; whatever it is, the
        # clicks of the file, played and put back, start where the file puts them.
        self.assertLess(abs(clock - 1), 0.01)
        with tempfile.TemporaryDirectory() as work:
            vgm, wav = os.path.join(work, "clicks.vgm"), os.path.join(work, "clicks.wav")
            with open(vgm, "wb") as f:
                f.write(listening.click_vgm())
            subprocess.run([self.renderer, "--rate", str(RATE), vgm, "psg=" + wav], check=True, stdout=subprocess.PIPE)
            frames = listening.CLICKS * listening.CLICK_FRAMES
            back = render(listening.on_file_time(listening.read_wav(wav, frames, HOP), clock)).onsets
        self.assertEqual(list(back), [i * listening.CLICK_FRAMES for i in range(listening.CLICKS)])

    def test_dac_stream_commands_leave_the_fm_sounding(self):
        if not self.renderer:
            self.skipTest("no chip render given")
        # FM 1 held for two seconds; after one, a DAC stream starts (0x90-0x93, 0x95) and stops
        # (0x94). libgme, which plays no streams, misreads their operands as commands: the
        # length 0x2852 here reads as "52 28 00", FM 1 keyed off.
        def write(reg, value):
            return bytes([0x52, reg, value])
        note = write(0xB0, 0x07) + write(0xB4, 0xC0)
        for op in range(4):
            note += write(0x30 + 4 * op, 0x01) + write(0x40 + 4 * op, 0x00 if op == 3 else 0x7F)
            note += write(0x50 + 4 * op, 0x1F) + write(0x80 + 4 * op, 0x0F)
        note += write(0xA4, 0x22) + write(0xA0, 0x69) + write(0x28, 0xF0)
        block = bytes([0x80, 0xC0, 0x40] * 100)
        stream = (b"\x67\x66\x00" + len(block).to_bytes(4, "little") + block + bytes([0x90, 0, 2, 0, 0x2A]) +
                  bytes([0x91, 0, 0, 1, 0]) + bytes([0x92, 0]) + (8000).to_bytes(4, "little") +
                  bytes([0x93, 0, 0, 0, 0, 0, 1, 0x52, 0x28, 0, 0]) + b"\x62" + bytes([0x95, 0, 0, 0, 0, 0x94, 0]))
        commands = note + b"\x62" * 60 + stream + b"\x62" * 59 + b"\x66"
        with tempfile.TemporaryDirectory() as work:
            vgm, wav = os.path.join(work, "stream.vgm"), os.path.join(work, "fm.wav")
            with open(vgm, "wb") as f:
                f.write(listening.vgm_file(commands, 120))
            done = subprocess.run([self.renderer, "--rate", str(RATE), vgm, "fm1=" + wav], check=True,
                                  stdout=subprocess.PIPE, text=True)
            info = dict(line.split("\t", 1) for line in done.stdout.splitlines())
            energy = listening.frame_energy(listening.read_wav(wav, 120, HOP), HOP)
        self.assertEqual((info["dac_streams"], info["stream_frames"].split("-")[0]), ("6", "60"))
        before, after = energy[10:55].mean(), energy[70:115].mean()
        self.assertGreater(before, 0)
        self.assertAlmostEqual(listening.db(after / before), 0.0, delta=0.5)


if __name__ == "__main__":
    if len(sys.argv) >= 3:
        ChipRender.renderer, ChipRender.examples = sys.argv[1], sys.argv[2]
        del sys.argv[1:3]
    unittest.main()
