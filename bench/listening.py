#!/usr/bin/python3
"""How much the MIDI files sound like the chip, on a folder of .gym, .vgm and .vgz files.

Each piece is played on a chip emulator (build/vorlane-chip-render, libgme), converted by
vorlane-cli plain and --faithful, and both MIDI files rendered by fluidsynth with the General MIDI
soundfont at the same rate. The renders are compared frame by frame (1/60 s): chroma cosine, onset
F1 within one and two frames after the best lag, each voice group's level against the chip's, and
the frames where one sounds while the other is silent. docs/listening.md says what each figure
means and where it can't be trusted.

Usage: bench/listening.py [-j N] [--build DIR] [--out DIR] [--self-check] FOLDER
Writes listening.tsv and listening.json into --out (default BUILD/listening) and prints a table.
"""

import argparse
import concurrent.futures
import json
import math
import os
import shutil
import subprocess
import sys
import tempfile
import wave

import mido
import numpy as np

from pieces import add_common_options, cell, out_folder, pieces_in, resolve_common_options

FPS = 60
SOUNDFONT = "/usr/share/sounds/sf2/FluidR3_GM.sf2"
GROUPS = ("fm", "psg", "dac")
# The voices each render is split into: the chip emulator's (its six FM channels, the PSG as one,
# the DAC), and the MIDI file's tracks or channels that play them.
VOICES = ("fm1", "fm2", "fm3", "fm4", "fm5", "fm6", "psg", "dac")
GROUP_OF = {v: ("fm" if v.startswith("fm") else v) for v in VOICES}
# A voice sounds in a frame when it is at most this far below its render's mean level.
SILENCE_DB = -40.0
# A voice group quieter than this against the whole mix counts as absent.
ABSENT_DB = -60.0
# Shifts of the MIDI sound tried against the chip's, in frames.
LAGS = range(-6, 7)
# A piece that has fewer frames than this left to count (10 s), and less than half of its own, is
# not scored: what the chip render could play of it is too little to say anything.
MIN_COUNTED = 600


# libgme plays VGM files a little slow (about 0.08 % at 24 kHz, 5 frames in 100 s; .gym logs it
# plays on time): against a whole piece that drift, not the conversion, would decide which onsets
# match. Its clock is measured once on a composed VGM of clicks, and the chip's renders of VGM
# files are put back on the file's own time.
CLICKS = 100
CLICK_FRAMES = 60
VGM_FRAME_SAMPLES = 735


def vgm_file(commands, frames):
    """A VGM 1.50 file of the console's two chips playing `commands` (0x66 ends them), `frames`
    frames long."""
    header = bytearray(0x80)
    header[0:4] = b"Vgm "
    fields = {
        0x04: len(header) + len(commands) - 4,  # end of file
        0x08: 0x150,  # version 1.50
        0x0C: 3579545,  # PSG clock
        0x18: frames * VGM_FRAME_SAMPLES,  # samples
        0x2C: 7670453,  # an FM chip too, as the pieces have: libgme times them otherwise
        0x34: len(header) - 0x34,  # data offset
    }
    for offset, value in fields.items():
        header[offset:offset + 4] = value.to_bytes(4, "little")
    return bytes(header + commands)


def click_vgm():
    """A VGM file of CLICKS PSG tones, each switched on every CLICK_FRAMES frames."""
    commands = bytearray([0x50, 0x80 | 0x0E, 0x50, 0x07])  # tone 1 at period 0x7E
    for _ in range(CLICKS):
        commands += bytes([0x50, 0x90]) + bytes([0x62]) * 10 + bytes([0x50, 0x9F]) + bytes([0x62]) * (CLICK_FRAMES - 10)
    commands.append(0x66)
    return vgm_file(commands, CLICKS * CLICK_FRAMES)


def click_starts(signal):
    """The sample where each click of a render of click_vgm() begins: the first loud sample after
    a quiet stretch (a square wave crosses zero within a click, so the stretch is half a click's
    spacing long)."""
    loud = np.nonzero(np.abs(signal) > 0.5 * np.abs(signal).max())[0]
    spacing = len(signal) / CLICKS
    starts = [int(loud[0])] if len(loud) else []
    for t in loud[1:][np.diff(loud) > spacing / 2]:
        starts.append(int(t))
    return np.array(starts)


def clock_of(starts, rate):
    """Samples of the render for each sample of the file's own time: the slope of the clicks'
    starts against where the file puts them."""
    expected = np.arange(len(starts)) * CLICK_FRAMES * rate / FPS
    return float(np.polyfit(expected, starts, 1)[0])


