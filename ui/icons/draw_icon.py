#!/usr/bin/env python3
"""Draws Vorlane's icon, a display screen in a grey frame with a green grid and a white wave on a
black ground, as 16-colour PNGs beside this script: 16 and 32 pixels drawn pixel by pixel, 48, 64,
128 and 256 pixels and a scalable SVG drawn from one set of shapes laid out as the 32-pixel icon.

Run it again after changing a drawing below; the files it writes are committed.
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


# The larger icons are the 32-pixel icon's layout in units of its pixels, as shapes that the SVG
# writes as they are and the PNGs fill pixel by pixel; grid and wave get thinner than a unit so
# that they don't grow coarse with the icon.
UNITS = 32
SCREEN = (4, 4, 28, 24)  # left, top, right, bottom of the black screen
GRID_STEP = 4
GRID_WIDTH = 0.5
WAVE_WIDTH = 0.75
WAVE_AMPLITUDE = 7
WAVE_PERIODS = 1.5
WAVE_SAMPLES = 96


def shapes():
    """The drawing as rectangles (colour, left, top, right, bottom), painted in order, and the
    wave as a polyline clipped to the screen."""
    rects = [(SILVER, 0, 0, UNITS, UNITS),
             (WHITE, 0, 0, UNITS, 1), (WHITE, 0, 0, 1, UNITS),  # the frame's outer edge
             (GREY, 0, UNITS - 1, UNITS, UNITS), (GREY, UNITS - 1, 0, UNITS, UNITS)]
    left, top, right, bottom = SCREEN
    rects += [(GREY, left - 1, top - 1, right + 1, top), (WHITE, left - 1, bottom, right + 1, bottom + 1),
              (GREY, left - 1, top - 1, left, bottom + 1), (WHITE, right, top - 1, right + 1, bottom + 1),
              (BLACK, left, top, right, bottom)]
    for x in range(left + GRID_STEP // 2, right, GRID_STEP):
        middle = x + 0.5
        rects.append((GREEN, middle - GRID_WIDTH / 2, top, middle + GRID_WIDTH / 2, bottom))
    for y in range(top + GRID_STEP // 2, bottom, GRID_STEP):
        middle = y + 0.5
        rects.append((GREEN, left, middle - GRID_WIDTH / 2, right, middle + GRID_WIDTH / 2))
    rects.append((LIME, UNITS - 4, UNITS - 3, UNITS - 3, UNITS - 2))  # the power light
    middle = (top + bottom) / 2
    width = right - left
    wave = [(left + width * i / WAVE_SAMPLES,
             middle - WAVE_AMPLITUDE * math.sin(2 * math.pi * WAVE_PERIODS * i / WAVE_SAMPLES))
            for i in range(WAVE_SAMPLES + 1)]
    return rects, wave


def distance_to_segment(point, a, b):
    (px, py), (ax, ay), (bx, by) = point, a, b
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - ax - t * dx, py - ay - t * dy)


def draw_from_shapes(size):
    """The shapes at `size` pixels: rectangles snapped to whole pixels (at least one wide), the
    wave filled where a pixel's centre is within half its width."""
    scale = size / UNITS
    rects, wave = shapes()
    pixels = [[BLACK] * size for _ in range(size)]
    for colour, left, top, right, bottom in rects:
        x0, y0 = round(left * scale), round(top * scale)
        x1, y1 = max(x0 + 1, round(right * scale)), max(y0 + 1, round(bottom * scale))
        for y in range(y0, y1):
            pixels[y][x0:x1] = [colour] * (x1 - x0)
    reach = max(WAVE_WIDTH / 2, 0.75 / scale)  # never thinner than an unbroken line of pixels
    left, top, right, bottom = (round(edge * scale) for edge in SCREEN)
    segments = list(zip(wave, wave[1:]))
    for y in range(top, bottom):
        for x in range(left, right):
            centre = ((x + 0.5) / scale, (y + 0.5) / scale)
            if any(distance_to_segment(centre, a, b) <= reach for a, b in segments):
                pixels[y][x] = WHITE
    return pixels


def svg():
    """The shapes as an SVG document."""
    def colour(index):
        return "#%02x%02x%02x" % PALETTE[index]

    def number(value):
        return f"{value:.3f}".rstrip("0").rstrip(".")

    rects, wave = shapes()
    left, top, right, bottom = SCREEN
    lines = ['<?xml version="1.0" encoding="UTF-8"?>',
             f'<svg xmlns="http://www.w3.org/2000/svg" width="{UNITS * 8}" height="{UNITS * 8}" '
             f'viewBox="0 0 {UNITS} {UNITS}">',
             '  <title>Vorlane</title>',
             f'  <clipPath id="screen"><rect x="{left}" y="{top}" width="{right - left}" '
             f'height="{bottom - top}"/></clipPath>']
    for index, x0, y0, x1, y1 in rects:
        lines.append(f'  <rect x="{number(x0)}" y="{number(y0)}" width="{number(x1 - x0)}" '
                     f'height="{number(y1 - y0)}" fill="{colour(index)}"/>')
    points = " ".join(f"{number(x)},{number(y)}" for x, y in wave)
    lines.append(f'  <polyline points="{points}" fill="none" stroke="{colour(WHITE)}" '
                 f'stroke-width="{number(WAVE_WIDTH)}" stroke-linejoin="round" '
                 'clip-path="url(#screen)"/>')
    lines.append("</svg>")
    return "\n".join(lines) + "\n"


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
    for size in (48, 64, 128, 256):
        icons[size] = draw_from_shapes(size)
    for size, pixels in icons.items():
        (here / f"vorlane-{size}.png").write_bytes(png(pixels))
    (here / "vorlane.svg").write_text(svg())


if __name__ == "__main__":
    main()
