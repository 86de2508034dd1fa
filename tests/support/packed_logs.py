"""Huge logs in little room, for the tests that measure what a conversion holds: headered logs
whose packed commands unpack to far more than they take."""
import struct
import zlib

KEY_ON = bytes([0x01, 0x28, 0xF0])  # eight bytes of a plain track each: a note off and a note on


def packed_key_ons(unpacked):
    """A headered log whose commands unpack to `unpacked` bytes of key-ons (frame bytes for the
    rest), packed about a thousand to one: one 3 MiB block deflated with a full flush, whose copies
    are all the same bytes, repeated."""
    block = KEY_ON * (1 << 20)
    count, rest_length = divmod(unpacked, len(block))
    rest = block[:rest_length // 3 * 3] + bytes(rest_length % 3)
    deflate = zlib.compressobj(9, zlib.DEFLATED, -15)
    segment = deflate.compress(block) + deflate.flush(zlib.Z_FULL_FLUSH)
    deflate = zlib.compressobj(9, zlib.DEFLATED, -15)
    last = deflate.compress(rest) + deflate.flush()
    checksum = 1
    for _ in range(count):
        checksum = zlib.adler32(block, checksum)
    checksum = zlib.adler32(rest, checksum)
    stream = b"\x78\xda" + segment * count + last + struct.pack(">I", checksum)
    header = b"GYMX" + bytes(32 * 5 + 256) + struct.pack("<II", 0, unpacked)
    return header + stream
