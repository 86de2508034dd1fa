#!/usr/bin/python3
"""How each General MIDI program sounds in the soundfont the listening benchmark plays: the pitch
heard for a written note, and how long its attack takes.

Every program (0-111 by default) plays each note of a range (MIDI 24-96) alone for a second, at
velocity 100, rendered by fluidsynth as the listening benchmark renders (no reverb, no chorus).
Of each note, from 60 ms to 560 ms after its start:
- `peak`: the strongest partial, in semitones from the written pitch;
- `chroma`: the pitch class with the most energy (55 Hz to 4.2 kHz, magnitudes summed into the
  twelve classes, as the listening benchmark's chroma), in semitones from the written class
  (0 to 11), and the written class's share of the whole;
- `heard`: the pitch a harmonic sum gives: of the candidates a whole number of semitones from
  MIDI 12 to 108, the one whose first twenty harmonics (each the spectrum's peak within a third
  of a semitone of it, weighted 1/k) add up to the most, in semitones from the written pitch;
- `attack`: the milliseconds from the note's start until its level (5 ms frames) comes within
  3 dB of its highest over the note.
And, over a line of notes as game music plays them (an arpeggio of 0.2 s notes, held notes of
0.5-1 s, then a line of 4-24 frames with repeated notes and short gaps, around MIDI 67):
- `onsets`: the onset F1 within one frame of the listening benchmark's onset detector against
  the notes' starts. A program whose own sound swells or wavers while held is heard starting
  notes where there are none, or not where they start. `low`: the same line two octaves and a
  half down (MIDI 28-47), where the basses play.
A program is "at the written pitch" on a note when `heard` is 0 and `chroma` is 0.

Usage: bench/programs.py [-j N] [--programs 0-111] [--notes 24-96] [--out DIR]
Writes programs.tsv (a row per program and note) and prints a table by program: for each range
of notes, how many of its notes are at the written pitch, the median `heard` and `peak`, and
the median attack.
"""

import argparse
import concurrent.futures
import os
import subprocess
import sys
import tempfile
import wave

import mido
import numpy as np

import listening

RATE = 24000
NOTE_SECONDS = 1.0
GAP_SECONDS = 0.4
WINDOW_FROM, WINDOW_TO = 0.06, 0.56
# The ranges of mean notes the faithful conversion's rules tell apart (ProgramForPatch), each
# judged over the notes a patch with such a mean plays: a few above and below it.
RANGES = [("<48", 24, 53), ("48-59", 42, 65), ("60-66", 54, 72), ("67-71", 61, 77), ("72+", 66, 96)]


def parse_span(text):
    low, _, high = text.partition("-")
    return int(low), int(high or low)


def render(program, notes, soundfont, work):
    midi = mido.MidiFile(ticks_per_beat=480)
    track = mido.MidiTrack()
    midi.tracks.append(track)
    # 120 bpm: 960 ticks a second.
    on, off = int(NOTE_SECONDS * 960), int(GAP_SECONDS * 960)
    track.append(mido.Message("program_change", program=program, time=0))
    for note in notes:
        track.append(mido.Message("note_on", note=note, velocity=100, time=off))
        track.append(mido.Message("note_off", note=note, velocity=0, time=on))
    midi_path = os.path.join(work, f"p{program}.mid")
    wav_path = os.path.join(work, f"p{program}.wav")
    midi.save(midi_path)
    subprocess.run(["fluidsynth", "-ni", "-q", "-R", "0", "-C", "0", "-g", "0.4", "-r", str(RATE),
                    "-F", wav_path, "-T", "wav", "-O", "s16", soundfont, midi_path],
                   check=True, capture_output=True)
    with wave.open(wav_path) as w:
        data = np.frombuffer(w.readframes(w.getnframes()), dtype=np.int16)
        channels = w.getnchannels()
    return data.reshape(-1, channels).astype(np.float64).mean(axis=1) / 32768.0


def midi_of(freq):
    return 69 + 12 * np.log2(freq / 440.0)


def freq_of(note):
    return 440.0 * 2 ** ((note - 69) / 12)


