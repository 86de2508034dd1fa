#!/usr/bin/env python3
"""Composes the example .gym logs in this folder, and one VGM.

Each log is a command stream: 00 ends a frame, 01/02 REG DATA write port 0/1 of the YM2612,
03 DATA writes the PSG. Most are bare; headered_packed.gym carries the 428-byte GYMX header with
its commands packed by zlib, as many downloaded logs do. band.vgz is band.gym as a gzipped VGM
1.71 file, as most of the console's music is shared today: its waits in samples, its drum
samples in a data block played by 0x8n commands, a loop point and a GD3 tag. Run it again after
changing a tune; the files are committed beside it.
"""
import gzip
import math
import pathlib
import struct
import sys
import zlib

# F-numbers of one octave from C, as a driver's table would hold them (block 4 = the octave of
# middle C). B is played as F-number 608 of the next block up.
C_TO_A_SHARP = [644, 682, 723, 766, 811, 859, 910, 965, 1022, 1083, 1147]
B_IN_NEXT_BLOCK = 608


def fnum_block(note):
    """Block and F-number for MIDI note `note` (12 * block + 12 is the block's C)."""
    octave, semitone = divmod(note - 12, 12)
    if semitone == 11:
        return octave + 1, B_IN_NEXT_BLOCK
    return octave, C_TO_A_SHARP[semitone]


class Operator:
    """One operator of an FM voice: multiple (0 = one half), total level (0.75 dB a step, 0
    loudest), attack, first and second decay rates, sustain level (3 dB a step), release rate,
    detune and rate scaling, as their registers hold them."""

    def __init__(self, mul, tl, ar, d1r, d2r, sl, rr, dt=0, rs=0):
        self.registers = {0x30: dt << 4 | mul, 0x40: tl, 0x50: rs << 6 | ar, 0x60: d1r,
                          0x70: d2r, 0x80: sl << 4 | rr}
        self.tl = tl


# The operators that sound, by algorithm; the others modulate them.
CARRIERS = [[4], [4], [4], [4], [2, 4], [2, 3, 4], [2, 3, 4], [1, 2, 3, 4]]


class Patch:
    """A whole FM voice: four operators, 1 to 4, and the channel's algorithm and feedback."""

    def __init__(self, algorithm, feedback, operators):
        assert len(operators) == 4
        self.algorithm, self.feedback, self.operators = algorithm, feedback, operators

    def velocity(self, note):
        """The velocity --faithful gives a note of this patch at MIDI note `note`: how loud its
        operators play together (played_db)."""
        block, fnum = fnum_block(note)
        levels = [operator.tl for operator in self.operators]
        multiples = [operator.registers[0x30] & 15 for operator in self.operators]
        db = -played_db(self.algorithm, self.feedback, levels, multiples, 2 ** 21 / (fnum << block))
        return max(1, min(127, round(127 * 10 ** (-db / 40))))

    def ring_frames(self):
        """The most frames --faithful holds a note of this patch past its key-off."""
        return max(ring_frames(self.operators[op - 1].registers[0x80] & 15) for op in CARRIERS[self.algorithm])


# Which operators each of operators 1-4 modulates, by algorithm.
MODULATES = [[[2], [3], [4], []], [[3], [3], [4], []], [[4], [3], [4], []], [[2], [4], [4], []],
             [[2], [], [4], []], [[2, 3, 4], [], [], []], [[2], [], [], []], [[], [], [], []]]
SINE_STEPS = 4096
SINES = [math.sin(2 * math.pi * i / SINE_STEPS) for i in range(SINE_STEPS)]


