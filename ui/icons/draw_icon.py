#!/usr/bin/env python3
"""Draws Vorlane's icon, a display screen in a grey frame with a green grid and a white wave on a
black ground, as 16-colour PNGs of 32 x 32 and 16 x 16 pixels beside this script.

Run it again after changing a drawing below; the PNGs it writes are committed.
"""

import math
import pathlib
import struct
import zlib

# The 16 colours of the classic 4-bit palette.
PALETTE = [
    (0, 0, 0), (128, 0, 0), (0, 128, 0), (128, 128, 0),
    (0, 0, 128), (128, 0, 128), (0, 128, 128), (192, 192, 192),
    (128, 128, 128), (255, 0, 0), (0, 255, 0), (255, 255, 0),
    (0, 0, 255), (255, 0, 255), (0, 255, 255), (255, 255, 255),
]
BLACK, GREEN, SILVER, GREY, LIME, WHITE = 0, 2, 7, 8, 10, 15


def draw(size, screen, grid_step, amplitude, periods):
    """One icon: `screen` is (left, top, right, bottom) of the black screen, inclusive."""
    pixels = [[SILVER] * size for _ in range(size)]
    last = size - 1
    for i in range(size):  # the frame's outer edge: light above and left, dark below and right
        pixels[0][i] = pixels[i][0] = WHITE
        pixels[last][i] = pixels[i][last] = GREY
    left, top, right, bottom = screen
    for x in range(left - 1, right + 2):  # the screen sits sunken in the frame
        pixels[top - 1][x] = GREY
        pixels[bottom + 1][x] = WHITE
    for y in range(top - 1, bottom + 2):
        pixels[y][left - 1] = GREY
        pixels[y][right + 1] = WHITE
    for y in range(top, bottom + 1):
        for x in range(left, right + 1):
            on_grid = (x - left) % grid_step == grid_step // 2 or (y - top) % grid_step == grid_step // 2
            pixels[y][x] = GREEN if on_grid else BLACK
    middle = (top + bottom) / 2
    width = right - left + 1
    previous = None
    for x in range(left, right + 1):
        y = round(middle - amplitude * math.sin(2 * math.pi * periods * (x - left) / width))
        span = [y] if previous is None else range(min(previous, y), max(previous, y) + 1)
        for row in span:  # join the samples so the wave has no gaps
            pixels[row][x] = WHITE
        previous = y
    pixels[size - 3][size - 4] = LIME  # the power light under the screen
    return pixels


def png(pixels):
    """A 4-bit indexed PNG of the given rows of palette indices."""
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    size = len(pixels)
    raw = b""
    for row in pixels:
        packed = bytes((row[i] << 4) | row[i + 1] for i in range(0, size, 2))
        raw += b"\x00" + packed  # filter type 0 on every row
    header = struct.pack(">IIBBBBB", size, size, 4, 3, 0, 0, 0)
    palette = b"".join(bytes(colour) for colour in PALETTE)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"PLTE", palette)
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def main():
    here = pathlib.Path(__file__).resolve().parent
    icons = {
        32: draw(32, screen=(4, 4, 27, 23), grid_step=4, amplitude=7, periods=1.5),
        16: draw(16, screen=(3, 3, 12, 10), grid_step=5, amplitude=2.5, periods=1),
    }
    for size, pixels in icons.items():
        (here / f"vorlane-{size}.png").write_bytes(png(pixels))


if __name__ == "__main__":
    main()
