#!/usr/bin/python3
"""The figures of the faithful conversion's mix (core/faithful/Mix.h), measured again.

The chip's side: composed VGM files of one voice at a known level, each played on libgme by
build/vorlane-chip-render, against one FM channel's carrier at full level (a sine). The MIDI
side: one note of each program and drum the conversion uses, rendered by fluidsynth with
FluidR3_GM as the listening benchmark renders (no reverb, no chorus, gain 0.4), against the
median of the FM programs. A tone's level is its RMS over a held second; a hit's (a drum, a DAC
sample) its energy over its first 200 ms, the time over which the ear adds a short sound up.

Usage: bench/mix_levels.py [--build DIR] [--rate HZ] [--soundfont FILE]
"""

import argparse
import math
import os
import struct
import subprocess
import sys
import tempfile
import wave

import mido
import numpy as np

FM_CLOCK = 7670453
PSG_CLOCK = 3579545
HELD_FRAMES = 120
HIT_SECONDS = 0.2
# The FM programs ProgramForPatch gives (core/faithful/Programs.h), bass programs played low.
FM_PROGRAMS = (0, 4, 8, 9, 11, 12, 13, 16, 18, 20, 23, 24, 25, 33, 34, 38, 39, 45, 48, 61, 62, 64, 65, 66, 68, 81,
               82, 84, 88, 89)
BASS_PROGRAMS = (33, 34, 38, 39)
SQUARE_LEAD = 80
SYNTH_DRUM = 118  # an FM drum's program, measured against the FM programs but not one of their median
# The drums DrumNoteFor gives a DAC sample and the PSG's noise plays (core/faithful/DrumKit.h).
DRUMS = (35, 36, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47, 48, 49, 50)


def db(x):
    return 20 * math.log10(x) if x > 0 else -math.inf


# ---------------------------------------------------------------- the chip

class Vgm:
    """A VGM 1.50 file of YM2612 and SN76489 writes and waits."""

    def __init__(self):
        self.body = bytearray()
        self.samples = 0

    def fm(self, reg, data, port=0):
        self.body += bytes([0x52 + port, reg, data])

    def psg(self, data):
        self.body += bytes([0x50, data])

    def wait(self, samples):
        self.body += b"\x61" + struct.pack("<H", samples)
        self.samples += samples

    def frames(self, count):
        for _ in range(count):
            self.wait(735)

    def bytes(self):
        header = bytearray(0x40)
        header[0:4] = b"Vgm "
        struct.pack_into("<I", header, 0x08, 0x150)
        struct.pack_into("<I", header, 0x0C, PSG_CLOCK)
        struct.pack_into("<I", header, 0x18, self.samples)
        struct.pack_into("<I", header, 0x24, 60)
        struct.pack_into("<H", header, 0x28, 0x0009)
        header[0x2A] = 16
        struct.pack_into("<I", header, 0x2C, FM_CLOCK)
        struct.pack_into("<I", header, 0x34, 0x40 - 0x34)
        data = header + self.body + b"\x66"
        struct.pack_into("<I", data, 0x04, len(data) - 4)
        return bytes(data)


def quiet_chip():
    """Every voice silent, then two frames."""
    log = Vgm()
    log.fm(0x22, 0)
    log.fm(0x27, 0)
    log.fm(0x2B, 0)
    for port in (0, 1):
        for ch in range(3):
            log.fm(0xB4 + ch, 0xC0, port)
            for op in range(4):
                log.fm(0x40 + 4 * op + ch, 0x7F, port)
    for voice in range(4):
        log.psg(0x90 | voice << 5 | 0x0F)
    log.frames(2)
    return log


def fm_carrier():
    """Channel 1 in algorithm 7, operator 4 alone at total level 0: a sine at 440 Hz."""
    log = quiet_chip()
    log.fm(0xB0, 0x07)
    for op, at in enumerate((0x0, 0x8, 0x4, 0xC)):
        for group, value in ((0x30, 0x01), (0x40, 0x00 if op == 3 else 0x7F), (0x50, 0x1F), (0x60, 0),
                             (0x70, 0), (0x80, 0x0F), (0x90, 0)):
            log.fm(group + at, value)
    fnum = round(440 * (1 << 20) / (FM_CLOCK / 144) / (1 << 3))  # block 4
    log.fm(0xA4, 4 << 3 | fnum >> 8)
    log.fm(0xA0, fnum & 0xFF)
    log.fm(0x28, 0xF0)
    log.frames(HELD_FRAMES)
    return log


def psg_tone(attenuation):
    log = quiet_chip()
    period = round(PSG_CLOCK / 32 / 440)
    log.psg(0x80 | period & 0x0F)
    log.psg(period >> 4)
    log.psg(0x90 | attenuation)
    log.frames(HELD_FRAMES)
    return log


def psg_noise(white, rate=0):
    log = quiet_chip()
    log.psg(0xE0 | (4 if white else 0) | rate)
    log.psg(0xF0)
    log.frames(HELD_FRAMES)
    return log