def played_db(algorithm, feedback, levels, multiples, samples_per_period):
    """How loud the four operators play together, in dB against one carrier at full level, as
    --faithful hears it: unmodulated carriers below the output's clip sum by multiple; otherwise
    the channel is played as ideal sines (a full-level modulator moves its carrier's phase 4
    periods, feedback 1-7 operator 1's by 1/32 ... 2 periods) over a period of the note, or with
    feedback over two at the chip's rate, and the sum clipped at one full-level sine."""
    amp = [0.0 if tl >= 127 else 10 ** (-0.75 * tl / 20) for tl in levels]
    mul = [0.5 if m == 0 else m for m in multiples]
    carriers = CARRIERS[algorithm]
    modulated = (feedback != 0 and amp[0] > 0) or any(amp[op - 1] > 0 for op in range(1, 5) if op not in carriers)
    if not modulated and sum(amp[op - 1] for op in carriers) <= 1:
        by_multiple = {}
        for op in carriers:
            by_multiple[mul[op - 1]] = by_multiple.get(mul[op - 1], 0) + amp[op - 1]
        return 10 * math.log10(sum(a * a for a in by_multiple.values()))
    if feedback != 0 and amp[0] > 0:
        # Feedback goes with the chip's own samples a period (32-512 of them, in quarter octaves).
        per = 2 ** (round(4 * math.log2(min(max(samples_per_period, 32), 512))) / 4)
        settling, measured = int(per), int(2 * per)
    else:
        per = 64
        settling, measured = 0, int((2 if 0.5 in mul else 1) * per)
    fb = 0 if feedback == 0 else 2 ** (feedback - 1) / 32
    last = before = power = 0.0
    for i in range(settling + measured):
        cycle = i / per
        inputs = [0.0] * 5
        out = [0.0] * 5
        for op in range(1, 5):
            phase = mul[op - 1] * cycle + (fb * (last + before) / 2 if op == 1 else 4 * inputs[op])
            out[op] = amp[op - 1] * SINES[math.floor(phase * SINE_STEPS) & (SINE_STEPS - 1)]
            for to in MODULATES[algorithm][op - 1]:
                inputs[to] += out[op]
        before, last = last, out[1]
        if i >= settling:
            y = min(1.0, max(-1.0, sum(out[op] for op in carriers)))
            power += y * y
    return 10 * math.log10(2 * power / measured)


