#!/usr/bin/env python3
"""Writes the fuzzer's seed corpus into fuzz/corpus/: the byte fixtures the tests use, and
headered and packed versions of a small log, so the fuzzer starts from every kind of file the
reader tells apart. The examples in examples/ are seeds as well; they are used from where they are.

Run it again after changing a seed; the files are committed beside it. A finding of the fuzzer is
added to SEEDS under a name that says what it was, so it is replayed by the tests from then on.
"""
import gzip
import pathlib
import struct
import zlib

HERE = pathlib.Path(__file__).resolve().parent
HEADER_SIZE = 428


def hexbytes(text):
    return bytes.fromhex(text)


# A short tune: frequency, key-on, frames, key-off, pan and algorithm on both ports, a PSG write
# and an unknown command byte.
TUNE = hexbytes("01 A4 24 01 A0 3B 01 28 F0" + " 00" * 30 + " 01 28 00"
                " 02 A5 22 02 A1 69 01 28 F5 00 00 01 28 05"
                " 02 B5 C0 01 B4 80 02 B6 40 01 B0 07 03 9F 55 00 01 28 E1")


# What the faithful conversion listens to beyond the plain one: operator levels and patch registers,
# a pitch change while the note sounds, the DAC, and PSG tones, attenuation and noise.
VOICES = hexbytes("01 B0 32 01 30 71 01 34 0D 01 38 33 01 3C 01 01 40 23 01 44 2D 01 48 26 01 4C 00"
                  " 01 50 5F 01 60 05 01 70 02 01 80 11 01 A4 22 01 A0 69 01 28 F0" + " 00" * 12 +
                  " 01 A4 22 01 A0 80" + " 00" * 6 + " 01 4C 20 00 00 01 28 00"
                  " 01 2B 80" + " 01 2A 80 01 2A C0 01 2A 40 00" * 4 + " 01 2B 00"
                  " 03 8E 03 2F 03 92" + " 00" * 20 + " 03 9F 03 E4 03 F2" + " 00" * 10 + " 03 FF")


def header(packed_size=0, loop=0, text=b"Vorlane seed"):
    fields = b"".join(text[:size].ljust(size, b"\0") for size in (32, 32, 32, 32, 32, 256))
    return b"GYMX" + fields + struct.pack("<II", loop, packed_size)


def gzip_member(data):
    return gzip.compress(data, mtime=0)


SEEDS = {
    # Bare logs, as in the translation tests.
    "bare_key_on_then_off": hexbytes("01 A4 24 01 A0 3B 01 28 F0" + " 00" * 30 + " 01 28 00"),
    "bare_pan_centre_after_300_frames": bytes(300) + hexbytes("02 B5 C0"),
    "bare_pan_off_drops_frames": bytes(10) + hexbytes("01 B4 00") + bytes(5) + hexbytes("01 B0 07"),
    "bare_psg_and_unknown_bytes": hexbytes("00 00 03 9F 55 00 01 28 E1"),
    "bare_channels_3_and_7": hexbytes("01 28 F3 00 02 28 F7 00 01 28 03 02 28 07"),
    "bare_ignored_registers": hexbytes("01 2A 01 01 30 7F 01 A8 11 01 AE 22 01 B3 33 01 B8 44"
                                       " 02 A3 01 02 A7 02 02 B7 03 00 01 28 F0"),
    "bare_tune": TUNE,
    "bare_voices_dac_and_psg": VOICES,
    "packed_voices": header(len(VOICES), text=b"Voices") + zlib.compress(VOICES, 9),
    "bare_cut_write": hexbytes("00 00 00 01 28"),
    "bare_cut_psg": hexbytes("00 03"),
    "bare_cut_after_events": hexbytes("01 28 F2 00 01 B4"),
    "bare_frames_only": bytes(1000),
    "empty": b"",
    # Headered logs.
    "header_plain": header() + TUNE,
    "header_only": header(),
    "header_full_text_fields": header(loop=7, text=bytes(range(1, 256)) + b"\xe9\x80" * 8) + TUNE,
    "header_cut_short": header()[:100],
    "header_magic_only": b"GYMX",
    "packed_zlib": header(len(TUNE)) + zlib.compress(TUNE, 9),
    "packed_gzip": header(len(TUNE)) + gzip_member(TUNE),
    "packed_declares_less": header(len(TUNE) - 5) + zlib.compress(TUNE, 9),
    "packed_declares_more": header(len(TUNE) + 5) + zlib.compress(TUNE, 9),
    "packed_stream_cut": header(len(TUNE)) + zlib.compress(TUNE, 9)[:-6],
    "packed_stream_damaged": header(len(TUNE)) + b"\x78\x9c\xff\xff\xff\xff" + zlib.compress(TUNE)[2:],
    "packed_huge_declared": header(0xFFFFFFFF) + zlib.compress(TUNE, 9),
    "packed_expands_far_beyond_declared": header(64) + zlib.compress(bytes(1 << 20), 9),
}


def main():
    corpus = HERE / "corpus"
    corpus.mkdir(exist_ok=True)
    for name, data in SEEDS.items():
        (corpus / name).write_bytes(data)
    print(f"wrote {len(SEEDS)} seeds to {corpus}")


if __name__ == "__main__":
    main()
