#!/usr/bin/env python3
"""Composes the example .gym logs in this folder.

Each log is a command stream: 00 ends a frame, 01/02 REG DATA write port 0/1 of the YM2612,
03 DATA writes the PSG. Most are bare; headered_packed.gym carries the 428-byte GYMX header with
its commands packed by zlib, as many downloaded logs do. Run it again after changing a tune; the
logs are committed beside it.
"""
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
        """Total level (0.75 dB a step) of operator 1-4; the chip orders them 1, 3, 2, 4."""
        port, slot = self._port_and_slot(channel)
        return self.write(port, 0x40 + [0, 8, 4, 12][operator - 1] + slot, tl)

    def stereo(self, channel, left, right):
        port, slot = self._port_and_slot(channel)
        return self.write(port, 0xB4 + slot, (0x80 if left else 0) | (0x40 if right else 0))


def scale():
    """C major from middle C up an octave and back, one note each quarter second."""
    log = Log().algorithm(0, 4).stereo(0, True, True)
    notes = [60, 62, 64, 65, 67, 69, 71, 72]
    for note in notes + notes[-2::-1]:
        log.pitch(0, note).key(0, True).frames(12).key(0, False).frames(3)
    return log


def chords():
    """Four chords on all six FM channels, both ports, with a sample write stream between."""
    log = Log()
    for channel in range(6):
        log.algorithm(channel, 7).stereo(channel, True, True)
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
    log = Log().pitch(1, 67).key(1, True)
    for left, right in [(True, False), (False, True), (True, True), (False, False)]:
        log.frames(20).stereo(1, left, right)
        log.frames(10).stereo(4, left, right)
    for algo in range(8):
        log.frames(5).algorithm(algo % 6, algo, feedback=algo)
    log.psg(0x9F).psg(0xBF)  # PSG writes are skipped
    return log.frames(10).key(1, False)


def gaps():
    """Silences long enough for delta-times of one to three bytes."""
    log = Log().pitch(2, 57)
    for gap in [0, 127, 128, 200, 300, 16383, 16384]:
        log.frames(gap).key(2, True).frames(1).key(2, False)
    return log


def expressive():
    """What --faithful hears: vibrato, a slide past the bend range, a fade, two patches, and a
    driver whose octave runs C = 644 to B = 1215 in one block."""
    log = Log()
    log.algorithm(0, 4, feedback=5).level(0, 1, 30).level(0, 3, 28).stereo(0, True, True)
    log.algorithm(1, 7).stereo(1, True, False)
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


def arpeggio():
    """An A minor arpeggio on the fifth FM channel (port 1), twice: the loop is the second time."""
    log = Log().algorithm(4, 2).stereo(4, True, False)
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


EXAMPLES = {
    "scale.gym": scale,
    "chords.gym": chords,
    "pan_and_algorithms.gym": pan_and_algorithms,
    "gaps.gym": gaps,
    "expressive.gym": expressive,
    "headered_packed.gym": headered_packed,
}


def main(folder):
    folder = pathlib.Path(folder)
    for name, compose in EXAMPLES.items():
        log = compose()
        (folder / name).write_bytes(bytes(log.data if isinstance(log, Log) else log))


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).parent)