def ring_frames(rr):
    """The most frames --faithful holds a note past its key-off at release rate `rr`: 48 dB down
    (512 steps of attenuation at rate 2 x (2 x RR + 1), key scaling only making it quicker), at
    the NTSC clock's 296 envelope steps a frame."""
    rate = min(63, 2 * (2 * rr + 1))
    per_step = 8 if rate >= 60 else (4 + rate % 4) * 2.0 ** (rate // 4 - 14)
    return math.ceil(512 / (per_step * 7670453 / 432 / 60))


# A reset chip has every rate at 0, so a channel sounds nothing until its patch is written.
# Modulators sit 20-40 steps down: enough for a timbre, not for noise.
E_PIANO = Patch(4, 0, [Operator(1, 30, 31, 10, 3, 3, 7, dt=3), Operator(1, 4, 31, 6, 2, 2, 7),
                       Operator(3, 38, 31, 12, 4, 4, 7, dt=7), Operator(1, 8, 31, 5, 2, 2, 7)])
ORGAN = Patch(7, 0, [Operator(1, 20, 31, 0, 0, 0, 8), Operator(2, 26, 31, 0, 0, 0, 8),
                     Operator(4, 34, 31, 0, 0, 0, 8), Operator(1, 18, 31, 0, 0, 0, 8)])
BASS = Patch(4, 0, [Operator(1, 22, 31, 8, 4, 4, 9), Operator(1, 2, 31, 8, 4, 3, 9),
                    Operator(2, 34, 31, 10, 4, 4, 9), Operator(1, 6, 31, 6, 4, 3, 9)])
PAD = Patch(7, 0, [Operator(1, 22, 24, 0, 1, 1, 6), Operator(2, 30, 22, 0, 1, 1, 6),
                   Operator(1, 24, 26, 0, 1, 1, 6, dt=3), Operator(1, 28, 24, 0, 1, 1, 6)])
LEAD = Patch(4, 5, [Operator(1, 30, 31, 4, 1, 2, 6), Operator(1, 0, 31, 2, 0, 1, 6),
                    Operator(2, 28, 31, 4, 1, 2, 6, dt=3), Operator(1, 0, 31, 2, 0, 1, 6)])
BRASS = Patch(0, 0, [Operator(1, 36, 31, 0, 0, 0, 7), Operator(1, 32, 31, 0, 0, 0, 7),
                     Operator(1, 28, 31, 0, 0, 0, 7), Operator(1, 4, 31, 0, 0, 0, 7)])
BLIP = Patch(4, 3, [Operator(2, 26, 31, 14, 8, 6, 10), Operator(1, 0, 31, 12, 6, 4, 10),
                    Operator(5, 36, 31, 14, 8, 6, 10), Operator(1, 6, 31, 12, 6, 4, 10)])
HARP = Patch(2, 4, [Operator(1, 32, 31, 8, 3, 4, 7), Operator(3, 36, 31, 10, 3, 4, 7),
                    Operator(1, 30, 31, 8, 3, 4, 7), Operator(1, 2, 31, 6, 3, 3, 7)])

# Register offsets of operators 1-4 within a block of registers: the chip orders them 1, 3, 2, 4.
OPERATOR_OFFSET = [0, 8, 4, 12]


class Log:
    def __init__(self):
        self.data = bytearray()

    def frames(self, count):
        self.data += bytes(count)
        return self

    def write(self, port, reg, value):
        self.data += bytes([1 + port, reg, value])
        return self

    def psg(self, value):
        self.data += bytes([3, value])
        return self

    def tone(self, voice, period):
        """PSG tone voice 0-2: a latch byte with the period's low four bits, then the high six."""
        return self.psg(0x80 | voice << 5 | period & 0x0F).psg(period >> 4 & 0x3F)

    def volume(self, voice, attenuation):
        """PSG attenuation of voice 0-3 (3: noise), 0 loudest to 15 off, 2 dB a step."""
        return self.psg(0x90 | voice << 5 | attenuation)

    def noise(self, white, rate=0):
        return self.psg(0xE0 | (4 if white else 0) | rate)

    def dac(self, on):
        """Gives FM channel 6's output to the DAC (register 0x2B bit 7), or back."""
        return self.write(0, 0x2B, 0x80 if on else 0x00)

    def samples(self, count):
        """`count` bytes of a drum sample to the DAC (register 0x2A)."""
        for i in range(count):
            self.write(0, 0x2A, (0x80 + 37 * i) & 0xFF)
        return self

    @staticmethod
    def _port_and_slot(channel):
        """Channel 0-5 of the chip as port and register offset."""
        return divmod(channel, 3)

    def pitch(self, channel, note):
        port, slot = self._port_and_slot(channel)
        block, fnum = fnum_block(note)
        self.write(port, 0xA4 + slot, block << 3 | fnum >> 8)
        self.write(port, 0xA0 + slot, fnum & 0xFF)
        return self

    def key(self, channel, on):
        port, slot = self._port_and_slot(channel)
        code = port << 2 | slot
        return self.write(0, 0x28, (0xF0 if on else 0x00) | code)

    def algorithm(self, channel, algo, feedback=0):
        port, slot = self._port_and_slot(channel)
        return self.write(port, 0xB0 + slot, feedback << 3 | algo)

    def fnum(self, channel, block, fnum):
        port, slot = self._port_and_slot(channel)
        self.write(port, 0xA4 + slot, block << 3 | fnum >> 8)
        return self.write(port, 0xA0 + slot, fnum & 0xFF)

    def level(self, channel, operator, tl):
        """Total level (0.75 dB a step) of operator 1-4."""
        port, slot = self._port_and_slot(channel)
        return self.write(port, 0x40 + OPERATOR_OFFSET[operator - 1] + slot, tl)

    def patch(self, channel, patch, left=True, right=True):
        """Every register of the voice, then its algorithm and stereo, as a driver writes them
        before a channel's first note."""
        port, slot = self._port_and_slot(channel)
        for register in (0x30, 0x40, 0x50, 0x60, 0x70, 0x80):
            for operator, offset in zip(patch.operators, OPERATOR_OFFSET):
                self.write(port, register + offset + slot, operator.registers[register])
        self.algorithm(channel, patch.algorithm, patch.feedback)
        return self.stereo(channel, left, right)

    def stereo(self, channel, left, right):
        port, slot = self._port_and_slot(channel)
        return self.write(port, 0xB4 + slot, (0x80 if left else 0) | (0x40 if right else 0))


def scale():
    """C major from middle C up an octave and back, one note each quarter second."""
    log = Log().patch(0, E_PIANO)
    notes = [60, 62, 64, 65, 67, 69, 71, 72]
    for note in notes + notes[-2::-1]:
        log.pitch(0, note).key(0, True).frames(12).key(0, False).frames(3)
    return log


def chords():
    """Four chords on all six FM channels, both ports, with a sample write stream between."""
    log = Log()
    for channel in range(6):
        log.patch(channel, ORGAN)
    progression = [[48, 60, 64, 67, 72, 76], [45, 57, 60, 64, 69, 72],
                   [41, 53, 57, 60, 65, 69], [43, 55, 59, 62, 67, 71]]
    for chord in progression:
        for channel, note in enumerate(chord):
            log.pitch(channel, note).key(channel, True)
        for frame in range(28):
            log.write(0, 0x2A, 0x80 + frame)  # DAC samples: converted to nothing
            log.frames(1)
        for channel in range(6):
            log.key(channel, False)
        log.frames(2)
    return log


def pan_and_algorithms():
    """Pan left, right, centre and off, and every algorithm, on channels of both ports."""
    log = Log().patch(1, BRASS).pitch(1, 67).key(1, True)
    for left, right in [(True, False), (False, True), (True, True), (False, False)]:
        log.frames(20).stereo(1, left, right)
        log.frames(10).stereo(4, left, right)
    for algo in range(8):
        log.frames(5).algorithm(algo % 6, algo, feedback=algo)
    log.psg(0x9F).psg(0xBF)  # PSG writes are skipped
    return log.frames(10).key(1, False)


def gaps():
    """Silences long enough for delta-times of one to three bytes."""
    log = Log().patch(2, BLIP).pitch(2, 57)
    for gap in [0, 127, 128, 200, 300, 16383, 16384]:
        log.frames(gap).key(2, True).frames(1).key(2, False)
    return log


def expressive():
    """What --faithful hears: vibrato, a slide past the bend range, a fade, two patches, and a
    driver whose octave runs C = 644 to B = 1215 in one block."""
    log = Log()
    log.patch(0, LEAD)
    log.patch(1, ORGAN, right=False)
    # Vibrato on A (block 4, F-number 1083), about a quarter tone deep.
    log.fnum(0, 4, 1083).key(0, True)
    for frame in range(48):
        log.fnum(0, 4, 1083 + [0, 8, 12, 8, 0, -8, -12, -8][frame % 8]).frames(1)
    log.key(0, False).frames(4)
    # A slide from C up an octave, one step a frame.
    log.fnum(0, 4, 644).key(0, True)
    for fnum in range(644, 1289, 16):
        log.fnum(0, 4, fnum).frames(1)
    log.frames(10).key(0, False).frames(4)
    # A fade: both carriers lose 2 steps a frame.
    log.fnum(0, 4, 965).key(0, True)
    for step in range(30):
        log.level(0, 2, 2 * step).level(0, 4, 2 * step + 4).frames(1)
    log.key(0, False).level(0, 2, 0).level(0, 4, 0).frames(4)
    # Channel 2 with its own patch: C to B from one block's table, B at 1215.
    for fnum in [644, 682, 723, 766, 811, 859, 910, 965, 1022, 1083, 1147, 1215]:
        log.fnum(1, 4, fnum).key(1, True).frames(8).key(1, False).frames(2)
    # Back on channel 1: the first patch again, then F-numbers far outside one octave's band.
    for block, fnum in [(4, 1083), (2, 2000), (6, 300), (0, 100)]:
        log.fnum(0, block, fnum).key(0, True).frames(10).key(0, False).frames(2)
    return log


PSG_CLOCK = 3579545
FM_CLOCK = 7670453
BAND_BEAT = 28  # frames: seven a sixteenth, 128.57 beats a minute


def psg_period(note, clock=PSG_CLOCK):
    """The PSG tone period nearest to MIDI note `note`: f = clock / (32 N)."""
    return round(clock / (32 * 440 * 2 ** ((note - 69) / 12)))


def velocity(attenuation_db):
    return max(1, round(127 * 10 ** (-attenuation_db / 40)))


# Where the console mixes the PSG against a full FM carrier, and how much louder than the FM
# programs the synthesizer plays what stands for it (core/faithful/Mix.h): a PSG voice's velocity.
PSG_TONE_DB = -6.7
SQUARE_LEAD_DB = 2.6
NOISE_DB = {True: -7.2, False: -13.6}       # white, periodic
NOISE_DRUM_DB = {True: 0.6, False: 3.5}     # the snare and the low floor tom they play as
DRUM_VOLUME_DB = 4.1                        # the drum channel at Volume 127


def psg_velocity(attenuation):
    """The velocity --faithful gives a PSG tone (Square Lead) at `attenuation`, 2 dB a step."""
    return velocity(2 * attenuation - PSG_TONE_DB + SQUARE_LEAD_DB)


HIT_FRAMES = 12                             # a hit is heard over its first 0.2 s


def noise_velocity(white, attenuations):
    """The velocity --faithful gives a noise hit: its frames' attenuations (a number: held) until
    it ends or the next hit starts, as the energy over its first HIT_FRAMES."""
    if isinstance(attenuations, int):
        attenuations = [attenuations] * HIT_FRAMES
    energy = sum(10 ** (-0.2 * a) for a in attenuations[:HIT_FRAMES]) / HIT_FRAMES
    return velocity(-10 * math.log10(energy) - NOISE_DB[white] + NOISE_DRUM_DB[white] + DRUM_VOLUME_DB)


class Timeline:
    """Writes placed at frames, rendered in frame order into one log."""

    def __init__(self):
        self.writes = {}

    def at(self, frame, write):
        self.writes.setdefault(frame, []).append(write)

    def render(self, log, end):
        for frame in range(end):
            for write in self.writes.get(frame, []):
                write(log)
            log.frames(1)
        return log


def band(score=None):
    """Eight bars of four beats at 28 frames a beat for every sound of the console: FM bass and
    pad, a PSG melody that fades on each note, a PSG pad with vibrato and a PSG arpeggio, noise
    snares (white) and fills (periodic), DAC kicks. `score`, when given, receives what was
    composed: per track name, (start frame, end frame, note, velocity)."""
    score = {} if score is None else score
    t = Timeline()
    beat = BAND_BEAT
    bar_len = 4 * beat

    def note(track, start, end, pitch, vel=127):
        score.setdefault(track, []).append((start, end, pitch, vel))

    chords = [(36, [64, 67], 60), (33, [60, 64], 57), (29, [60, 65], 53), (31, [62, 67], 55)]
    melody = [[(0, 1, 72), (1, 1, 74), (2, 2, 76)],
              [(0, 0.5, 77), (0.5, 0.5, 76), (1, 1, 74), (2, 1, 72), (3, 1, 71)],
              [(0, 1.5, 72), (1.5, 0.5, 69), (2, 2, 65)],
              [(0, 1, 67), (1, 1, 71), (2, 1, 74), (3, 1, 79)]]
    for bar in range(8):
        b0 = bar * bar_len
        root, pad, psg_pad = chords[bar % 4]
        # FM 1: bass on every beat. FM 2 and 3: the chord, a bar long.
        for k in range(4):
            start = b0 + k * beat
            t.at(start, lambda log, n=root: log.pitch(0, n).key(0, True))
            t.at(start + 24, lambda log: log.key(0, False))
            note("FM 1", start, start + 24, root, BASS.velocity(root))
        for ch, n in zip((1, 2), pad):
            t.at(b0, lambda log, ch=ch, n=n: log.pitch(ch, n).key(ch, True))
            t.at(b0 + bar_len - 4, lambda log, ch=ch: log.key(ch, False))
            note(f"FM {ch + 1}", b0, b0 + bar_len - 4, n, PAD.velocity(n))
        # PSG 1: the melody, each note two steps below full and fading a step every 4 frames.
        for offset, length, n in melody[bar % 4]:
            start = b0 + round(offset * beat)
            end = start + round(length * beat) - 2
            t.at(start, lambda log, n=n: log.tone(0, psg_period(n)).volume(0, 2))
            for k in range(1, (end - start + 3) // 4):
                t.at(start + 4 * k, lambda log, a=min(2 + k, 14): log.volume(0, a))
            t.at(end, lambda log: log.volume(0, 15))
            note("PSG 1", start, end, n, psg_velocity(2))
        # PSG 2: a bar-long note with a slight vibrato (one period step every 3 frames).
        period = psg_period(psg_pad)
        t.at(b0, lambda log, p=period: log.tone(1, p).volume(1, 4))
        for k in range(1, (bar_len - 4) // 3):
            t.at(b0 + 3 * k, lambda log, p=period + (-1, 0, 1, 0)[k % 4]: log.tone(1, p))
        t.at(b0 + bar_len - 4, lambda log: log.volume(1, 15))
        note("PSG 2", b0, b0 + bar_len - 4, psg_pad, psg_velocity(4))
        # PSG 3: the chord broken into eighths, two octaves up.
        arpeggio = [root + 24, pad[0], pad[1], pad[0] + 12] * 2
        for k, n in enumerate(arpeggio):
            start = b0 + k * beat // 2
            t.at(start, lambda log, n=n: log.tone(2, psg_period(n)).volume(2, 6))
            t.at(start + 11, lambda log: log.volume(2, 15))
            note("PSG 3", start, start + 11, n, psg_velocity(6))
        # Noise: white snares on beats 2 and 4, a periodic fill on the last eighth of odd bars.
        for k in (1, 3):
            start = b0 + k * beat
            t.at(start, lambda log: log.noise(True).volume(3, 0))
            for d in range(1, 5):
                t.at(start + d, lambda log, a=3 * d: log.volume(3, a))
            t.at(start + 5, lambda log: log.volume(3, 15))
            note("Noise", start, start + 5, 38, noise_velocity(True, [0, 3, 6, 9, 12]))
        if bar % 2 == 1:
            start = b0 + round(3.5 * beat)
            t.at(start, lambda log: log.noise(False, 2).volume(3, 4))
            t.at(start + 6, lambda log: log.volume(3, 15))
            note("Noise", start, start + 6, 41, noise_velocity(False, [4] * 6))
        # DAC: kicks on beats 1 and 3, five frames of samples; the first skips a frame, which
        # doesn't split it.
        for k in (0, 2):
            start = b0 + k * beat
            for d in range(5):
                if not (bar == 0 and k == 0 and d == 2):
                    t.at(start + d, lambda log: log.samples(24))
            note("DAC", start, start + 5, 36)
    log = Log().dac(True)
    log.patch(0, BASS)
    for ch in (1, 2):
        log.patch(ch, PAD)
    return t.render(log, 8 * bar_len + 4)


def arpeggio():
    """An A minor arpeggio on the fifth FM channel (port 1), twice: the loop is the second time."""
    log = Log().patch(4, HARP, right=False)
    for _ in range(2):
        for note in [57, 60, 64, 69, 64, 60]:
            log.pitch(4, note).key(4, True).frames(8).key(4, False).frames(2)
    return log


def gymx(commands, loop_start, **fields):
    """`commands` behind a GYMX header, packed with zlib; text fields in Windows-1252."""
    sizes = [("title", 32), ("game", 32), ("copyright", 32), ("emulator", 32), ("dumper", 32),
             ("comment", 256)]
    header = b"GYMX"
    for name, size in sizes:
        text = fields.get(name, "").encode("cp1252")
        assert len(text) <= size, name
        header += text.ljust(size, b"\0")
    header += struct.pack("<II", loop_start, len(commands))
    return header + zlib.compress(bytes(commands), 9)


def headered_packed():
    # The loop starts where the second round of the arpeggio does: 6 notes of 10 frames.
    return gymx(arpeggio().data, 60, title="Arpeggio in A minor", game="Vorlane examples",
                copyright="Public domain", emulator="examples/compose.py", dumper="Vorlane",
                comment="Composed, not dumped: a header and zlib packing, as real logs have.")


def _voice(log, channel, algorithm, feedback, operators):
    """A whole patch on FM channel 0-5: per operator 1-4 (MUL, TL, AR, D1R, D2R, SL, RR), then
    feedback and algorithm and both outputs on, so that the log sounds on a chip as it reads."""
    port, slot = divmod(channel, 3)
    for op, (mul, tl, ar, d1r, d2r, sl, rr) in zip((0, 8, 4, 12), operators):
        for group, value in ((0x30, mul), (0x40, tl), (0x50, ar), (0x60, d1r), (0x70, d2r),
                             (0x80, sl << 4 | rr), (0x90, 0)):
            log.write(port, group + op + slot, value)
    log.algorithm(channel, algorithm, feedback)
    return log.stereo(channel, True, True)


WALTZ_BPM = 140  # a beat of 25.71 frames


def waltz(score=None):
    """Sixteen bars of a waltz at 140 beats a minute: a beat of 3600 / 140 = 25.71 frames, each
    onset on the frame nearest to its beat, as a driver counting in frames would place it. FM 1
    plays the bass on one, FM 2 and 3 the chord on two and three, PSG 1 the tune. `score`, when
    given, receives per track name (start frame, end frame, note)."""
    score = {} if score is None else score
    beat = 3600 / WALTZ_BPM
    t = Timeline()
    at = lambda beats: round(beats * beat)
    bass = _voice(Log(), 0, 0, 4, [(1, 0x7F, 31, 0, 0, 0, 15), (1, 0x7F, 31, 0, 0, 0, 15),
                                   (1, 0x24, 31, 12, 4, 2, 15), (1, 20, 31, 10, 4, 4, 9)])
    log = _voice(_voice(bass, 1, 4, 0, [(1, 0x30, 31, 8, 2, 3, 7), (1, 30, 31, 8, 2, 3, 7)] * 2),
                 2, 4, 0, [(1, 0x30, 31, 8, 2, 3, 7), (1, 30, 31, 8, 2, 3, 7)] * 2)
    harmony = [(43, 59, 62), (48, 60, 64), (45, 60, 64), (50, 57, 62)]  # G, C, Am, D
    tune = [[(0, 1, 74), (1, 2, 71)], [(0, 2, 72), (2, 1, 76)], [(0, 1, 72), (1, 1, 69), (2, 1, 72)],
            [(0, 3, 74)]]

    def note(track, start, end, pitch):
        score.setdefault(track, []).append((start, end, pitch))

    for bar in range(16):
        root, low, high = harmony[bar % 4]
        b0 = 3 * bar
        t.at(at(b0), lambda l, n=root: l.pitch(0, n).key(0, True))
        t.at(at(b0 + 1) - 3, lambda l: l.key(0, False))
        note("FM 1", at(b0), at(b0 + 1) - 3, root)
        for k in (1, 2):
            for ch, n in ((1, low), (2, high)):
                t.at(at(b0 + k), lambda l, ch=ch, n=n: l.pitch(ch, n).key(ch, True))
                t.at(at(b0 + k) + 12, lambda l, ch=ch: l.key(ch, False))
                note(f"FM {ch + 1}", at(b0 + k), at(b0 + k) + 12, n)
        for offset, length, n in tune[bar % 4]:
            start, end = at(b0 + offset), at(b0 + offset + length) - 2
            t.at(start, lambda l, n=n: l.tone(0, psg_period(n)).volume(0, 3))
            t.at(end, lambda l: l.volume(0, 15))
            note("PSG 1", start, end, n)
    return t.render(log, at(48) + 2)


DRUM_RATE = 133  # samples a frame: 7,980 a second


def _noise(seed):
    """A fixed stream of noise, -1 to 1."""
    while True:
        seed = (seed * 1664525 + 1013904223) & 0xFFFFFFFF
        yield (seed >> 8) / (1 << 23) - 1.0


def _sample(wave):
    return [max(0, min(255, round(128 + v))) for v in wave]


def kick_sample(rate=DRUM_RATE * 60):
    """A bass drum: a sine falling from 150 to 50 Hz, fading over 0.2 s."""
    wave, phase = [], 0.0
    for i in range(int(0.2 * rate)):
        t = i / rate
        phase += 2 * math.pi * (50 + 100 * math.exp(-t / 0.04)) / rate
        wave.append(110 * math.exp(-t / 0.08) * math.sin(phase))
    return _sample(wave)


def snare_sample(rate=DRUM_RATE * 60):
    """A snare: a 185 Hz tone under noise, 0.2 s."""
    noise = _noise(7)
    return _sample(55 * math.exp(-i / rate / 0.06) * math.sin(2 * math.pi * 185 * i / rate) +
                   60 * math.exp(-i / rate / 0.05) * next(noise) for i in range(int(0.2 * rate)))


def hat_sample(rate=DRUM_RATE * 60):
    """A closed hi-hat: white noise, differenced so that it is high, 0.05 s."""
    noise, before, wave = _noise(99), 0.0, []
    for i in range(int(0.05 * rate)):
        now = next(noise)
        wave.append(45 * math.exp(-i / rate / 0.015) * (now - before))
        before = now
    return _sample(wave)


def drum_groove(score=None):
    """Four bars at 30 frames a beat of drums the driver plays through the DAC, 133 samples a
    frame: a bass drum (a falling sine) on one and three, a snare (noise over a tone) on two and
    four, a closed hi-hat (short high noise) on every eighth between, each sample played to its
    end, nothing written between; and an FM bass. `score`, when given, receives per
    track name (start frame, end frame, note)."""
    score = {} if score is None else score
    kick, snare, hat = kick_sample(), snare_sample(), hat_sample()
    frames = 4 * 4 * 30 + 4
    stream = [None] * (frames * DRUM_RATE)
    t = Timeline()

    def play(frame, sample, drum):
        stream[frame * DRUM_RATE:frame * DRUM_RATE + len(sample)] = sample
        score.setdefault("DAC", []).append((frame, frame + math.ceil(len(sample) / DRUM_RATE), drum))

    for beat in range(16):
        b0 = 30 * beat
        play(b0, kick if beat % 2 == 0 else snare, 36 if beat % 2 == 0 else 40)
        play(b0 + 15, hat, 42)
        n = [33, 33, 40, 38][beat // 4]
        t.at(b0, lambda l, n=n: l.pitch(0, n).key(0, True))
        t.at(b0 + 20, lambda l: l.key(0, False))
        score.setdefault("FM 1", []).append((b0, b0 + 20, n))
    for frame in range(frames):
        t.at(frame, lambda l, f=frame: [l.write(0, 0x2A, v) for v in stream[f * DRUM_RATE:(f + 1) * DRUM_RATE]
                                        if v is not None])
    log = _voice(Log().dac(True), 0, 0, 5, [(1, 0x7F, 31, 0, 0, 0, 15), (1, 0x7F, 31, 0, 0, 0, 15),
                                            (1, 0x20, 31, 14, 6, 3, 15), (1, 16, 31, 12, 6, 5, 10)])
    return t.render(log, frames)


VGM_SAMPLE_RATE = 44100
VGM_FRAME = 735  # samples in a 60th of a second
VGM_HEADER = 0x100


def gd3(texts):
    """A GD3 tag: "Gd3 ", version 1.00, the length, then the eleven texts in UTF-16LE, each
    ended by a zero unit: track, game, system and author in English and in the original
    language, the date, the ripper, the notes."""
    assert len(texts) == 11
    body = b"".join(text.encode("utf-16-le") + b"\0\0" for text in texts)
    return b"Gd3 " + struct.pack("<II", 0x100, len(body)) + body


def vgm(commands, loop_frame, texts):
    """The writes of a log as a VGM 1.71 file: the DAC's samples (port 0, register 0x2A) in a
    data block, each played by an 0x8n command that waits a few samples; each frame's waits add
    up to 735 samples, so the file converts as the log does. The loop starts at `loop_frame`."""
    data = bytes(commands)
    frames = [[]]
    i = 0
    while i < len(data):
        if data[i] == 0:
            frames.append([])
            i += 1
        elif data[i] == 3:
            frames[-1].append(data[i:i + 2])
            i += 2
        else:
            frames[-1].append(data[i:i + 3])
            i += 3
    is_sample = lambda command: command[0] == 1 and command[1] == 0x2A
    bank = bytes(c[2] for frame in frames for c in frame if is_sample(c))
    body = bytearray(b"\x67\x66\x00" + struct.pack("<I", len(bank)) + bank)
    samples = 0
    loop_at = None
    for index, frame in enumerate(frames):
        if index == loop_frame:
            loop_at = VGM_HEADER + len(body)
            loop_samples = samples
        count = sum(map(is_sample, frame))
        spacing = min(15, (VGM_FRAME - 1) // count) if count else 0
        waited = 0
        for command in frame:
            if command[0] == 3:
                body += bytes([0x50, command[1]])
            elif is_sample(command):
                body.append(0x80 + spacing)
                waited += spacing
            else:
                body += bytes([0x52 + command[0] - 1, command[1], command[2]])
        if index + 1 < len(frames):  # a frame byte followed
            rest = VGM_FRAME - waited
            body += b"\x62" if rest == VGM_FRAME else b"\x61" + struct.pack("<H", rest)
            samples += VGM_FRAME
        else:
            samples += waited
    body.append(0x66)
    tag = gd3(texts)
    header = bytearray(VGM_HEADER)
    size = VGM_HEADER + len(body) + len(tag)
    tag_at = VGM_HEADER + len(body)
    struct.pack_into("<4sIIIIIIIIIII", header, 0, b"Vgm ", size - 0x04, 0x171, PSG_CLOCK, 0,
                     tag_at - 0x14, samples, loop_at - 0x1C, samples - loop_samples, 60, 0, 0)
    struct.pack_into("<HBBI", header, 0x28, 0x0009, 16, 0, FM_CLOCK)  # the console's PSG noise
    struct.pack_into("<I", header, 0x34, VGM_HEADER - 0x34)
    return bytes(header + body + tag)


def band_vgz():
    # The loop starts with the fifth bar, as the chords come round again.
    texts = ["Eight Bars for Every Voice", "すべての声のための八小節",
             "Vorlane Examples", "ボーランの例",
             "Sega Mega Drive / Genesis", "セガメガドライブ",
             "Vorlane", "ボーラン",
             "2026", "examples/compose.py",
             "Composed, not ripped: band.gym as a VGM, its drum samples in a data block."]
    return gzip.compress(vgm(band().data, 4 * 4 * BAND_BEAT, texts), 9, mtime=0)


EXAMPLES = {
    "scale.gym": scale,
    "chords.gym": chords,
    "pan_and_algorithms.gym": pan_and_algorithms,
    "gaps.gym": gaps,
    "expressive.gym": expressive,
    "band.gym": band,
    "headered_packed.gym": headered_packed,
    "waltz.gym": waltz,
    "drum_groove.gym": drum_groove,
    "band.vgz": band_vgz,
}


def main(folder):
    folder = pathlib.Path(folder)
    for name, compose in EXAMPLES.items():
        log = compose()
        (folder / name).write_bytes(bytes(log.data if isinstance(log, Log) else log))


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).parent)