def dac_square(amplitude, per_frame=100, half_period=10):
    """A square of `amplitude` steps either side of 0x80, 100 samples a frame (6 kHz)."""
    log = quiet_chip()
    log.fm(0x2B, 0x80)
    k = 0
    for _ in range(HELD_FRAMES):
        for i in range(per_frame):
            log.fm(0x2A, 0x80 + amplitude if (k // half_period) % 2 == 0 else 0x80 - amplitude)
            k += 1
            log.wait(735 * (i + 1) // per_frame - 735 * i // per_frame)
    return log


def chip_level(render, log, stem, rate, work):
    path = os.path.join(work, "log.vgm")
    with open(path, "wb") as f:
        f.write(log.bytes())
    wav = os.path.join(work, "chip.wav")
    subprocess.run([render, "--rate", str(rate), path, f"{stem}={wav}"], check=True, capture_output=True)
    x = read_mono(wav)
    hop = rate // 60
    held = x[12 * hop:(HELD_FRAMES - 3) * hop]  # past the start, before the end
    return db(math.sqrt((held ** 2).mean()))


# ---------------------------------------------------------------- the synthesizer

def read_mono(path):
    with wave.open(path) as w:
        data = np.frombuffer(w.readframes(w.getnframes()), dtype=np.int16)
        return data.reshape(-1, w.getnchannels()).astype(np.float64).mean(axis=1)


def midi_level(channel, program, note, rate, soundfont, work, hit=False):
    """A note at velocity 127 (Volume and Expression as a channel starts): the RMS of a held
    second, or of a hit's first 200 ms."""
    midi = mido.MidiFile(ticks_per_beat=480)
    track = mido.MidiTrack()
    midi.tracks.append(track)
    if program is not None:
        track.append(mido.Message("program_change", channel=channel, program=program, time=0))
    track.append(mido.Message("note_on", channel=channel, note=note, velocity=127, time=480))
    track.append(mido.Message("note_off", channel=channel, note=note, velocity=0, time=960))
    track.append(mido.Message("note_on", channel=channel, note=note, velocity=0, time=960))
    path = os.path.join(work, "note.mid")
    wav = os.path.join(work, "note.wav")
    midi.save(path)
    subprocess.run(["fluidsynth", "-ni", "-q", "-R", "0", "-C", "0", "-g", "0.4", "-r", str(rate), "-F", wav,
                    "-T", "wav", "-O", "s16", soundfont, path], check=True, capture_output=True)
    x = read_mono(wav)[rate // 2:]
    x = x[:int(HIT_SECONDS * rate)] if hit else x[:rate]
    return db(math.sqrt((x ** 2).mean()))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    here = os.path.dirname(os.path.abspath(__file__))
    parser.add_argument("--build", default=os.path.join(here, "..", "build"))
    parser.add_argument("--rate", type=int, default=44100)
    parser.add_argument("--soundfont", default="/usr/share/sounds/sf2/FluidR3_GM.sf2")
    options = parser.parse_args()
    render = os.path.join(os.path.abspath(options.build), "vorlane-chip-render")
    if not os.access(render, os.X_OK):
        sys.exit(f"mix_levels.py: {render} is missing: build with -DVORLANE_BUILD_BENCHMARKS=ON")
    with tempfile.TemporaryDirectory(prefix="vorlane-mix-") as work:
        rate = options.rate
        carrier = chip_level(render, fm_carrier(), "fm", rate, work)
        print(f"The chip (libgme at {rate} Hz), dB against one FM carrier at full level:")
        for name, log, stem in (("PSG tone, attenuation 0", psg_tone(0), "psg"),
                                ("PSG tone, attenuation 8", psg_tone(8), "psg"),
                                ("white noise, rate 0", psg_noise(True), "psg"),
                                ("periodic noise, rate 0", psg_noise(False), "psg"),
                                ("DAC square, amplitude 127", dac_square(127), "dac"),
                                ("DAC square, amplitude 64", dac_square(64), "dac")):
            print(f"  {name:28s} {chip_level(render, log, stem, rate, work) - carrier:+6.2f}")

        sf = options.soundfont
        programs = {p: midi_level(0, p, 45 if p in BASS_PROGRAMS else 69, rate, sf, work) for p in FM_PROGRAMS}
        reference = float(np.median(list(programs.values())))
        print(f"\nThe synthesizer ({os.path.basename(sf)} at {rate} Hz, velocity 127), dB against the median "
              f"of the FM programs ({reference:.2f} dB of full scale):")
        print("  FM programs: " + ", ".join(f"{p} {v - reference:+.1f}" for p, v in programs.items()))
        print(f"  Square Lead ({SQUARE_LEAD}): {midi_level(10, SQUARE_LEAD, 69, rate, sf, work) - reference:+.2f}")
        print(f"  Synth Drum ({SYNTH_DRUM}), the FM drums' hits, first 200 ms: "
              f"{midi_level(0, SYNTH_DRUM, 69, rate, sf, work, hit=True) - reference:+.2f}")
        print("  drums, first 200 ms: " + ", ".join(
            f"{n} {midi_level(9, None, n, rate, sf, work, hit=True) - reference:+.1f}" for n in DRUMS))
    return 0


if __name__ == "__main__":
    sys.exit(main())