FFT_SIZE = 1 << 16
FREQS = np.fft.rfftfreq(FFT_SIZE, 1.0 / RATE)
CANDIDATES = np.arange(12, 109)


def measure_note(samples, note):
    start = int(WINDOW_FROM * RATE)
    window = samples[start:int(WINDOW_TO * RATE)]
    spectrum = np.abs(np.fft.rfft(window * np.hanning(len(window)), FFT_SIZE))
    if spectrum.max() <= 0:
        return None
    audible = (FREQS >= 20) & (FREQS <= 10000)
    peak_freq = FREQS[audible][np.argmax(spectrum[audible])]
    pitched = (FREQS >= 55) & (FREQS <= 4200)
    classes = np.round(midi_of(FREQS[pitched])).astype(int) % 12
    chroma = np.bincount(classes, weights=spectrum[pitched], minlength=12)
    scores = []
    for candidate in CANDIDATES:
        f0 = freq_of(candidate)
        total = 0.0
        for k in range(1, 21):
            centre = k * f0
            if centre > 10000:
                break
            low, high = np.searchsorted(FREQS, [centre * 2 ** (-1 / 36), centre * 2 ** (1 / 36)])
            if high > low:
                total += spectrum[low:high].max() / k
        scores.append(total)
    heard = int(CANDIDATES[int(np.argmax(scores))])
    level = np.sqrt(np.convolve(samples[:int(NOTE_SECONDS * RATE)] ** 2, np.ones(120) / 120, "valid"))
    frames = level[::120]
    top = frames.max()
    attack = int(np.argmax(frames >= top / np.sqrt(2))) * 5
    return {
        "peak": round(float(midi_of(peak_freq)) - note),
        "chroma": int((int(np.argmax(chroma)) - note) % 12),
        "share": float(chroma[note % 12] / chroma.sum()),
        "heard": heard - note,
        "attack": attack,
    }


def onset_line(seed=1, low=55, high=79):
    """(first frame, frames, note) of the line `onsets` is measured on."""
    pick = np.random.default_rng(seed)
    line, frame, middle = [], 0, (low + high) // 2
    for i in range(48):
        line.append((frame, 12, middle + (0, -5, -8, -5)[i % 4]))
        frame += 12
    while frame < 60 * listening.FPS:
        length = int(pick.choice([30, 40, 60]))
        line.append((frame, length, int(pick.integers(low, high + 1))))
        frame += length
    while frame < 100 * listening.FPS:
        length = int(pick.choice([4, 6, 6, 8, 8, 12, 16, 24]))
        note = line[-1][2] if pick.random() < 0.4 else int(pick.integers(low, high + 1))
        line.append((frame, length - int(pick.choice([0, 0, 0, 1, 2])), note))
        frame += length
    return line


