#!/usr/bin/python3
"""End-to-end checks of what vorlane-cli --faithful hears besides the FM channels: the PSG's tone
voices and noise, the DAC's drum hits, PAL logs and the beat found in the music. Logs are
composed here (and in examples/compose.py, whose band.gym comes with its score); the MIDI is
read back with mido.

Usage: test_psg_e2e.py VORLANE_CLI EXAMPLES_DIR
"""
import math
import pathlib
import subprocess
import sys
import tempfile
import unittest

import mido

from midi_frames import frame_of, lead_in

BEND_RANGE = 12  # semitones either way, as RPN 0 sets it on every voice track

CLI = None
EXAMPLES = None
compose = None  # examples/compose.py, imported once the folder is known

PAL_PSG_CLOCK = 3546893
PAL_FM_CLOCK = 7600489
NTSC_FM_CLOCK = 7670453


def run(*args):
    return subprocess.run([CLI, *map(str, args)], capture_output=True, text=True, timeout=60)


def ticks_per_frame(midi, rate):
    """The ticks of one frame: a beat's ticks over its frames, which the tempo gives."""
    tempo = [m.tempo for m in midi.tracks[0] if m.type == "set_tempo"][0]
    ticks = midi.ticks_per_beat * 1e6 / rate / tempo
    assert abs(ticks - round(ticks)) < 1e-3, f"a frame is {ticks} ticks"
    return round(ticks)


def tracks_by_name(midi, rate=60):
    """Each named voice track as its list of (frame, message); every event on a frame behind the
    lead-in, or within half a frame of it where a driver's row goes back on the grid."""
    per_frame = ticks_per_frame(midi, rate)
    lead = lead_in(midi)
    tracks = {}
    for track in midi.tracks[1:]:
        tick, events = 0, []
        for message in track:
            tick += message.time
            frame, off = frame_of(tick, lead, per_frame)
            assert message.type == "end_of_track" or 2 * abs(off) <= per_frame, f"{message} off the frames"
            events.append((frame, message))
        tracks[track.name] = events
    return tracks


def notes(events):
    """(start, end, note, velocity, channel) of every note of a track."""
    found, on = [], None
    for tick, m in events:
        if m.type == "note_on" and m.velocity > 0:
            assert on is None, f"note_on at {tick} over a sounding note"
            on = (tick, m.note, m.velocity, m.channel)
        elif m.type in ("note_off", "note_on"):
            assert on is not None and on[1] == m.note, f"note_off at {tick} for a silent note"
            found.append((on[0], tick, on[1], on[2], on[3]))
            on = None
    assert on is None, "a note is still on at the end of the track"
    return found


def fm_notes_as_composed(test, name, got, composed, ring):
    """An FM track's (start, end, note) against those composed (end: the key-off): the same
    starts and notes, each note ringing on past its key-off by at most `ring` frames."""
    got = [n[:3] for n in got]
    test.assertEqual([(s, n) for s, _, n in got], [(s, n) for s, _, n in sorted(composed)])
    for (_, off, _), (start, end, _) in zip(sorted(composed), got):
        test.assertTrue(off <= end <= off + ring, f"{name}: a note keyed off at {off} ends at {end}")


def dac_drum(events):
    """The one drum note of a DAC track whose hits all play the same sample."""
    drums = {n[2] for n in notes(events)}
    assert len(drums) == 1 and 35 <= min(drums) <= 81, f"the same sample as drums {drums}"
    return drums.pop()


def expression(events):
    return [(tick, m.value) for tick, m in events if m.type == "control_change" and m.control == 11]


def velocity_of(attenuation):
    """A PSG tone's velocity: its level against a full FM carrier, less Square Lead's loudness."""
    return compose.psg_velocity(attenuation)


def decibels(velocity, against):
    """How far one velocity plays from another: 40 log10 of their ratio."""
    return 40 * math.log10(velocity / against)


