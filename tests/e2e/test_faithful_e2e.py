#!/usr/bin/python3
"""End-to-end checks of vorlane-cli --faithful: every track read back with mido, the sounding
pitch rebuilt from notes and bends frame by frame and held against the pitch the chip's registers
give, and the events checked for junk.

Usage: test_faithful_e2e.py VORLANE_CLI EXAMPLES_DIR
"""
import math
import pathlib
import random
import struct
import subprocess
import sys
import tempfile
import unittest

import mido

from midi_frames import frame_of, lead_in

sys.path.insert(0, str(pathlib.Path(__file__).parent))
from test_cli_e2e import command_stream, header_of  # noqa: E402  (the same reading of a log file)

CLI = None
EXAMPLES = None

CLOCK = 7670453
FM_CHANNELS = [0, 1, 2, 4, 5, 6]
CARRIERS = [[4], [4], [4], [4], [2, 4], [2, 3, 4], [2, 3, 4], [1, 2, 3, 4]]  # by algorithm
# What each operator modulates, by algorithm: 0 is 1 > 2 > 3 > 4, 4 is 1 > 2 and 3 > 4, ...
MODULATES = [{1: [2], 2: [3], 3: [4]}, {1: [3], 2: [3], 3: [4]}, {1: [4], 2: [3], 3: [4]},
             {1: [2], 2: [4], 3: [4]}, {1: [2], 3: [4]}, {1: [2, 3, 4]}, {1: [2]}, {}]
KEY_BIT = {1: 0x10, 2: 0x20, 3: 0x40, 4: 0x80}
OFFSET = {1: 0, 2: 8, 3: 4, 4: 12}  # the chip orders the operators' registers 1, 3, 2, 4
BEND_RANGE = 12  # semitones either way, as RPN 0 sets it on every voice track
CENTS = 5


