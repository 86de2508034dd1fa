#!/usr/bin/python3
"""Whether a notation program keeps the tempo and meter that the faithful MIDI files state.

Each .gym, .vgm and .vgz file of a folder is converted with vorlane-cli --faithful, the MIDI file
is imported into MuseScore 3 headless (mscore3 -o score.mscx file.mid), and the score's first
tempo and time signature are compared with the file's own (its first Set Tempo and Time
Signature, read with mido). MuseScore takes a file whose notes don't fall on its beat for a live
performance and finds a tempo and meter of its own: "kept" says it didn't.

Usage: bench/notation.py [-j N] [--build DIR] [--out DIR] FOLDER
Writes notation.tsv and notation.json into --out (default BUILD/notation) and prints a table.
"""

import argparse
import concurrent.futures
import json
import os
import shutil
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ElementTree

import mido

from pieces import add_common_options, cell, out_folder, pieces_in, resolve_common_options

# MuseScore imports a tempo rounded to a whole number of beats a minute: a score's tempo within
# half a beat a minute of the file's is the file's.
TEMPO_TOLERANCE_BPM = 0.5 + 1e-3
IMPORT_SECONDS = 600


def file_beat(path):
    """The tempo (bpm) and meter that a MIDI file states first; the MIDI defaults if it states none."""
    midi = mido.MidiFile(path)
    tempo = meter = None
    first_tempo_at = first_meter_at = None
    for track in midi.tracks:
        now = 0
        for message in track:
            now += message.time
            if message.type == "set_tempo" and (first_tempo_at is None or now < first_tempo_at):
                first_tempo_at, tempo = now, mido.tempo2bpm(message.tempo)
            if message.type == "time_signature" and (first_meter_at is None or now < first_meter_at):
                first_meter_at, meter = now, f"{message.numerator}/{message.denominator}"
    return (tempo if tempo is not None else 120.0), (meter or "4/4")


def score_beat(path):
    """The first tempo (bpm) and time signature of a MuseScore 3 score (.mscx)."""
    root = ElementTree.parse(path).getroot()
    tempo = meter = None
    for element in root.iter():
        if element.tag == "Tempo" and tempo is None:
            value = element.findtext("tempo")
            if value:
                tempo = float(value) * 60  # quarter notes a second
        if element.tag == "TimeSig" and meter is None:
            n, d = element.findtext("sigN"), element.findtext("sigD")
            if n and d:
                meter = f"{n}/{d}"
    return tempo, meter


def import_score(midi_path, score_path, work):
    # A settings folder of its own, so that imports run side by side don't share one.
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen", HOME=work, XDG_CONFIG_HOME=work,
               XDG_DATA_HOME=work, XDG_CACHE_HOME=work, XDG_RUNTIME_DIR=work)
    command = ["mscore3", "-o", score_path, midi_path]
    done = subprocess.run(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          timeout=IMPORT_SECONDS)
    if (done.returncode != 0 or not os.path.exists(score_path)) and shutil.which("xvfb-run"):
        env.pop("QT_QPA_PLATFORM")
        done = subprocess.run(["xvfb-run", "-a"] + command, env=env, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True, timeout=IMPORT_SECONDS)
    if done.returncode != 0 or not os.path.exists(score_path):
        raise RuntimeError("MuseScore did not import it: " + done.stdout.strip()[-300:])


def check_piece(path, options):
    name = os.path.basename(path)
    work = tempfile.mkdtemp(prefix="vorlane-notation-")
    try:
        midi_path = os.path.join(work, "faithful.mid")
        score_path = os.path.join(work, "score.mscx")
        subprocess.run([options.cli, "-q", "--faithful", path, midi_path],
                       check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        tempo, meter = file_beat(midi_path)
        import_score(midi_path, score_path, work)
        score_tempo, score_meter = score_beat(score_path)
        tempo_kept = score_tempo is not None and abs(score_tempo - tempo) <= TEMPO_TOLERANCE_BPM
        meter_kept = score_meter == meter
        return {"piece": name, "file_tempo": round(tempo, 3), "file_meter": meter,
                "score_tempo": None if score_tempo is None else round(score_tempo, 3), "score_meter": score_meter,
                "tempo_kept": tempo_kept, "meter_kept": meter_kept, "kept": tempo_kept and meter_kept}
    except subprocess.CalledProcessError as error:
        return {"piece": name, "error": "vorlane-cli failed: " + error.stderr.strip()[-300:]}
    except Exception as error:  # a piece that can't be checked is reported, the others go on
        return {"piece": name, "error": f"{type(error).__name__}: {error}"}
    finally:
        if options.keep:
            print(f"{name}: files kept in {work}", file=sys.stderr)
        else:
            shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    add_common_options(parser, "notation", "vorlane-cli", "checked")
    options = parser.parse_args()
    resolve_common_options(options)
    if not os.access(options.cli, os.X_OK):
        sys.exit(f"notation.py: {options.cli} is missing: build it first")
    if not shutil.which("mscore3"):
        sys.exit("notation.py: mscore3 is missing (Debian: musescore3; scripts/deps.sh bench)")
    pieces = pieces_in(options.folder, "notation.py")
    out_dir = out_folder(options, "notation")

    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, options.jobs)) as pool:
        results = list(pool.map(lambda p: check_piece(p, options), pieces))

    header = ["piece", "file_tempo", "file_meter", "score_tempo", "score_meter", "kept"]
    rows = [header]
    for r in results:
        if "error" in r:
            continue
        what = "yes" if r["kept"] else "no: " + ", ".join(
            x for x, kept in (("tempo", r["tempo_kept"]), ("meter", r["meter_kept"])) if not kept)
        rows.append([r["piece"], cell(r["file_tempo"], ".2f"), r["file_meter"], cell(r["score_tempo"], ".2f"),
                     r["score_meter"] or "-", what])
    widths = [max(len(row[i]) for row in rows) for i in range(len(header))]
    for row in rows:
        print("  ".join(c.ljust(w) if i in (0, 5) else c.rjust(w) for i, (c, w) in enumerate(zip(row, widths))))
    for r in results:
        if "error" in r:
            print(f"{r['piece']}: not checked: {r['error']}")
    checked = [r for r in results if "error" not in r]
    kept = sum(r["kept"] for r in checked)
    summary = {"pieces": len(results), "checked": len(checked), "kept": kept,
               "tempo_kept": sum(r["tempo_kept"] for r in checked),
               "meter_kept": sum(r["meter_kept"] for r in checked)}
    print(f"\nMuseScore kept the file's tempo and meter on {kept} of {len(checked)} pieces "
          f"(tempo on {summary['tempo_kept']}, meter on {summary['meter_kept']})"
          + (f"; {len(results) - len(checked)} not checked" if len(checked) < len(results) else ""), flush=True)
    with open(os.path.join(out_dir, "notation.tsv"), "w") as f:
        f.write("\t".join(header) + "\n")
        for row in rows[1:]:
            f.write("\t".join(row) + "\n")
    with open(os.path.join(out_dir, "notation.json"), "w") as f:
        json.dump({"summary": summary, "pieces": results}, f, indent=1)
    print(f"{out_dir}/notation.tsv and notation.json written", file=sys.stderr)
    return 1 if len(checked) < len(results) else 0


if __name__ == "__main__":
    sys.exit(main())
