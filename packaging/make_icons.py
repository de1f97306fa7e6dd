#!/usr/bin/env python3
"""Writes the application icon into packaging/icons/: the menu-bar icon's artwork
(app/make_tray_icon.py draws it at 32x32) drawn again at the larger sizes of the hicolor theme, and
once as SVG for the scalable folder. The 32x32 size is app/tray_icon.png itself. Run it again after
changing the drawing; the output is committed and installed.
"""
import importlib.util
import os

HERE = os.path.dirname(os.path.abspath(__file__))
SIZES = (48, 64, 128, 256)


def tray_drawing():
    path = os.path.join(HERE, "..", "app", "make_tray_icon.py")
    spec = importlib.util.spec_from_file_location("make_tray_icon", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def scaled(tray, size):
    """Sets the drawing's measures for `size`, in proportion to its own 32x32 ones."""
    base = {"SIZE": 32, "MARGIN": 3, "RADIUS": 6.0, "DOT_RADIUS": 2.6}
    scale = size / base["SIZE"]
    tray.SIZE = size
    tray.MARGIN = base["MARGIN"] * scale
    tray.RADIUS = base["RADIUS"] * scale
    tray.DOT_RADIUS = base["DOT_RADIUS"] * scale
    tray.DOT_CENTRES = [tray.MARGIN + (size - 2 * tray.MARGIN) * f for f in (0.25, 0.5, 0.75)]


def png(tray, size):
    import struct
    import zlib

    scaled(tray, size)
    rows = b""
    for y in range(size):
        rows += b"\x00" + b"".join(bytes(tray.pixel(x, y)) for x in range(size))
    data = b"\x89PNG\r\n\x1a\n"
    data += tray.chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
    data += tray.chunk(b"IDAT", zlib.compress(rows, 9))
    data += tray.chunk(b"IEND", b"")
    return data


def svg(tray):
    scaled(tray, 32)
    colour = lambda rgb: "#%02x%02x%02x" % rgb
    side = tray.SIZE - 2 * tray.MARGIN
    shapes = [
        f'<rect x="{tray.MARGIN}" y="{tray.MARGIN}" width="{side}" height="{side}" '
        f'rx="{tray.RADIUS}" fill="{colour(tray.BACKGROUND)}"/>'
    ]
    for row, cy in enumerate(tray.DOT_CENTRES):
        for column, cx in enumerate(tray.DOT_CENTRES):
            fill = tray.GREEN if (row, column) == (0, 1) else tray.GREY
            shapes.append(f'<circle cx="{cx:g}" cy="{cy:g}" r="{tray.DOT_RADIUS}" fill="{colour(fill)}"/>')
    body = "\n  ".join(shapes)
    return (
        '<svg xmlns="http://www.w3.org/2000/svg" width="32" height="32" viewBox="0 0 32 32">\n'
        f"  {body}\n</svg>\n"
    )


def main():
    tray = tray_drawing()
    out = os.path.join(HERE, "icons")
    os.makedirs(out, exist_ok=True)
    for size in SIZES:
        path = os.path.join(out, f"{size}.png")
        with open(path, "wb") as f:
            f.write(png(tray, size))
        print(path)
    path = os.path.join(out, "scalable.svg")
    with open(path, "w") as f:
        f.write(svg(tray))
    print(path)


if __name__ == "__main__":
    main()