class PsgAndDac(unittest.TestCase):
    def setUp(self):
        self._dir = tempfile.TemporaryDirectory()
        self.tmp = pathlib.Path(self._dir.name)

    def tearDown(self):
        self._dir.cleanup()

    def convert(self, log, *flags):
        """Converts a compose.Log (or a path) with --faithful and reads the result back."""
        path = log if isinstance(log, pathlib.Path) else self.tmp / "log.gym"
        if not isinstance(log, pathlib.Path):
            path.write_bytes(bytes(log.data))
        out = self.tmp / "out.mid"
        result = run("--faithful", *flags, path, out)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.stderr = result.stderr
        return mido.MidiFile(str(out), clip=False)

    def test_band_converts_into_the_tracks_it_was_composed_in(self):
        score = {}
        compose.band(score)
        midi = self.convert(EXAMPLES / "band.gym", "--verbose")
        tracks = tracks_by_name(midi)
        self.assertEqual(list(tracks), ["FM 1", "FM 2", "FM 3", "Noise", "DAC", "PSG 1", "PSG 2", "PSG 3"])
        channels = {"FM 1": 0, "FM 2": 1, "FM 3": 2, "Noise": 9, "DAC": 9, "PSG 1": 10, "PSG 2": 11, "PSG 3": 12}
        for name, composed in score.items():
            with self.subTest(track=name):
                expected = [(s, e, n, v, channels[name]) for s, e, n, v in sorted(composed)]
                if name == "DAC":
                    # The band's kicks are one buzzing sample (compose.py's samples()): one drum
                    # and one level for every hit, whichever its sound gives (drum_groove.gym has
                    # real ones). The first skips a frame: a sample of its own, with four fifths
                    # of the others' energy, 1 dB under them.
                    got = notes(tracks[name])
                    level = got[1][3]
                    self.assertLess(level, 127)
                    self.assertAlmostEqual(decibels(got[0][3], level), 10 * math.log10(4 / 5), delta=0.5)
                    expected = [(s, e, dac_drum(tracks[name]), got[0][3] if i == 0 else level, c)
                                for i, (s, e, n, v, c) in enumerate(expected)]
                got = notes(tracks[name])
                if name.startswith("FM"):
                    # An FM note rings on past its key-off for its release, until the next.
                    ring = (compose.BASS if name == "FM 1" else compose.PAD).ring_frames()
                    for (s, e, *rest), (_, end, *_) in zip(expected, got):
                        self.assertTrue(e <= end <= e + ring, f"{name}: a note keyed off at {e} ends at {end}")
                    got = [(s, *rest) for s, _, *rest in got]
                    expected = [(s, *rest) for s, _, *rest in expected]
                self.assertEqual(got, expected)
        # 28 frames a beat: the division, and the tempo at 1/60 s a frame.
        self.assertEqual(midi.ticks_per_beat, compose.BAND_BEAT)
        tempo = [m.tempo for m in midi.tracks[0] if m.type == "set_tempo"]
        self.assertEqual(tempo, [round(compose.BAND_BEAT * 1e6 / 60)])
        self.assertEqual(self.stderr, f"vorlane-cli: {EXAMPLES / 'band.gym'}: tempo 128.57 bpm, "
                                      "a beat of 28 frames (found in the music), 4/4, notes on rows of "
                                      "14.000 frames (notes keep to them 1.00), the first downbeat at frame "
                                      "0.00, notes start on time at 100 % of the beats (within 1/32 beat)\n")

    def test_waltz_at_a_fractional_beat(self):
        score = {}
        compose.waltz(score)
        midi = self.convert(EXAMPLES / "waltz.gym", "--verbose")
        # 25.71 frames a beat: 7 ticks a frame, 180 a beat, 140 bpm; three beats a bar.
        self.assertEqual(midi.ticks_per_beat, 180)
        self.assertEqual([m.tempo for m in midi.tracks[0] if m.type == "set_tempo"], [428571])
        meter = [(m.numerator, m.denominator) for m in midi.tracks[0] if m.type == "time_signature"]
        self.assertEqual(meter, [(3, 4)])
        self.assertEqual(self.stderr, f"vorlane-cli: {EXAMPLES / 'waltz.gym'}: tempo 140.00 bpm, "
                                      "a beat of 25.71 frames, 7 ticks a frame (found in the music), 3/4, "
                                      "notes on rows of 12.857 frames (notes keep to them 0.99), the first "
                                      "downbeat at frame 0.01, notes start on time at 100 % of the beats "
                                      "(within 1/32 beat)\n")
        tracks = tracks_by_name(midi)  # every event on its frame
        self.assertEqual(sorted(tracks), sorted(score))
        # The bass's release rate is 9, the chords' 7.
        for name, composed in score.items():
            with self.subTest(track=name):
                if name.startswith("FM"):
                    ring = compose.ring_frames(9 if name == "FM 1" else 7)
                    fm_notes_as_composed(self, name, notes(tracks[name]), composed, ring)
                else:
                    self.assertEqual([n[:3] for n in notes(tracks[name])], sorted(composed))

    def test_drum_groove_is_a_kit(self):
        score = {}
        compose.drum_groove(score)
        tracks = tracks_by_name(self.convert(EXAMPLES / "drum_groove.gym"))
        self.assertEqual(list(tracks), ["FM 1", "DAC"])
        # A bass drum (36), a snare (40) and a closed hi-hat (42), each sample always its drum.
        for name, composed in score.items():
            with self.subTest(track=name):
                if name == "FM 1":  # the bass, at release rate 10
                    fm_notes_as_composed(self, name, notes(tracks[name]), composed, compose.ring_frames(10))
                else:
                    self.assertEqual([n[:3] for n in notes(tracks[name])], sorted(composed))
        self.assertEqual({n[2] for n in notes(tracks["DAC"])}, {36, 40, 42})

    def test_psg_melody_with_a_fade(self):
        log = compose.Log()
        melody = [(60, 0), (64, 3), (67, 6)]  # note, attenuation it starts at
        for n, start_level in melody:
            log.tone(1, compose.psg_period(n))
            for step in range(8):
                log.volume(1, min(start_level + step, 15)).frames(2)
            log.volume(1, 15).frames(2)
        track = tracks_by_name(self.convert(log))["PSG 2"]
        self.assertEqual(notes(track), [(18 * i, 18 * i + 16, n, velocity_of(a), 11)
                                        for i, (n, a) in enumerate(melody)])
        # The fade: CC 11 every 2 frames, relative to the note's own start, back to full at a note.
        for i, (n, a) in enumerate(melody):
            start = 18 * i
            got = [(t, v) for t, v in expression(track) if start <= t < start + 16]
            want = [(start + 2 * s, compose.velocity(2 * s)) for s in range(1, 8) if a + s < 15]
            if i > 0:
                want.insert(0, (start, 127))
            self.assertEqual(got, want)
        # Each note bends to the period's exact pitch.
        bends = [(t, m.pitch) for t, m in track if m.type == "pitchwheel"]
        for i, (n, _) in enumerate(melody):
            pitch = 69 + 12 * math.log2(compose.PSG_CLOCK / (32 * compose.psg_period(n)) / 440)
            sent = [b for t, b in bends if t <= 18 * i][-1]
            self.assertAlmostEqual(n + sent / 8192 * BEND_RANGE, pitch, delta=0.05)

    def test_latch_carries_across_frames(self):
        period_a, period_b = compose.psg_period(69), compose.psg_period(76)
        key = lambda n: round(69 + 12 * math.log2(compose.PSG_CLOCK / (32 * n) / 440))
        log = compose.Log().volume(0, 0)
        log.psg(0x80 | period_a & 0x0F).frames(1)  # latch tone 0 and its low bits: a high squeak
        log.psg(period_a >> 4).frames(5)  # the high bits a frame later go to the latched register
        # A later data byte alone goes on writing tone 0; its low bits stay those of period_a.
        log.psg(period_b >> 4).frames(5).volume(0, 15).frames(1)
        track = tracks_by_name(self.convert(log))["PSG 1"]
        full = velocity_of(0)
        self.assertEqual(notes(track), [(0, 1, key(period_a & 0x0F), full, 10), (1, 6, 69, full, 10),
                                        (6, 11, key(period_b & 0x3F0 | period_a & 0x0F), full, 10)])

    def test_silenced_and_back_within_a_frame_is_a_new_note(self):
        log = compose.Log().tone(2, compose.psg_period(72)).volume(2, 0).frames(4)
        log.volume(2, 15).volume(2, 1).frames(4)  # off and on again before the frame ends
        log.volume(2, 3).frames(2).volume(2, 15).frames(1)  # a level change is no new note
        track = tracks_by_name(self.convert(log))["PSG 3"]
        self.assertEqual(notes(track), [(0, 4, 72, velocity_of(0), 12), (4, 10, 72, velocity_of(1), 12)])

    def test_noise_hits(self):
        log = compose.Log()
        log.noise(True).volume(3, 0).frames(3).volume(3, 15).frames(5)           # white, full
        log.noise(False, 1).volume(3, 5).frames(4)                               # periodic, -10 dB
        log.noise(True).frames(2).volume(3, 8).frames(2).volume(3, 15).frames(2)  # restart, white
        log.volume(3, 15).noise(False).frames(3)  # written while silent: no hit
        midi = self.convert(log)
        tracks = tracks_by_name(midi)
        self.assertEqual(list(tracks), ["Noise"])
        # Each hit is its energy until it ends or the next starts; the restart's fade is part of
        # its level, and no Expression on drums.
        self.assertEqual(notes(tracks["Noise"]), [(0, 3, 38, compose.noise_velocity(True, [0] * 3), 9),
                                                  (8, 12, 41, compose.noise_velocity(False, [5] * 4), 9),
                                                  (12, 16, 38, compose.noise_velocity(True, [5, 5, 8, 8]), 9)])
        # The drum channel's Volume, before the first hit.
        volume = [(t, m.value) for t, m in tracks["Noise"] if m.type == "control_change" and m.control == 7]
        self.assertEqual(volume, [(0, 127)])
        self.assertEqual(expression(tracks["Noise"]), [])

    def test_dac_bursts_with_the_dac_switched_on_and_off(self):
        log = compose.Log()
        log.pitch(5, 60).key(5, True).frames(10)  # FM 6 sounds while the DAC is off
        log.dac(True)
        for frames in ([1, 1, 1, 0, 1], [1, 1]):   # a one-frame gap doesn't split a hit
            for has in frames:
                (log.samples(20) if has else log).frames(1)
            log.frames(3)
        log.dac(False).frames(2)                      # FM 6 is heard again, still keyed on
        for _ in range(4):
            log.samples(20).frames(1)                 # samples with the DAC off are not heard
        log.dac(True).samples(20).frames(1).dac(False).frames(2).key(5, False).frames(1)
        tracks = tracks_by_name(self.convert(log))
        drum = dac_drum(tracks["DAC"])
        hits = notes(tracks["DAC"])
        self.assertEqual([h[:3] + h[4:] for h in hits], [(10, 15, drum, 9), (18, 20, drum, 9), (29, 30, drum, 9)])
        # Four frames of samples, then two, then one: each hit half the energy of the one before
        # over the time the ear adds it up, 3 dB under it.
        for louder, quieter in zip(hits, hits[1:]):
            self.assertAlmostEqual(decibels(quieter[3], louder[3]), -3.0, delta=0.5)
        # FM 6 stops when the DAC takes its output over, and sounds again once it gives it back.
        self.assertEqual([n[:3] for n in notes(tracks["FM 6"])], [(0, 10, 60), (23, 29, 60), (30, 32, 60)])

    def test_pal_log(self):
        log = compose.Log().tone(0, 254).volume(0, 0).fnum(0, 4, 1083).key(0, True).frames(60)
        log.volume(0, 15).key(0, False).frames(1)
        for flags, psg_clock, fm_clock, division in (((), compose.PSG_CLOCK, NTSC_FM_CLOCK, 30),
                                                     (("--pal",), PAL_PSG_CLOCK, PAL_FM_CLOCK, 25)):
            with self.subTest(flags=flags):
                midi = self.convert(log, *flags)
                # Too few notes for a beat: half a second, which is 25 frames at 50 a second.
                self.assertEqual(midi.ticks_per_beat, division)
                self.assertEqual([m.tempo for m in midi.tracks[0] if m.type == "set_tempo"], [500000])
                tracks = tracks_by_name(midi, 50 if flags else 60)
                for name, hertz in (("PSG 1", psg_clock / (32 * 254)),
                                    ("FM 1", 1083 * 2 ** 4 * fm_clock / (144 * 2 ** 21))):
                    pitch = 69 + 12 * math.log2(hertz / 440)
                    events = tracks[name]
                    note = notes(events)[0][2]
                    bend = [m.pitch for _, m in events if m.type == "pitchwheel"]
                    sounding = note + (bend[-1] if bend else 0) / 8192 * BEND_RANGE
                    self.assertLessEqual(abs(sounding - pitch) * 100, 5, name)

    def test_songs_at_known_tempos(self):
        # (frames a second, frames a beat, flags): beats a driver counts in whole frames.
        for rate, beat, flags in ((60, 20, ()), (60, 24, ()), (60, 30, ()), (60, 36, ()),
                                  (60, 45, ()), (50, 24, ("--pal",)), (50, 40, ("--pal",))):
            with self.subTest(rate=rate, beat=beat):
                log = song(beat)
                midi = self.convert(log, *flags)
                tempo = [m.tempo for m in midi.tracks[0] if m.type == "set_tempo"][0]
                bpm = 60e6 / tempo
                composed = 60 * rate / beat
                self.assertLess(abs(bpm - composed) / composed, 0.001, f"{bpm} for {composed}")
                # A whole number of frames a beat keeps one tick a frame.
                self.assertEqual(midi.ticks_per_beat, beat)
                self.assertAlmostEqual(tempo / midi.ticks_per_beat, 1e6 / rate, delta=1)

    def test_tempo_by_hand(self):
        # 25.71 frames a beat: 7 ticks a frame, 180 a beat, and the tempo asked.
        midi = self.convert(song(24), "--tempo", "140", "--verbose")
        self.assertEqual(midi.ticks_per_beat, 180)
        self.assertEqual([m.tempo for m in midi.tracks[0] if m.type == "set_tempo"], [428571])
        self.assertIn("tempo 140.00 bpm, a beat of 25.71 frames, 7 ticks a frame (set by hand)",
                      self.stderr)
        # The song's 24 frames a beat, heard at 140: every event on its frame.
        self.assertEqual(notes(tracks_by_name(midi)["FM 1"])[:2], [(0, 12, 40, 127, 0), (24, 36, 40, 127, 0)])