def emulator_clock(renderer, rate):
    with tempfile.TemporaryDirectory(prefix="vorlane-clock-") as work:
        vgm, wav = os.path.join(work, "clicks.vgm"), os.path.join(work, "clicks.wav")
        with open(vgm, "wb") as f:
            f.write(click_vgm())
        run([renderer, "--rate", str(rate), vgm, f"psg={wav}"])
        starts = click_starts(read_wav(wav, CLICKS * CLICK_FRAMES + FPS, rate // FPS))
    if len(starts) != CLICKS:
        raise RuntimeError(f"the emulator's clock: {len(starts)} of its {CLICKS} clicks heard")
    return clock_of(starts, rate)


def on_file_time(signal, clock):
    """A render whose `clock` samples make one of the file's own, resampled onto the file's time."""
    if clock == 1.0:
        return signal
    at = np.arange(len(signal)) * clock
    return np.interp(at, np.arange(len(signal)), signal, right=0.0).astype(np.float32)


# ---------------------------------------------------------------- MIDI voices

def midi_voice(track_name, channel):
    """The chip voice a MIDI voice plays: by the faithful file's track names ("FM 3", "PSG 1",
    "Noise", "DAC"), else by channel as the plain conversion writes them (FM 1-3 and 4-6 on 0-2
    and 4-6)."""
    if track_name:
        if track_name.startswith("FM ") and track_name[3:4].isdigit():
            return "fm" + track_name[3]
        if track_name.startswith("PSG") or track_name == "Noise":
            return "psg"
        if track_name == "DAC":
            return "dac"
    if channel is None:
        return None
    if channel in (0, 1, 2):
        return f"fm{channel + 1}"
    if channel in (4, 5, 6):
        return f"fm{channel}"
    return "psg" if 10 <= channel <= 12 else "dac" if channel == 9 else None


def _named_tracks(midi):
    for track in midi.tracks:
        yield next((m.name for m in track if m.type == "track_name"), None), track


def voices_played(path):
    """The voices that play a note in a MIDI file."""
    return {midi_voice(name, m.channel) for name, track in _named_tracks(mido.MidiFile(path))
            for m in track if m.type == "note_on" and m.velocity > 0} - {None}


def keep_voices(source, target, voices):
    """Writes the MIDI file with only those voices' channel messages; timing and meta events stay."""
    midi = mido.MidiFile(source)
    out = mido.MidiFile(type=midi.type, ticks_per_beat=midi.ticks_per_beat)
    for name, track in _named_tracks(midi):
        kept = mido.MidiTrack()
        carry = 0
        for message in track:
            if hasattr(message, "channel") and midi_voice(name, message.channel) not in voices:
                carry += message.time
                continue
            kept.append(message.copy(time=message.time + carry))
            carry = 0
        out.tracks.append(kept)
    out.save(target)


# ---------------------------------------------------------------- sound

def read_wav(path, frames, hop, skip=0):
    """A render as mono float samples from sample `skip` on, cut or padded to `frames` frames."""
    with wave.open(path) as w:
        data = np.frombuffer(w.readframes(w.getnframes()), dtype=np.int16)
        channels = w.getnchannels()
    mono = data.reshape(-1, channels).astype(np.float32).mean(axis=1)[skip:] / 32768.0
    want = frames * hop
    if len(mono) < want:
        mono = np.concatenate([mono, np.zeros(want - len(mono), np.float32)])
    return mono[:want]


def frame_energy(signal, hop):
    return (signal.reshape(-1, hop).astype(np.float64) ** 2).mean(axis=1)


def _frames_of(padded, pad, hop, size, start, count, ending=False):
    """`count` windows of `size` samples, centred on frames start… or ending with them, from a
    signal with `pad` zeros before it."""
    frames = np.arange(start, start + count)
    first = (frames + 1) * hop - size if ending else frames * hop + hop // 2 - size // 2
    return padded[pad + first[:, None] + np.arange(size)[None, :]]


def features(signal, hop, rate, energy_mean):
    """Per frame: chroma (12) and spectral flux for onsets, of the signal brought to a common level
    (the flux's compression depends on it)."""
    scale = 0.1 / math.sqrt(energy_mean) if energy_mean > 0 else 1.0
    frames = len(signal) // hop
    chroma_size = 1 << int(round(math.log2(rate * 0.17)))
    # Onsets look at the frame and the one before it only, so that a note is heard from the frame
    # it starts on, and not before.
    onset_size = 2 * hop
    pad = np.zeros(chroma_size, np.float32)
    padded = np.concatenate([pad, signal * np.float32(scale), pad])

    freqs = np.fft.rfftfreq(chroma_size, 1.0 / rate)
    pitched = (freqs >= 55) & (freqs <= 4200)
    pitch_class = np.zeros(len(freqs), int)
    pitch_class[pitched] = np.round(69 + 12 * np.log2(freqs[pitched] / 440.0)).astype(int) % 12
    class_matrix = np.zeros((len(freqs), 12), np.float32)
    class_matrix[np.nonzero(pitched)[0], pitch_class[pitched]] = 1
    chroma_window = np.hanning(chroma_size).astype(np.float32)

    onset_freqs = np.fft.rfftfreq(onset_size, 1.0 / rate)
    edges = np.geomspace(40, min(rate / 2, 12000), 41)
    band = np.digitize(onset_freqs, edges) - 1
    band_matrix = np.zeros((len(onset_freqs), 40), np.float32)
    inside = (band >= 0) & (band < 40)
    band_matrix[np.nonzero(inside)[0], band[inside]] = 1
    onset_window = np.hanning(onset_size).astype(np.float32)

    chroma = np.zeros((frames, 12), np.float32)
    bands = np.zeros((frames, 40), np.float32)
    step = 1024
    for start in range(0, frames, step):
        count = min(step, frames - start)
        windows = _frames_of(padded, chroma_size, hop, chroma_size, start, count) * chroma_window
        chroma[start:start + count] = np.abs(np.fft.rfft(windows, axis=1)).astype(np.float32) @ class_matrix
        windows = _frames_of(padded, chroma_size, hop, onset_size, start, count, ending=True) * onset_window
        bands[start:start + count] = np.abs(np.fft.rfft(windows, axis=1)).astype(np.float32) @ band_matrix
    compressed = np.log1p(100.0 * bands)
    # Before the first frame the piece is silent: a sound from frame 0 on is an onset there.
    change = np.diff(compressed, axis=0, prepend=0)
    flux = np.maximum(change, 0).sum(axis=1)
    # A note cut short spreads its energy over the bands for a frame, and raises a flux of its
    # own; but the sound as a whole falls there, where at an onset it rises.
    energy = frame_energy(signal, hop)
    flux[1:][energy[1:] < energy[:-1]] = 0
    return chroma, flux


def pick_onsets(flux, sounding):
    """Frames where the flux peaks clearly over its neighbourhood: the onsets heard."""
    if not sounding.any():
        return np.zeros(0, int)
    # Scaled by the strongest onsets among the frames that sound: a piece mostly silent or with
    # few notes would otherwise count the flicker of a decaying note.
    floor = 0.1 * np.percentile(flux[sounding], 99)
    onsets = []
    last = -10
    n = len(flux)
    for t in range(n):
        value = flux[t]
        if value <= floor:
            continue
        if value < flux[max(0, t - 2):t + 3].max():
            continue
        if t > 0 and value < flux[max(0, t - 10):t].mean() + floor:
            continue
        if t - last < 3:
            continue
        onsets.append(t)
        last = t
    return np.array(onsets, int)


def match_count(reference, estimate, tolerance):
    """Onsets of `estimate` matched one to one with `reference`'s within `tolerance` frames."""
    i = j = matched = 0
    while i < len(reference) and j < len(estimate):
        d = estimate[j] - reference[i]
        if abs(d) <= tolerance:
            matched += 1
            i += 1
            j += 1
        elif d < 0:
            j += 1
        else:
            i += 1
    return matched


def f1(reference, estimate, tolerance):
    if len(reference) == 0 and len(estimate) == 0:
        return 1.0
    if len(reference) == 0 or len(estimate) == 0:
        return 0.0
    m = match_count(reference, estimate, tolerance)
    return 2.0 * m / (len(reference) + len(estimate))


def db(x):
    return 10 * math.log10(x) if x > 0 else -math.inf


class Render:
    """One render's per-frame figures."""

    def __init__(self, signal, hop, rate, voices=None):
        # Heard whole, before any frame is left out: the onsets of a copy a frame late are then
        # those of the original a frame late, wherever the frames not counted fall.
        self.energy = frame_energy(signal, hop)
        self.mean = mean = self.energy.mean()
        self.chroma, self.flux = features(signal, hop, rate, mean)
        self.threshold = mean * 10 ** (SILENCE_DB / 10)
        self.sounds = self.energy > self.threshold if mean > 0 else np.zeros(len(self.energy), bool)
        self.onsets = pick_onsets(self.flux, self.sounds)
        # Each voice's frame energies, alone.
        self.voices = voices or {}


def shifted(values, lag, fill):
    """values[t + lag] at each t: the MIDI render lined up with the chip's frame t."""
    out = np.full_like(values, fill)
    if lag >= 0:
        out[:len(values) - lag] = values[lag:]
    else:
        out[-lag:] = values[:lag]
    return out


def best_lag(chip_flux, midi_flux, valid):
    """The shift of the MIDI sound that lines its onset strength up best with the chip's: the
    whole curve, not the onsets picked from it, whose matches within a frame or two score alike
    over several shifts where notes are dense."""
    def standard(x):
        x = x[valid].astype(np.float64)
        return (x - x.mean()) / (x.std() or 1.0)
    a = standard(chip_flux)
    best = None
    for lag in LAGS:
        score = (float(np.dot(a, standard(shifted(midi_flux, lag, 0)))), -abs(lag))
        if best is None or score > best[0]:
            best = (score, lag)
    return best[1]


def compare(chip, midi, valid):
    """Chroma, onsets and silences of `midi` against `chip`, over the valid frames."""
    # The onset strength lines the two up to a frame or so; the onsets picked decide between that
    # shift and its neighbours (a synthesizer's attack may peak a frame later than the chip's).
    near = best_lag(chip.flux, midi.flux, valid)
    chip_onsets = chip.onsets[valid[chip.onsets]] if len(chip.onsets) else chip.onsets
    best = None
    for lag in (near - 1, near, near + 1):
        moved = midi.onsets - lag
        moved = moved[(moved >= 0) & (moved < len(valid))]
        moved = moved[valid[moved]]
        score = (f1(chip_onsets, moved, 1), f1(chip_onsets, moved, 0), -abs(lag - near))
        if best is None or score > best[0]:
            best = (score, lag, moved)
    (f1_1, _, _), lag, moved = best
    f1_2 = f1(chip_onsets, moved, 2)
    midi_onset_count = len(moved)

    sounds = shifted(midi.sounds, lag, False)
    chroma = shifted(midi.chroma, lag, 0)
    both = valid & chip.sounds & sounds
    a = chip.chroma[both]
    b = chroma[both]
    norms = np.linalg.norm(a, axis=1) * np.linalg.norm(b, axis=1)
    ok = norms > 0
    cosine = float(((a * b).sum(axis=1)[ok] / norms[ok]).mean()) if ok.any() else None
    counted = int(valid.sum())
    figures = {
        "chroma": cosine,
        "f1_1": f1_1,
        "f1_2": f1_2,
        "lag": lag,
        "chip_onsets": int(len(chip_onsets)),
        "midi_onsets": midi_onset_count,
        "mix_midi_only_pct": 100.0 * int((valid & sounds & ~chip.sounds).sum()) / counted if counted else None,
        "mix_chip_only_pct": 100.0 * int((valid & chip.sounds & ~sounds).sum()) / counted if counted else None,
    }
    # Voice by voice: a frame where a MIDI voice sounds and the chip's same voice is silent, or
    # the reverse, among the frames of every voice that sounds on either side.
    midi_only = chip_only = voice_frames = 0
    for v, chip_energy in chip.voices.items():
        chip_sounds = valid & (chip_energy > chip.threshold)
        midi_energy = midi.voices.get(v)
        midi_sounds = valid & (shifted(midi_energy, lag, 0) > midi.threshold) if midi_energy is not None \
            else np.zeros(len(valid), bool)
        if not (chip_sounds.any() or midi_sounds.any()):
            continue
        voice_frames += counted
        midi_only += int((midi_sounds & ~chip_sounds).sum())
        chip_only += int((chip_sounds & ~midi_sounds).sum())
    figures["midi_only_pct"] = 100.0 * midi_only / voice_frames if voice_frames else None
    figures["chip_only_pct"] = 100.0 * chip_only / voice_frames if voice_frames else None
    return figures


def group_levels(chip_groups, midi_groups, valid):
    """Each voice group's level against its own render's whole mix, MIDI minus chip, in dB; a group
    the chip render can't hear is left out of both mixes."""
    heard = [g for g in GROUPS if g in chip_groups]
    chip_all = sum(chip_groups[g][valid].sum() for g in heard)
    midi_all = sum(midi_groups[g][valid].sum() for g in heard)
    levels = {g: {"chip_db": None, "midi_db": None, "diff_db": None, "state": "not heard"}
              for g in GROUPS if g not in heard}
    for g in heard:
        chip_db = db(chip_groups[g][valid].sum() / chip_all) if chip_all > 0 else -math.inf
        midi_db = db(midi_groups[g][valid].sum() / midi_all) if midi_all > 0 else -math.inf
        chip_there = chip_db > ABSENT_DB
        midi_there = midi_db > ABSENT_DB
        levels[g] = {
            "chip_db": round(chip_db, 2) if chip_there else None,
            "midi_db": round(midi_db, 2) if midi_there else None,
            "diff_db": round(midi_db - chip_db, 2) if chip_there and midi_there else None,
            "state": "both" if chip_there and midi_there else "chip only" if chip_there
            else "MIDI only" if midi_there else "absent",
        }
    return levels


# ---------------------------------------------------------------- one piece

def run(command, **kw):
    return subprocess.run(command, check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kw)


def lead_in_samples(midi_path, rate):
    """The samples before the song's first frame in a render of the MIDI file: a faithful file
    whose first downbeat goes to a bar line marks where the song starts ("start" in its first
    track)."""
    midi = mido.MidiFile(midi_path)
    tick, tempo = 0, 500000
    for message in midi.tracks[0]:
        tick += message.time
        if message.type == "set_tempo" and tick == 0:
            tempo = message.tempo
        if message.type == "marker" and message.text == "start":
            return round(tick * tempo / midi.ticks_per_beat / 1e6 * rate)
    return 0


def render_midi(midi_path, wav_path, rate, soundfont):
    # No reverb or chorus: the chip has none, and their tails would sound where it is silent.
    run(["fluidsynth", "-ni", "-q", "-R", "0", "-C", "0", "-g", "0.4", "-r", str(rate),
         "-F", wav_path, "-T", "wav", "-O", "s16", soundfont, midi_path])


def measure_piece(path, options):
    name = os.path.basename(path)
    work = tempfile.mkdtemp(prefix="vorlane-listen-")
    try:
        return _measure(path, name, work, options)
    except subprocess.CalledProcessError as error:
        return {"piece": name, "error": f"{os.path.basename(error.cmd[0])} failed: {error.stderr.strip()[-300:]}"}
    except Exception as error:  # a piece that can't be measured is reported, the others go on
        return {"piece": name, "error": f"{type(error).__name__}: {error}"}
    finally:
        if options.keep:
            print(f"{name}: renders kept in {work}", file=sys.stderr)
        else:
            shutil.rmtree(work, ignore_errors=True)


def _measure(path, name, work, options):
    rate = options.rate
    hop = rate // FPS
    cli = options.cli
    renderer = os.path.join(options.build, "vorlane-chip-render")
    j = lambda f: os.path.join(work, f)

    stems = [f"{v}={j('chip-' + v + '.wav')}" for v in VOICES]
    done = subprocess.run([renderer, "--rate", str(rate), path] + stems,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if done.returncode != 0:
        raise RuntimeError("the chip render failed: " + done.stderr.strip())
    info = dict(line.split("\t", 1) for line in done.stdout.splitlines() if "\t" in line)
    frames = int(info["frames"])
    ended = int(info["ended"])
    # libgme keeps to the frames of a .gym log; a VGM's samples it plays slow (CLICKS).
    notes = []
    valid = np.ones(frames, bool)
    clock = options.vgm_clock if not path.lower().endswith(".gym") else 1.0
    if ended >= 0:
        ended = int(ended / clock)
        valid[ended:] = False
        notes.append(f"libgme stopped at frame {ended} of {frames}")
    for line in dict.fromkeys(done.stderr.splitlines()):
        if "Assertion" in line:
            notes.append("libgme: " + line.split(": ", 2)[-1][:100])
    streams = [tuple(int(x) for x in span.split("-")) for span in filter(None, info["stream_frames"].split(","))]
    heard = list(VOICES)
    if streams and options.dac_streams == "drop":
        before = int(valid.sum())
        for first, last in streams:
            valid[max(0, first):max(0, min(frames, last + 2))] = False  # the hit's decay with it
        notes.append(f"DAC streams (libgme plays none): {before - int(valid.sum())} frames where one sounds "
                     "not counted")
    elif streams:
        heard.remove("dac")
        notes.append("DAC streams (libgme plays none): the DAC left out of both sides")
    elif int(info["dac_streams"]) > 0:
        notes.append("DAC stream commands, but no stream started")

    result = {"piece": name, "frames": frames, "counted_frames": int(valid.sum()), "notes": notes}
    if result["counted_frames"] < min(MIN_COUNTED, frames / 2):
        result["skipped"] = f"only {result['counted_frames']} of its {frames} frames to count"
        return result

    chip_mix = np.zeros(frames * hop, np.float32)
    chip_voices = {}
    for v in heard:
        signal = on_file_time(read_wav(j(f"chip-{v}.wav"), frames, hop), clock)
        chip_mix += signal
        chip_voices[v] = frame_energy(signal, hop)
    chip = Render(chip_mix, hop, rate, chip_voices)

    midi_paths, lead_ins = {}, {}
    for mode, flags in (("plain", []), ("faithful", ["--faithful"])):
        midi_path = j(f"{mode}.mid")
        run([cli, "-q"] + flags + [path, midi_path])
        if len(heard) < len(VOICES):
            keep_voices(midi_path, j(f"{mode}-heard.mid"), set(heard))
            midi_path = j(f"{mode}-heard.mid")
        render_midi(midi_path, j(f"{mode}.wav"), rate, options.soundfont)
        midi_paths[mode] = midi_path
        lead_ins[mode] = lead_in_samples(midi_path, rate)

    # libgme falls silent for good on some files without saying so: where the chip is silent from
    # a frame to the end and the faithful MIDI plays on through most of it, it stopped there.
    sounding = np.nonzero(chip.sounds)[0]
    silent_from = int(sounding[-1]) + 1 if len(sounding) else 0
    faithful_energy = frame_energy(read_wav(j("faithful.wav"), frames, hop, lead_ins["faithful"]), hop)
    faithful_sounds = faithful_energy > faithful_energy.mean() * 10 ** (SILENCE_DB / 10)
    if silent_from < 0.9 * frames and faithful_sounds[silent_from:].mean() > 0.5 and valid[silent_from:].any():
        before = int(valid.sum())
        valid[silent_from:] = False
        notes.append(f"libgme falls silent at frame {silent_from} of {frames} while the MIDI plays on: "
                     f"{before - int(valid.sum())} frames from there not counted")
        result["counted_frames"] = int(valid.sum())
        if result["counted_frames"] < min(MIN_COUNTED, frames / 2):
            result["skipped"] = f"only {result['counted_frames']} of its {frames} frames to count"
            return result

    if options.self_check:
        # The chip against itself one frame later: every figure perfect, at a lag of one frame.
        # Its last frame has no counterpart in the late copy.
        late = np.concatenate([np.zeros(hop, np.float32), chip_mix[:-hop]])
        inner = valid.copy()
        inner[-1] = False
        late_voices = {v: np.concatenate([[0.0], e[:-1]]) for v, e in chip_voices.items()}
        result["self"] = compare(chip, Render(late, hop, rate, late_voices), inner)
    del chip_mix

    for mode in ("plain", "faithful"):
        midi_path = midi_paths[mode]
        midi_voices = {}
        for v in sorted(voices_played(midi_path) & set(heard)):
            keep_voices(midi_path, j(f"{mode}-{v}.mid"), {v})
            render_midi(j(f"{mode}-{v}.mid"), j(f"{mode}-{v}.wav"), rate, options.soundfont)
            midi_voices[v] = frame_energy(read_wav(j(f"{mode}-{v}.wav"), frames, hop, lead_ins[mode]), hop)
        midi = Render(read_wav(j(f"{mode}.wav"), frames, hop, lead_ins[mode]), hop, rate, midi_voices)
        figures = compare(chip, midi, valid)
        figures["levels"] = group_levels(grouped(chip_voices, heard, frames),
                                          grouped(midi_voices, heard, frames), valid)
        result[mode] = figures
    return result


def grouped(voices, heard, frames):
    """Frame energies summed by group (FM, PSG, DAC): every group of the voices heard, silent
    where none of its voices played."""
    groups = {GROUP_OF[v]: np.zeros(frames) for v in heard}
    for v, energy in voices.items():
        groups[GROUP_OF[v]] += energy
    return groups


# ---------------------------------------------------------------- report

def median(values):
    values = [v for v in values if v is not None]
    return float(np.median(values)) if values else None



COLUMNS = [
    ("piece", lambda r: r["piece"]),
    ("counted", lambda r: f"{r['counted_frames']}/{r['frames']}"),
    ("chroma_plain", lambda r: cell(r["plain"]["chroma"])),
    ("chroma_faithful", lambda r: cell(r["faithful"]["chroma"])),
    ("f1_1_plain", lambda r: cell(r["plain"]["f1_1"], ".2f")),
    ("f1_2_plain", lambda r: cell(r["plain"]["f1_2"], ".2f")),
    ("lag_plain", lambda r: str(r["plain"]["lag"])),
    ("f1_1_faithful", lambda r: cell(r["faithful"]["f1_1"], ".2f")),
    ("f1_2_faithful", lambda r: cell(r["faithful"]["f1_2"], ".2f")),
    ("lag_faithful", lambda r: str(r["faithful"]["lag"])),
    ("fm_db", lambda r: level_text(r, "fm")),
    ("psg_db", lambda r: level_text(r, "psg")),
    ("dac_db", lambda r: level_text(r, "dac")),
    ("midi_only_pct", lambda r: cell(r["faithful"]["midi_only_pct"], ".1f")),
    ("chip_only_pct", lambda r: cell(r["faithful"]["chip_only_pct"], ".1f")),
]


def level_text(result, group):
    level = result["faithful"]["levels"][group]
    if level["diff_db"] is not None:
        return f"{level['diff_db']:+.1f}"
    return {"absent": "-", "chip only": "chip", "MIDI only": "midi", "not heard": "n/h"}[level["state"]]


def summary(results):
    ok = [r for r in results if "error" not in r and "skipped" not in r]
    both = [r for r in ok if r["plain"]["chroma"] is not None and r["faithful"]["chroma"] is not None]
    s = {
        "pieces": len(results),
        "measured": len(ok),
        "chroma_plain_median": median(r["plain"]["chroma"] for r in ok),
        "chroma_faithful_median": median(r["faithful"]["chroma"] for r in ok),
        "chroma_faithful_above_plain": sum(r["faithful"]["chroma"] > r["plain"]["chroma"] for r in both),
        "f1_1_plain_median": median(r["plain"]["f1_1"] for r in ok),
        "f1_1_faithful_median": median(r["faithful"]["f1_1"] for r in ok),
        "f1_2_plain_median": median(r["plain"]["f1_2"] for r in ok),
        "f1_2_faithful_median": median(r["faithful"]["f1_2"] for r in ok),
        "f1_1_faithful_at_least_plain": sum(r["faithful"]["f1_1"] >= r["plain"]["f1_1"] for r in ok),
        "f1_2_faithful_at_least_plain": sum(r["faithful"]["f1_2"] >= r["plain"]["f1_2"] for r in ok),
        "lag_plain_median": median(r["plain"]["lag"] for r in ok),
        "lag_faithful_median": median(r["faithful"]["lag"] for r in ok),
        "midi_only_pct_median": median(r["faithful"]["midi_only_pct"] for r in ok),
        "chip_only_pct_median": median(r["faithful"]["chip_only_pct"] for r in ok),
        "midi_only_pct_plain_median": median(r["plain"]["midi_only_pct"] for r in ok),
        "chip_only_pct_plain_median": median(r["plain"]["chip_only_pct"] for r in ok),
    }
    for g in GROUPS:
        diffs = [r["faithful"]["levels"][g]["diff_db"] for r in ok]
        s[f"{g}_level_diff_db_median"] = median(diffs)
        s[f"{g}_level_pieces"] = sum(d is not None for d in diffs)
    if any("self" in r for r in ok):
        s["self_chroma_min"] = min((r["self"]["chroma"] for r in ok if r["self"]["chroma"] is not None), default=None)
        s["self_f1_1_min"] = min(r["self"]["f1_1"] for r in ok)
        s["self_lags"] = sorted({r["self"]["lag"] for r in ok})
    return s


def print_table(results, s, out):
    ok = [r for r in results if "error" not in r and "skipped" not in r]
    rows = [[c[0] for c in COLUMNS]] + [[c[1](r) for c in COLUMNS] for r in ok]
    widths = [max(len(row[i]) for row in rows) for i in range(len(COLUMNS))]
    for row in rows:
        print("  ".join(cell.ljust(w) if i == 0 else cell.rjust(w) for i, (cell, w) in enumerate(zip(row, widths))),
              file=out)
    for r in results:
        if "error" in r:
            print(f"{r['piece']}: not measured: {r['error']}", file=out)
        elif "skipped" in r:
            print(f"{r['piece']}: not scored, {r['skipped']}: " + "; ".join(r["notes"]), file=out)
        elif r["notes"]:
            print(f"{r['piece']}: " + "; ".join(r["notes"]), file=out)
    m = s["measured"]
    print(f"\nMedians over the {m} of {s['pieces']} pieces scored (levels: faithful MIDI minus chip, each group "
          "against its own render's mix):", file=out)
    print(f"  chroma cosine      plain {cell(s['chroma_plain_median'])}  faithful {cell(s['chroma_faithful_median'])}"
          f"  (faithful above plain on {s['chroma_faithful_above_plain']} of {m})", file=out)
    print(f"  onset F1, 1 frame  plain {cell(s['f1_1_plain_median'], '.2f')}  faithful "
          f"{cell(s['f1_1_faithful_median'], '.2f')}  (faithful at least plain on {s['f1_1_faithful_at_least_plain']} of {m})",
          file=out)
    print(f"  onset F1, 2 frames plain {cell(s['f1_2_plain_median'], '.2f')}  faithful "
          f"{cell(s['f1_2_faithful_median'], '.2f')}  (faithful at least plain on {s['f1_2_faithful_at_least_plain']} of {m})",
          file=out)
    print(f"  lag (frames the MIDI is late)  plain {cell(s['lag_plain_median'], '.0f')}  faithful "
          f"{cell(s['lag_faithful_median'], '.0f')}", file=out)
    print("  level, dB          " + "  ".join(
        f"{g.upper()} {cell(s[g + '_level_diff_db_median'], '+.1f')} ({s[g + '_level_pieces']} pieces)" for g in GROUPS),
        file=out)
    print(f"  MIDI sounds, chip silent: faithful {cell(s['midi_only_pct_median'], '.1f')} % of frames, plain "
          f"{cell(s['midi_only_pct_plain_median'], '.1f')} %;  chip sounds, MIDI silent: faithful "
          f"{cell(s['chip_only_pct_median'], '.1f')} %, plain {cell(s['chip_only_pct_plain_median'], '.1f')} %", file=out)
    if "self_f1_1_min" in s:
        print(f"  self-check (chip against itself a frame late): chroma min {cell(s['self_chroma_min'])}, "
              f"F1 min {cell(s['self_f1_1_min'], '.2f')}, lags {s['self_lags']}", file=out)


def write_tsv(results, path):
    with open(path, "w") as f:
        f.write("\t".join(c[0] for c in COLUMNS) + "\tnotes\n")
        for r in results:
            if "error" in r or "skipped" in r:
                why = "error: " + r["error"] if "error" in r else "not scored: " + r["skipped"] + "; " + "; ".join(r["notes"])
                f.write(r["piece"] + "\t" + "\t".join("" for _ in COLUMNS[1:]) + "\t" + why + "\n")
            else:
                f.write("\t".join(c[1](r) for c in COLUMNS) + "\t" + "; ".join(r["notes"]) + "\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    add_common_options(parser, "listening", "vorlane-cli and vorlane-chip-render", "measured")
    parser.add_argument("--rate", type=int, default=24000, help="sample rate of every render (default 24000)")
    parser.add_argument("--soundfont", default=SOUNDFONT, help=f"default {SOUNDFONT}")
    parser.add_argument("--self-check", action="store_true",
                        help="also score the chip against itself a frame late (chroma 1, F1 1, lag 1 expected)")
    parser.add_argument("--dac-streams", choices=("drop", "without-dac"), default="drop",
                        help="where a piece plays DAC streams, which libgme doesn't: drop the frames where "
                        "one sounds (default), or compare the whole piece without the DAC on both sides")
    options = parser.parse_args()
    resolve_common_options(options)
    if options.rate % FPS:
        parser.error("--rate must be a multiple of 60")
    for tool in (options.cli, os.path.join(options.build, "vorlane-chip-render")):
        if not os.access(tool, os.X_OK):
            sys.exit(f"listening.py: {tool} is missing: build with -DVORLANE_BUILD_BENCHMARKS=ON "
                     "(scripts/deps.sh bench installs libgme-dev)")
    if not shutil.which("fluidsynth") or not os.path.exists(options.soundfont):
        sys.exit("listening.py: fluidsynth or the soundfont is missing (scripts/deps.sh bench)")
    pieces = pieces_in(options.folder, "listening.py")
    options.vgm_clock = emulator_clock(os.path.join(options.build, "vorlane-chip-render"), options.rate)
    print(f"libgme plays a VGM file's second in {options.vgm_clock:.6f} s; its renders are put back on the file's time",
          file=sys.stderr)
    out_dir = out_folder(options, "listening")

    # The largest first, so that the last one to finish is a short one.
    order = sorted(pieces, key=os.path.getsize, reverse=True)
    results = {}
    with concurrent.futures.ProcessPoolExecutor(max_workers=max(1, options.jobs)) as pool:
        futures = {pool.submit(measure_piece, p, options): p for p in order}
        for future in concurrent.futures.as_completed(futures):
            r = future.result()
            results[futures[future]] = r
            print(f"{r['piece']}: {'not measured' if 'error' in r else 'not scored' if 'skipped' in r else 'measured'}",
                  file=sys.stderr)
    ordered = [results[p] for p in pieces]
    s = summary(ordered)
    print_table(ordered, s, sys.stdout)
    write_tsv(ordered, os.path.join(out_dir, "listening.tsv"))
    with open(os.path.join(out_dir, "listening.json"), "w") as f:
        json.dump({"summary": s, "pieces": ordered, "rate": options.rate, "vgm_clock": options.vgm_clock,
                   "soundfont": options.soundfont,
                   "dac_streams": options.dac_streams},
                  f, indent=1, default=lambda x: None if isinstance(x, float) and not math.isfinite(x) else x)
    print(f"\n{out_dir}/listening.tsv and listening.json written", file=sys.stderr)
    return 1 if any("error" in r for r in ordered) else 0


if __name__ == "__main__":
    sys.exit(main())
