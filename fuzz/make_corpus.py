#!/usr/bin/env python3
"""Writes the fuzzer's seed corpus into fuzz/corpus/: the byte fixtures the tests use, headered
and packed versions of a small log, and VGM and VGZ files, so the fuzzer starts from every kind
of file the reader tells apart. The examples in examples/ are seeds as well; they are used from where they are.

Run it again after changing a seed; the files are committed beside it. A finding of the fuzzer is
added to SEEDS under a name that says what it was, so it is replayed by the tests from then on.
"""
import base64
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


def vgm(commands, version=0x171, header_size=0x100, tag=None, tag_first=False, loop_at=None,
        fm=7670453, psg=3579545, rate=60, eof=None, samples=0):
    """A VGM file: a header of `version` (from 1.50 on, `header_size` bytes long), `commands`, an
    end command and a GD3 tag with `tag`'s eleven texts, if given, after the data or, with
    `tag_first`, before it. `loop_at` counts from the data's start."""
    header_end = header_size if version >= 0x150 else 0x40
    gd3 = b""
    if tag is not None:
        texts = b"".join(t.encode("utf-16-le") + b"\0\0" for t in tag)
        gd3 = b"Gd3 " + struct.pack("<II", 0x100, len(texts)) + texts
    before = gd3 if tag_first else b""
    data_start = header_end + len(before)
    body = bytes(commands) + b"\x66"
    after = b"" if tag_first else gd3
    size = data_start + len(body) + len(after)
    head = bytearray(header_end)
    struct.pack_into("<4sIII", head, 0, b"Vgm ", (eof or size) - 4, version, psg)
    struct.pack_into("<I", head, 0x2C if version >= 0x110 else 0x10, fm)
    if gd3:
        struct.pack_into("<I", head, 0x14, (header_end if tag_first else data_start + len(body)) - 0x14)
    struct.pack_into("<I", head, 0x18, samples)
    if loop_at is not None:
        struct.pack_into("<I", head, 0x1C, data_start + loop_at - 0x1C)
    if version >= 0x101:
        struct.pack_into("<I", head, 0x24, rate)
    if version >= 0x150:
        struct.pack_into("<I", head, 0x34, data_start - 0x34)
    return bytes(head) + before + body + after


# VGM commands: a PCM bank, writes to both ports and the PSG, waits of every kind, 0x8n from the
# bank with a seek, a DAC stream, and other chips' writes.
VGM_TUNE = hexbytes("67 66 00 08 00 00 00 80 90 A0 B0 C0 D0 E0 F0"
                    " 52 A4 24 52 A0 3B 52 28 F0 50 9F 62 53 B5 C0 61 10 00 7F 70"
                    " 52 2B 80 80 81 82 8F E0 02 00 00 00 83 63"
                    " 90 00 02 00 2A 91 00 00 01 00 92 00 44 AC 00 00 93 00 00 00 00 00 03 00 00 00 00"
                    " 61 00 01 94 00 95 00 00 00 81 61 20 00 94 FF"
                    " 54 08 00 A2 28 F0 30 9F B4 00 30 C0 00 10 7F D0 00 01 02 E1 00 00 00 00"
                    " 52 28 00 62")
VGM_TAG = ["Title", "タイトル", "Game", "ゲーム", "System", "", "Author", "作者", "2026",
           "Vorlane seed", "Notes \U0001D11E"]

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
    # Whole files packed with gzip, as .gym.gz and .vgz files are.
    "gzip_bare_tune": gzip_member(TUNE),
    "gzip_headered_packed": gzip_member(header(len(TUNE)) + zlib.compress(TUNE, 9)),
    "gzip_two_members": gzip_member(TUNE[:40]) + gzip_member(TUNE[40:]) + b"trailing",
    # Found by the fuzzer: a gzip file holding a packed log whose zlib check fails, which --info
    # once called cut short where the conversion called it damaged.
    "gzip_packed_bad_check": base64.b64decode(
        "H4sIAAAAAAAtA3OP9I0Iyy/KScxLVShOTU1hwAIGu/xIAN5AXHErOWbRoR0HZgU+ZmaOO7Di4IEtIZ2ZiWqLj4UL"
        "9E/NfM14TJfX57aMhPkG4/P8rFy2LAwJ33n0jTW3LBniAQAA"),
    # Found by the fuzzer: a gzip stream cut inside its header, which --info read as a bare log.
    "gzip_cut_in_its_header": hexbytes("1F 8B 08 00 58"),
    # VGM files of each header version, with a tag, a loop and lying offsets, cut, and gzipped.
    "vgm_tune_with_tag_and_loop": vgm(VGM_TUNE, tag=VGM_TAG, loop_at=15),
    "vgm_1_00": vgm(hexbytes("52 28 F0 62 52 28 00 62"), version=0x100),
    "vgm_1_10_pal": vgm(hexbytes("52 28 F0 63 52 28 00 63"), version=0x110, rate=50),
    "vgm_1_50_short_header": vgm(VGM_TUNE, version=0x150, header_size=0x40),
    "vgm_tag_before_data": vgm(VGM_TUNE, tag=VGM_TAG, tag_first=True),
    "vgm_eof_past_the_end": vgm(VGM_TUNE, eof=0x100000),
    "vgm_only_other_chips": vgm(hexbytes("54 08 00 62"), fm=0, psg=0),
    "vgm_cut_in_a_block": vgm(VGM_TUNE)[:0x100 + 10],
    "vgm_cut_in_a_command": vgm(VGM_TUNE)[:0x100 + 17],
    "vgm_header_cut": vgm(VGM_TUNE)[:50],
    "vgz_tune_with_tag": gzip_member(vgm(VGM_TUNE, tag=VGM_TAG)),
    # Found by the fuzzer: no chip of ours and data past the end failed otherwise gzipped.
    "vgm_no_chips_data_past_the_end": vgm(b"", fm=0, psg=0)[:0x34] + struct.pack("<I", 0x10CC)
                                      + bytes(0xC8) + hexbytes("54 08 94 34 04 00 60 60 62 66"),
    # Found by the fuzzer: a loop offset at the end of the data gave a loop only gzipped.
    "vgm_loop_at_the_end": vgm(hexbytes("50 01 62"), loop_at=4, eof=0x10000)[:-1],
    # Found by the fuzzer: a gzip stream cut after an unknown command failed as the command.
    "vgz_cut_after_an_unknown_command": gzip_member(vgm(hexbytes("50 01 28") + bytes(6000)))[:-30],
}


def main():
    corpus = HERE / "corpus"
    corpus.mkdir(exist_ok=True)
    for name, data in SEEDS.items():
        (corpus / name).write_bytes(data)
    print(f"wrote {len(SEEDS)} seeds to {corpus}")


if __name__ == "__main__":
    main()