def measure_onsets(program, soundfont, work, low=55, high=79):
    line = onset_line(1, low, high)
    midi = mido.MidiFile(ticks_per_beat=listening.FPS)
    track = mido.MidiTrack()
    midi.tracks.append(track)
    track.append(mido.MetaMessage("set_tempo", tempo=1000000, time=0))  # a tick a frame
    track.append(mido.Message("program_change", program=program, time=0))
    events = sorted([(f, 1, n) for f, _, n in line] + [(f + d, 0, n) for f, d, n in line], key=lambda e: (e[0], e[1]))
    last = 0
    for frame, on, note in events:
        track.append(mido.Message("note_on" if on else "note_off", note=note, velocity=100 if on else 0,
                                  time=frame - last))
        last = frame
    midi_path, wav_path = os.path.join(work, f"line{program}.mid"), os.path.join(work, f"line{program}.wav")
    midi.save(midi_path)
    listening.render_midi(midi_path, wav_path, RATE, soundfont)
    frames = line[-1][0] + listening.FPS
    heard = listening.Render(listening.read_wav(wav_path, frames, RATE // listening.FPS), RATE // listening.FPS, RATE)
    starts = np.array([f for f, _, _ in line])
    # The synthesizer's attack may peak a frame or so late: the best of a few shifts.
    return max(listening.f1(starts, heard.onsets - lag, 1) for lag in range(-1, 4))


def measure_program(program, notes, soundfont):
    with tempfile.TemporaryDirectory(prefix="vorlane-programs-") as work:
        samples = render(program, notes, soundfont, work)
        onsets = measure_onsets(program, soundfont, work)
        low_onsets = measure_onsets(program, soundfont, work, 28, 47)
    rows = []
    step = int((NOTE_SECONDS + GAP_SECONDS) * RATE)
    for i, note in enumerate(notes):
        begin = int(GAP_SECONDS * RATE) + i * step
        m = measure_note(samples[begin:begin + int(NOTE_SECONDS * RATE)], note)
        if m is not None:
            rows.append({"program": program, "note": note, "onsets": onsets, "low_onsets": low_onsets, **m})
    return rows


def at_pitch(row):
    return row["heard"] == 0 and row["chroma"] == 0


def summarise(rows, program):
    cells = []
    for _, low, high in RANGES:
        some = [r for r in rows if r["program"] == program and low <= r["note"] <= high]
        if not some:
            cells.append("-")
            continue
        good = sum(at_pitch(r) for r in some)
        heard = int(np.median([r["heard"] for r in some]))
        peak = int(np.median([r["peak"] for r in some]))
        cells.append(f"{good:2d}/{len(some):2d} h{heard:+3d} p{peak:+3d}")
    attacks = [r["attack"] for r in rows if r["program"] == program]
    first = next((r for r in rows if r["program"] == program), {"onsets": 0.0, "low_onsets": 0.0})
    return cells, int(np.median(attacks)) if attacks else 0, first["onsets"], first["low_onsets"]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--programs", default="0-111", help="programs to measure, as FIRST-LAST (default 0-111)")
    parser.add_argument("--notes", default="24-96", help="notes to play, as FIRST-LAST (default 24-96)")
    parser.add_argument("--soundfont", default="/usr/share/sounds/sf2/FluidR3_GM.sf2")
    parser.add_argument("--out", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build", "programs"))
    parser.add_argument("-j", "--jobs", type=int, default=min(4, os.cpu_count() or 1))
    options = parser.parse_args()
    if not os.path.exists(options.soundfont):
        sys.exit("programs.py: the soundfont is missing (scripts/deps.sh bench)")
    first, last = parse_span(options.programs)
    low, high = parse_span(options.notes)
    programs = list(range(first, last + 1))
    notes = list(range(low, high + 1))
    rows = []
    with concurrent.futures.ProcessPoolExecutor(max_workers=max(1, options.jobs)) as pool:
        for result in pool.map(measure_program, programs, [notes] * len(programs), [options.soundfont] * len(programs)):
            rows.extend(result)
    os.makedirs(options.out, exist_ok=True)
    with open(os.path.join(options.out, "programs.tsv"), "w") as out:
        out.write("program\tnote\theard\tpeak\tchroma\tshare\tattack_ms\tonsets\tlow_onsets\n")
        for r in rows:
            out.write(f"{r['program']}\t{r['note']}\t{r['heard']}\t{r['peak']}\t{r['chroma']}\t{r['share']:.3f}\t{r['attack']}"
                      f"\t{r['onsets']:.3f}\t{r['low_onsets']:.3f}\n")
    print("program  " + "  ".join(f"{name:>17}" for name, _, _ in RANGES) + "  attack_ms  onsets    low")
    print("         " + "  ".join(f"{f'at pitch, {low}-{high}':>17}" for _, low, high in RANGES))
    for program in programs:
        cells, attack, onsets, low_onsets = summarise(rows, program)
        print(f"{program:7d}  " + "  ".join(f"{c:>17}" for c in cells) + f"  {attack:9d}  {onsets:6.2f}  {low_onsets:5.2f}")
    print(f"(h: median heard pitch, p: median strongest partial, semitones from the written note; "
          f"rows in {os.path.join(options.out, 'programs.tsv')})")


if __name__ == "__main__":
    main()