def song(beat, bars=8):
    """FM bass on every beat, a PSG melody of mixed lengths, a noise snare on beats 2 and 4."""
    log = compose.Timeline()
    rhythms = [[1, 1, 2], [0.5, 0.5, 1, 1, 1], [1.5, 0.5, 2], [2, 1, 0.5, 0.5]]
    for bar in range(bars):
        b0 = 4 * bar * beat
        for k in range(4):
            log.at(b0 + k * beat, lambda l: l.pitch(0, 40).key(0, True))
            log.at(b0 + k * beat + beat // 2, lambda l: l.key(0, False))
        t = 0.0
        for i, length in enumerate(rhythms[bar % 4]):
            start = b0 + round(t * beat)
            log.at(start, lambda l, n=64 + 2 * i: l.tone(0, compose.psg_period(n)).volume(0, 2))
            log.at(start + round(length * beat) - 2, lambda l: l.volume(0, 15))
            t += length
        for k in (1, 3):
            log.at(b0 + k * beat, lambda l: l.noise(True).volume(3, 0))
            log.at(b0 + k * beat + 4, lambda l: l.volume(3, 15))
    return log.render(compose.Log().algorithm(0, 7), 4 * bars * beat + 2)


if __name__ == "__main__":
    CLI = sys.argv.pop(1)
    EXAMPLES = pathlib.Path(sys.argv.pop(1))
    sys.path.insert(0, str(EXAMPLES))
    import compose  # noqa: E402
    unittest.main(verbosity=2)
