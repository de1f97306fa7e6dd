#!/usr/bin/env python3
"""Writes app/tray_icon.png: the menu-bar icon, 32x32 8-bit RGBA.

A near-black square with rounded corners that fills the image but for a transparent margin of
3 pixels, holding a three-by-three grid of round grey dots, the top middle one green. Edges are
smoothed by sampling each pixel 4x4 times. Run it again after changing the drawing; the output is
committed and embedded into the program.
"""
import os
import struct
import zlib

SIZE = 32
MARGIN = 3
RADIUS = 6.0
SAMPLES = 4
BACKGROUND = (0x1B, 0x1D, 0x21)
GREY = (0x9A, 0xA0, 0xA8)
GREEN = (0x3C, 0xC8, 0x6E)
DOT_RADIUS = 2.6
DOT_CENTRES = [MARGIN + (SIZE - 2 * MARGIN) * f for f in (0.25, 0.5, 0.75)]


def in_rounded_square(x, y):
    lo, hi = MARGIN, SIZE - MARGIN
    if not (lo <= x <= hi and lo <= y <= hi):
        return False
    cx = min(max(x, lo + RADIUS), hi - RADIUS)
    cy = min(max(y, lo + RADIUS), hi - RADIUS)
    return (x - cx) ** 2 + (y - cy) ** 2 <= RADIUS ** 2


def dot_colour(x, y):
    for row, cy in enumerate(DOT_CENTRES):
        for column, cx in enumerate(DOT_CENTRES):
            if (x - cx) ** 2 + (y - cy) ** 2 <= DOT_RADIUS ** 2:
                return GREEN if (row, column) == (0, 1) else GREY
    return None


def pixel(px, py):
    total = [0.0, 0.0, 0.0]
    covered = 0
    for sy in range(SAMPLES):
        for sx in range(SAMPLES):
            x = px + (sx + 0.5) / SAMPLES
            y = py + (sy + 0.5) / SAMPLES
            if not in_rounded_square(x, y):
                continue
            colour = dot_colour(x, y) or BACKGROUND
            covered += 1
            for i in range(3):
                total[i] += colour[i]
    if covered == 0:
        return (0, 0, 0, 0)
    rgb = [round(t / covered) for t in total]
    return (rgb[0], rgb[1], rgb[2], round(255 * covered / SAMPLES ** 2))


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def main():
    rows = b""
    for y in range(SIZE):
        rows += b"\x00" + b"".join(bytes(pixel(x, y)) for x in range(SIZE))
    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(rows, 9))
    png += chunk(b"IEND", b"")
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "tray_icon.png")
    with open(out, "wb") as f:
        f.write(png)
    print(f"{out}: {len(png)} bytes")


if __name__ == "__main__":
    main()
