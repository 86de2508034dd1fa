#!/usr/bin/python3
"""Hears composed FM patches on the chip emulator: the note a listener takes each one for.

Each patch is keyed on channel 1 for 40 frames at F-number 1083, block 4 (the chip's A4, MIDI 69
at multiple 1) in a bare .gym log, played by vorlane-chip-render (libgme) alone. Of the sound from
its 12th to its 32nd frame, the magnitude spectrum gives:
- the note heard: the strongest pitch class (55 Hz to 10 kHz, magnitudes summed into the twelve
  classes, as the listening benchmark's chroma), at the lowest octave whose partial is within 6 dB
  of that class's strongest (test_pitch_chip.cpp judges the emulator's sound so);
- the strongest partial.
It prints both beside the note the gcd of the operators' multiples gives and the note of the
faithful conversion (vorlane-cli --faithful, its first note), so that rows of the pitch test can
be read off, where the two differ seen, and the renders (--keep) listened to.

Usage: tests/support/hear_patches.py [--build build] [--keep DIR]
"""

import argparse
import math
import os
import subprocess
import sys
import tempfile
import wave

import mido
import numpy as np

RATE = 44100
FNUM, BLOCK = 1083, 4
BASE_NOTE = 69  # the note of multiple 1
OFFSETS = [0x0, 0x8, 0x4, 0xC]  # operators 1-4

# name, algorithm, feedback, (multiple, total level) of operators 1-4 (level 127: silent)
PATCHES = [
    ("carrier 1", 7, 0, [(1, 127), (1, 127), (1, 127), (1, 0)]),
    ("carrier 2", 7, 0, [(1, 127), (1, 127), (1, 127), (2, 0)]),
    ("carrier 1, modulator 2 soft", 4, 0, [(1, 127), (1, 127), (2, 0x30), (1, 0)]),
    ("carrier 1, modulator 2", 4, 0, [(1, 127), (1, 127), (2, 0x18), (1, 0)]),
    ("carrier 2, modulator 1", 4, 0, [(1, 127), (1, 127), (1, 0x18), (2, 0)]),
    ("carrier 1, modulator 3", 4, 0, [(1, 127), (1, 127), (3, 0x18), (1, 0)]),
    ("carrier 3, modulator 1", 4, 0, [(1, 127), (1, 127), (1, 0x18), (3, 0)]),
    ("carrier 2, modulator 3", 4, 0, [(1, 127), (1, 127), (3, 0x18), (2, 0)]),
    ("carrier 3, modulator 2", 4, 0, [(1, 127), (1, 127), (2, 0x18), (3, 0)]),
    ("carrier 4, modulator 1", 4, 0, [(1, 127), (1, 127), (1, 0x18), (4, 0)]),
    ("carrier 5, modulator 1", 4, 0, [(1, 127), (1, 127), (1, 0x18), (5, 0)]),
    ("carrier 1, modulator 7", 4, 0, [(1, 127), (1, 127), (7, 0x18), (1, 0)]),
    ("carrier 2, modulator 7", 4, 0, [(1, 127), (1, 127), (7, 0x18), (2, 0)]),
    ("carrier 5, modulator 7", 4, 0, [(1, 127), (1, 127), (7, 0x18), (5, 0)]),
    ("carrier 5, modulator 7 loud", 4, 0, [(1, 127), (1, 127), (7, 0x08), (5, 0)]),
    ("carrier 5, modulator 7 soft", 4, 0, [(1, 127), (1, 127), (7, 0x30), (5, 0)]),
    ("carrier 7, modulator 5", 4, 0, [(1, 127), (1, 127), (5, 0x18), (7, 0)]),
    ("carrier 3, modulator 7", 4, 0, [(1, 127), (1, 127), (7, 0x18), (3, 0)]),
    ("carrier 3, modulator 5", 4, 0, [(1, 127), (1, 127), (5, 0x18), (3, 0)]),
    ("carrier 4, modulator 7", 4, 0, [(1, 127), (1, 127), (7, 0x18), (4, 0)]),
    ("carrier 6, modulator 5", 4, 0, [(1, 127), (1, 127), (5, 0x18), (6, 0)]),
    ("carrier 7, modulator 11", 4, 0, [(1, 127), (1, 127), (11, 0x18), (7, 0)]),
    ("carrier 11, modulator 7", 4, 0, [(1, 127), (1, 127), (7, 0x18), (11, 0)]),
    ("carriers 7 and 11", 7, 0, [(1, 127), (1, 127), (7, 0), (11, 0)]),
    ("carriers 7 and 11, 11 softer", 7, 0, [(1, 127), (1, 127), (7, 0), (11, 8)]),
    ("carriers 2 and 3", 7, 0, [(1, 127), (1, 127), (2, 0), (3, 0)]),
    ("carriers 3 and 5", 7, 0, [(1, 127), (1, 127), (3, 0), (5, 0)]),
    ("carriers 4 and 5", 7, 0, [(1, 127), (1, 127), (4, 0), (5, 0)]),
    ("carriers 5 and 7", 7, 0, [(1, 127), (1, 127), (5, 0), (7, 0)]),
    ("carriers 1 and 7", 7, 0, [(1, 127), (1, 127), (1, 0), (7, 0)]),
    ("carrier 7 alone", 7, 0, [(1, 127), (1, 127), (1, 127), (7, 0)]),
    ("carrier 5, modulator half", 4, 0, [(1, 127), (1, 127), (0, 0x18), (5, 0)]),
    ("carrier 3, modulator half", 4, 0, [(1, 127), (1, 127), (0, 0x18), (3, 0)]),
]