def chip_frames(log):
    """What the chip sounds, read from the registers on its own: per frame, per channel index,
    (pitch or None, the pitch of an attack within the frame or None, the release) at the end of
    the frame; the release, while the channel is keyed off, is (the pitch it rings at, frames
    since the key-off, the most frames it can ring: its slowest carrier's release from full
    loudness to silence). A register never written holds what lets a channel sound: MUL 1,
    attack rate 31, release rate 15, both outputs on."""
    regs = [[0] * 256, [0] * 256]
    for port in (0, 1):
        for slot in range(3):
            regs[port][0xB4 + slot] = 0xC0
            for op in OFFSET.values():
                regs[port][0x30 + op + slot] = 1
                regs[port][0x50 + op + slot] = 31
                regs[port][0x80 + op + slot] = 15
    released = {}  # channel: frames since its key-off
    fnum = {ch: (0, 0) for ch in FM_CHANNELS}  # block, F-number once the low byte is written
    keys = {ch: 0 for ch in FM_CHANNELS}
    latch = 0
    frames = []
    attacked = {}  # channel: the keys of its attack in this frame
    written = False

    def keyed(ch):
        algo = regs[ch >> 2][0xB0 + (ch & 3)] & 7
        return any(keys[ch] & KEY_BIT[op] for op in CARRIERS[algo])

    def heard(ch, key_bits):
        """The pitch the channel sounds with these operators keyed, or None."""
        r, slot = regs[ch >> 2], ch & 3
        if r[0xB4 + slot] & 0xC0 == 0:
            return None
        algo = r[0xB0 + slot] & 7
        level_of = {op: r[0x40 + OFFSET[op] + slot] & 0x7F for op in (1, 2, 3, 4)}
        sounds = {op for op in (1, 2, 3, 4) if key_bits & KEY_BIT[op] and r[0x50 + OFFSET[op] + slot] & 0x1F}
        loudest = min((level_of[op] for op in sounds if op in CARRIERS[algo]), default=127)
        counted = set()
        for op in (4, 3, 2, 1):
            level = level_of[op]
            if op not in sounds:
                continue
            if op in CARRIERS[algo]:
                # A carrier more than 16 levels (12 dB) under the loudest adds a faint partial,
                # not the pitch.
                if level < 127 and level - loudest <= 16:
                    counted.add(op)
            elif level < 0x40 and any(t in counted for t in MODULATES[algo].get(op, [])):
                counted.add(op)
        if not any(op in CARRIERS[algo] for op in counted):
            return None
        halves = 0
        for op in counted:
            mul = r[0x30 + OFFSET[op] + slot] & 0x0F
            halves = math.gcd(halves, 2 * mul if mul else 1)
        block, number = fnum[ch]
        if not number:
            return None
        if all((2 * (r[0x30 + OFFSET[op] + slot] & 0x0F) or 1) >= 3 * halves for op in counted):
            # Every operator at three times their fundamental or more: the pitch is a strong
            # partial's (which may be past MIDI's notes), as the chip-model tests check against
            # the emulator; not compared here.
            return math.nan
        p = 69 + 12 * math.log2(number * 2 ** block * CLOCK / (144 * 2 ** 21) * halves / 2 / 440)
        if not 0 <= round(p) <= 127:
            return None
        # Below C1 the MIDI plays the octaves up to it.
        return p + 12 * math.ceil((23.5 - p) / 12) if p < 23.5 else p

    def release_frames(ch):
        """The most frames a release of the channel's carriers rings: 1023 steps of attenuation
        at its slowest release rate (2 x RR + 1, doubled; key scaling only makes it faster)."""
        r, slot = regs[ch >> 2], ch & 3
        most = 0
        for op in CARRIERS[r[0xB0 + slot] & 7]:
            rate = min(63, 2 * (2 * (r[0x80 + OFFSET[op] + slot] & 15) + 1))
            per_step = 8 if rate >= 60 else (4 + rate % 4) * 2.0 ** (rate // 4 - 14)
            most = max(most, math.ceil(1023 / (per_step * CLOCK / 432 / 60)) + 1)
        return most

    def sample():
        frame = {}
        for ch in FM_CHANNELS:
            now = heard(ch, keys[ch])
            tail = None
            if not keyed(ch) and ch in released:
                released[ch] += 1
                tail = (heard(ch, 0xF0), released[ch], release_frames(ch))
            frame[ch] = (now, heard(ch, attacked[ch]) if ch in attacked else None, tail)
        frames.append(frame)
        attacked.clear()

    pos = 0
    while pos < len(log):
        cmd = log[pos]
        if cmd == 0:
            sample()
            written = False
        elif cmd in (1, 2):
            port, reg, data = cmd - 1, log[pos + 1], log[pos + 2]
            pos += 2
            written = True
            regs[port][reg] = data
            if reg == 0x28 and data & 3 != 3:
                ch = data & 7
                before = keyed(ch)
                keys[ch] = data & 0xF0
                if not before and keyed(ch):
                    attacked[ch] = keys[ch]
                if before and not keyed(ch) or ch in attacked and not keyed(ch):
                    released[ch] = 0
            elif 0xA4 <= reg <= 0xA6:
                latch = data
            elif 0xA0 <= reg <= 0xA2:
                fnum[port * 4 + reg - 0xA0] = ((latch >> 3) & 7, (latch & 7) << 8 | data)
        elif cmd == 3:
            pos += 1
        pos += 1
    if written:
        sample()
    return frames


def expected_conductor(data, frames):
    """The first track's events for a log file of `frames` frames: the header's text, the tempo
    and meter, the loop where it starts within the song."""
    header = header_of(data)
    meter = [(0, "set_tempo", None), (0, "time_signature", None)]
    if not header:
        return meter
    text = lambda at: header[at:at + 32].split(b"\0")[0].decode("cp1252")
    events = [(0, "track_name", text(4)), (0, "text", "game: " + text(36)), (0, "copyright", text(68))]
    events = [e for e in events if e[2] not in ("", "game: ")] + meter
    loop = struct.unpack_from("<I", header, 0x1A4)[0]
    return events + ([(loop, "marker", "loop start")] if 0 < loop < frames else [])


def ticks_per_frame(midi, rate=60):
    """The ticks of one frame: a beat's ticks over its frames, which the tempo gives."""
    tempo = [m.tempo for m in midi.tracks[0] if m.type == "set_tempo"][0]
    ticks = midi.ticks_per_beat * 1e6 / rate / tempo
    assert abs(ticks - round(ticks)) < 1e-3, f"a frame is {ticks} ticks"
    return round(ticks)


def in_frames(midi, track):
    """A track's events as (frame, message), the conductor's "start" marker left out. Every event
    lies on a frame's first tick behind the lead-in, or within half a frame of it, where a
    driver's row was rounded to that frame and goes back on the grid."""
    per_frame = ticks_per_frame(midi)
    lead = lead_in(midi)
    tick, events = 0, []
    for message in track:
        tick += message.time
        if message.type == "marker" and message.text == "start":
            continue
        frame, off = frame_of(tick, lead, per_frame)
        if message.type != "end_of_track":
            assert 2 * abs(off) <= per_frame, f"{message} at tick {tick}, off the frames of {per_frame} ticks"
        events.append((frame, message))
    return events


def voice_tracks(midi):
    """Each voice's track as (channel, [(frame, message)]), the first (conductor) track apart."""
    tracks = []
    for track in midi.tracks[1:]:
        events, channels = in_frames(midi, track), set()
        for _, message in events:
            if hasattr(message, "channel"):
                channels.add(message.channel)
        assert len(channels) == 1, f"{track.name} uses channels {channels}"
        tracks.append((channels.pop(), events))
    return tracks


def sounding_pitch(events, frame_count):
    """Per tick: the pitch the track sounds at the end of that tick (note + bend), or None."""
    pitches = []
    note, bend, i = None, 0, 0
    for tick in range(frame_count):
        while i < len(events) and events[i][0] == tick:
            m = events[i][1]
            if m.type == "note_on":
                note = m.note
            elif m.type == "note_off":
                note = None
            elif m.type == "pitchwheel":
                bend = m.pitch
            i += 1
        pitches.append(None if note is None else note + bend / 8192 * BEND_RANGE)
    return pitches


def junk(events):
    """Every event that sends nothing new: a Note Off for a silent note, a note of no length, a
    controller, bend or program repeating its last value."""
    found = []
    on = None  # (note, tick)
    last = {}
    for tick, m in events:
        if m.type == "note_on":
            if on is not None:
                found.append(f"{tick}: note_on over a sounding note")
            on = (m.note, tick)
        elif m.type == "note_off":
            if on is None or on[0] != m.note:
                found.append(f"{tick}: note_off for a silent note {m.note}")
            elif on[1] == tick:
                found.append(f"{tick}: zero-length note {m.note}")
            on = None
        elif m.type in ("control_change", "pitchwheel", "program_change"):
            key, value = {"control_change": (("cc", getattr(m, "control", 0)), getattr(m, "value", 0)),
                          "pitchwheel": ("bend", getattr(m, "pitch", 0)),
                          "program_change": ("program", getattr(m, "program", 0))}[m.type]
            if last.get(key) == value:
                found.append(f"{tick}: {m} repeats its value")
            last[key] = value
    return found


def run(*args):
    return subprocess.run([CLI, *map(str, args)], capture_output=True, text=True, timeout=60)


def random_log(seed, frames=600):
    """Register writes a driver might make, at random: keys, frequencies (any block and
    F-number), levels, multiples, attack rates, algorithms and pan on all six channels. The
    attack rates are quick enough to be heard in the frame of the key-on, and the releases are
    the quickest: this chip model has no envelopes."""
    rng = random.Random(seed)
    log = bytearray()
    for _ in range(frames):
        for _ in range(rng.randrange(4)):
            ch = rng.choice(FM_CHANNELS)
            port, slot = ch >> 2, ch & 3
            kind = rng.randrange(7)
            if kind == 0:
                log += bytes([1, 0x28, rng.choice([0xF0, 0x00, 0x80, 0x10]) | ch])
            elif kind == 6:  # a retrigger, or a blip keyed on and off within the frame
                log += bytes([1, 0x28, ch, 1, 0x28, 0xF0 | ch] if rng.randrange(2) else [1, 0x28, 0xF0 | ch, 1, 0x28, ch])
            elif kind in (1, 2):
                high = rng.randrange(64)
                log += bytes([1 + port, 0xA4 + slot, high, 1 + port, 0xA0 + slot, rng.randrange(256)])
            elif kind == 3:
                step = rng.choice([-3, 3, -20, 20])  # vibrato and jumps on the current pitch
                log += bytes([1 + port, 0xA0 + slot, rng.randrange(256) if step > 10 else 0x80 + step])
            elif kind == 4:
                group = rng.choice([0x30, 0x40, 0x40, 0x50])  # multiple, level, attack rate
                value = {0x30: rng.randrange(16), 0x40: rng.randrange(128),
                         0x50: rng.choice([31, rng.randrange(20, 32)])}[group]
                log += bytes([1 + port, group + rng.choice([0, 4, 8, 12]) + slot, value])
            else:
                log += bytes([1 + port, rng.choice([0xB0, 0xB4]) + slot, rng.randrange(256)])
        log.append(0)
    return bytes(log)


class Faithful(unittest.TestCase):
    def convert(self, log_path, *flags):
        out = pathlib.Path(self.tmp) / (log_path.stem + ".mid")
        result = run("--faithful", *flags, log_path, out)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, f"{log_path} -> {out} ({out.stat().st_size} bytes)\n")
        return mido.MidiFile(str(out), clip=False)

    def logs(self):
        logs = sorted(EXAMPLES.glob("*.gym"))
        for seed in range(3):
            path = pathlib.Path(self.tmp) / f"random{seed}.gym"
            path.write_bytes(random_log(seed))
            logs.append(path)
        return logs

    def setUp(self):
        self._dir = tempfile.TemporaryDirectory()
        self.tmp = self._dir.name

    def tearDown(self):
        self._dir.cleanup()

    def test_sounding_pitch_follows_the_chip_within_five_cents(self):
        for log in self.logs():
            with self.subTest(log=log.name):
                frames = chip_frames(command_stream(log.read_bytes()))
                midi = self.convert(log)
                by_channel = {ch: sounding_pitch(events, len(frames)) for ch, events in voice_tracks(midi)}
                compared = 0
                for ch in FM_CHANNELS:
                    heard = by_channel.get(ch, [None] * len(frames))
                    for t, frame in enumerate(frames):
                        chip, attacked, tail = frame[ch]
                        # A note keyed on and off within one frame sounds for that frame.
                        expected = chip if chip is not None else attacked
                        if expected is None and heard[t] is not None and tail and tail[1] <= tail[2]:
                            expected = tail[0]  # its release rings on at the pitch the chip holds
                        if expected is None:
                            self.assertIsNone(heard[t], f"channel {ch} sounds at frame {t}")
                            continue
                        if math.isnan(expected):
                            continue
                        self.assertIsNotNone(heard[t], f"channel {ch} silent at frame {t}")
                        self.assertLessEqual(abs(heard[t] - expected) * 100, CENTS,
                                             f"channel {ch} frame {t}: {heard[t]} for {expected}")
                        compared += 1
                self.assertGreater(compared, 0)

    def test_every_track_reads_and_is_named_and_free_of_junk(self):
        names = {0: ("FM 1",), 1: ("FM 2",), 2: ("FM 3",), 4: ("FM 4",), 5: ("FM 5",), 6: ("FM 6",),
                 9: ("Noise", "DAC"), 10: ("PSG 1",), 11: ("PSG 2",), 12: ("PSG 3",)}
        for log in self.logs():
            with self.subTest(log=log.name):
                midi = self.convert(log)
                self.assertEqual(midi.type, 1)
                conductor = []
                for frame, m in in_frames(midi, midi.tracks[0])[:-1]:
                    if m.type == "set_tempo":  # whatever the beat, a frame is whole ticks
                        per_frame = ticks_per_frame(midi)
                        self.assertAlmostEqual(m.tempo * per_frame / midi.ticks_per_beat, 1e6 / 60, delta=1)
                    if m.type == "time_signature":  # 4/4 or 3/4, a click a quarter
                        self.assertIn((m.numerator, m.denominator), [(4, 4), (3, 4)])
                        self.assertEqual((m.clocks_per_click, m.notated_32nd_notes_per_beat), (24, 8))
                    value = {"set_tempo": None, "time_signature": None, "track_name": "name"}.get(m.type, "text")
                    conductor.append((frame, m.type, value and getattr(m, value)))
                frames = len(chip_frames(command_stream(log.read_bytes())))
                self.assertEqual(conductor, expected_conductor(log.read_bytes(), frames))
                channels = []
                for ch, events in voice_tracks(midi):
                    channels.append(ch)
                    self.assertEqual(events[0][1].type, "track_name")
                    self.assertIn(events[0][1].name, names[ch])
                    self.assertEqual(events[-1][1].type, "end_of_track")
                    self.assertTrue(any(m.type == "note_on" for _, m in events), "a track sounds")
                    self.assertEqual(junk(events), [])
                    # General MIDI programs a listener would pick: no percussion or effects for FM
                    # but the Synth Drum for its drums (these logs' random keys make many hits of a
                    # frame or two), Square Lead for the PSG's square waves.
                    programs = {m.program for _, m in events if m.type == "program_change"}
                    self.assertTrue(all(p < 112 or p == 118 for p in programs), programs)
                    if ch >= 10:
                        self.assertEqual(programs, {80})
                self.assertEqual(channels, sorted(channels))

    def test_a_voice_that_never_sounds_gets_no_track(self):
        log = pathlib.Path(self.tmp) / "codes.gym"
        # Key-ons for codes 3 and 7 name no channel; channel 2 is keyed but has no frequency.
        log.write_bytes(bytes([1, 0x28, 0xF3, 1, 0x28, 0xF7, 1, 0x28, 0xF2, 0, 0, 1, 0x28, 0x02]))
        self.assertEqual(len(self.convert(log).tracks), 1)

    def test_switches_leave_out_their_part(self):
        log = EXAMPLES / "expressive.gym"
        types = lambda midi: {(m.type, getattr(m, "control", None)) for t in midi.tracks for m in t}
        full = types(self.convert(log))
        for flag, gone in [("--no-bends", ("pitchwheel", None)), ("--no-levels", ("control_change", 11)),
                           ("--no-patches", ("program_change", None))]:
            with self.subTest(flag=flag):
                self.assertIn(gone, full)
                self.assertNotIn(gone, types(self.convert(log, flag)))

    def test_the_vibrato_as_bends_or_as_modulation(self):
        log = pathlib.Path(self.tmp) / "vibrato.gym"
        # Channel 1, operator 4 alone (algorithm 7), an A held a second at FMS 6 with the LFO on.
        writes = [(0xB0, 7), (0xB4, 0xC6), (0x40, 0x7F), (0x44, 0x7F), (0x48, 0x7F), (0x4C, 0),
                  (0xA4, 0x24), (0xA0, 0x3B), (0x28, 0xF0), (0x22, 0x08)]
        log.write_bytes(b"".join(bytes([1, r, d]) for r, d in writes) + bytes(60) + bytes([1, 0x28, 0, 0]))
        for flags, bends, modulation in [((), True, False), (("--modulation",), False, True),
                                         (("--modulation", "--no-bends"), False, False)]:
            with self.subTest(flags=flags):
                events = [m for t in self.convert(log, *flags).tracks for m in t]
                wheels = {m.pitch for m in events if m.type == "pitchwheel"}
                cc1 = [m.value for m in events if m.type == "control_change" and m.control == 1]
                notes = [m for m in events if m.type == "note_on" and m.velocity > 0]
                self.assertEqual(len(notes), 1)
                # Bends both ways, 40 cents (273 at a range of 12 semitones) from the centre.
                self.assertEqual(bool(wheels) and min(wheels) < -200 and max(wheels) > 200, bends, wheels)
                self.assertEqual(cc1, [102, 0] if modulation else [])

    def test_batch_converts_faithfully_too(self):
        out = pathlib.Path(self.tmp) / "out"
        out.mkdir()
        result = run("--faithful", "-o", out, EXAMPLES / "scale.gym")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(mido.MidiFile(str(out / "scale.mid")).type, 1)


if __name__ == "__main__":
    CLI = sys.argv.pop(1)
    EXAMPLES = pathlib.Path(sys.argv.pop(1))
    unittest.main(verbosity=2)