def compose(alg, feedback, ops):
    log = bytearray()

    def write(reg, data):
        log.extend([1, reg, data])

    write(0x22, 0)
    write(0x27, 0)
    write(0x2B, 0)
    write(0xB0, feedback << 3 | alg)
    write(0xB4, 0xC0)
    for op, (mul, tl) in enumerate(ops):
        at = OFFSETS[op]
        write(0x30 + at, mul)
        write(0x40 + at, tl)
        write(0x50 + at, 31)
        write(0x60 + at, 0)
        write(0x70 + at, 0)
        write(0x80 + at, 0x0F)
        write(0x90 + at, 0)
    write(0xA4, BLOCK << 3 | FNUM >> 8)
    write(0xA0, FNUM & 0xFF)
    log.extend([0, 0])
    write(0x28, 0xF0)
    log.extend([0] * 40)
    write(0x28, 0x00)
    log.extend([0] * 5)
    return bytes(log)


def midi_of(freq):
    return 69 + 12 * np.log2(freq / 440.0)


def heard_note(samples):
    """(the note heard, the strongest partial's note) of a render, as whole notes."""
    size = 1 << 15
    window = samples[:size] * np.hanning(min(size, len(samples)))
    spectrum = np.abs(np.fft.rfft(window, size))
    freqs = np.fft.rfftfreq(size, 1.0 / RATE)
    pitched = (freqs >= 55) & (freqs <= 10000)
    classes = np.round(midi_of(freqs[pitched])).astype(int) % 12
    chroma = np.bincount(classes, weights=spectrum[pitched], minlength=12)
    strongest = int(np.argmax(chroma))
    levels = {}
    for note in range(strongest, 128, 12):
        centre = 440.0 * 2 ** ((note - 69) / 12)
        low, high = np.searchsorted(freqs, [centre * 2 ** (-1 / 36), centre * 2 ** (1 / 36)])
        if high > low and 20 <= centre < 10000:
            levels[note] = spectrum[low:high].max()
    best = max(levels.values())
    heard = min(n for n, level in levels.items() if level >= best / 2)
    audible = (freqs >= 20) & (freqs <= 10000)
    peak = int(round(float(midi_of(freqs[audible][np.argmax(spectrum[audible])]))))
    return heard, peak


def gcd_note(alg, ops):
    """The note of the rule before: the gcd of the multiples of the operators that sound or count."""
    carriers = [0x8, 0x8, 0x8, 0x8, 0xA, 0xE, 0xE, 0xF][alg]
    modulates = [[2, 4, 8, 0], [4, 4, 8, 0], [8, 4, 8, 0], [2, 8, 8, 0], [2, 0, 8, 0], [14, 0, 0, 0],
                 [2, 0, 0, 0], [0, 0, 0, 0]][alg]
    counted = 0
    for op in range(3, -1, -1):
        mul, tl = ops[op]
        if carriers >> op & 1:
            if tl < 127:
                counted |= 1 << op
        elif tl < 0x40 and modulates[op] & counted:
            counted |= 1 << op
    halves = 0
    for op in range(4):
        if counted >> op & 1:
            halves = math.gcd(halves, 1 if ops[op][0] == 0 else 2 * ops[op][0])
    return BASE_NOTE + 12 * math.log2(halves / 2)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    here = os.path.dirname(os.path.abspath(__file__))
    parser.add_argument("--build", default=os.path.join(here, "..", "..", "build"))
    parser.add_argument("--keep", help="a folder to keep the logs and renders in")
    options = parser.parse_args()
    render = os.path.join(options.build, "vorlane-chip-render")
    if not os.path.exists(render):
        sys.exit("hear_patches.py: no vorlane-chip-render in the build (built with the benchmarks)")
    work = options.keep or tempfile.mkdtemp(prefix="vorlane-patches-")
    os.makedirs(work, exist_ok=True)
    cli = os.path.join(options.build, "vorlane-cli")
    print(f"{'patch':32} {'gcd note':>8} {'ours':>5} {'heard':>5} {'peak':>5}")
    for i, (name, alg, feedback, ops) in enumerate(PATCHES):
        log_path = os.path.join(work, f"patch{i}.gym")
        wav_path = os.path.join(work, f"patch{i}.wav")
        with open(log_path, "wb") as out:
            out.write(compose(alg, feedback, ops))
        subprocess.run([render, "--rate", str(RATE), log_path, f"fm1={wav_path}"], check=True,
                       capture_output=True)
        with wave.open(wav_path) as w:
            data = np.frombuffer(w.readframes(w.getnframes()), dtype=np.int16)
            channels = w.getnchannels()
        mono = data.reshape(-1, channels).astype(np.float64).mean(axis=1)
        frame = RATE // 60
        heard, peak = heard_note(mono[12 * frame:32 * frame])
        mid_path = os.path.join(work, f"patch{i}.mid")
        subprocess.run([cli, "--faithful", log_path, mid_path], check=True, capture_output=True)
        ours = next((m.note for m in mido.MidiFile(mid_path) if m.type == "note_on" and m.velocity > 0), -1)
        print(f"{name:32} {gcd_note(alg, ops):8.1f} {ours:5d} {heard:5d} {peak:5d}")


if __name__ == "__main__":
    main()
