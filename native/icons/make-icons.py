#!/usr/bin/env python3
"""Draws the packaging icons (a called bingo ball on the board's blue) and writes them: a PNG
file for each size desktops ask for (the freedesktop hicolor theme's 16 to 256), the same
picture as SVG for the theme's scalable folder, and one ICO holding three of the PNGs. Run by
hand after a change of the picture; the files are kept in the repository (the install test
draws them again and compares). Standard library only.

    make-icons.py [output folder]    (default: this script's folder)"""
import os
import struct
import sys
import zlib

BLUE = (0x1F, 0x51, 0xDB)
WHITE = (0xF2, 0xF4, 0xF8)


# The picture, in units of the icon's side with the origin at its centre.
HALF = 0.47     # half the side of the rounded square
CORNER = 0.15   # its corner radius
# Rings from the centre out: (outer radius, colour); the square's blue lies beyond the last.
RINGS = ((0.06, WHITE), (0.14, BLUE), (0.30, WHITE))


def pixel(x, y, s):
    """Colour at the centre of pixel (x, y) of an s x s icon, with 4x4 supersampling."""
    acc = [0.0, 0.0, 0.0, 0.0]
    for sy in range(4):
        for sx in range(4):
            px = (x + (sx + 0.5) / 4) / s - 0.5
            py = (y + (sy + 0.5) / 4) / s - 0.5
            q = HALF - CORNER
            dx, dy = max(abs(px) - q, 0), max(abs(py) - q, 0)
            if dx * dx + dy * dy > CORNER * CORNER:
                continue
            d = (px * px + py * py) ** 0.5
            col = next((c for r, c in RINGS if d < r), BLUE)
            acc[0] += col[0]
            acc[1] += col[1]
            acc[2] += col[2]
            acc[3] += 255
    n = 16
    a = acc[3] / n
    if a == 0:
        return (0, 0, 0, 0)
    cover = acc[3] / 255
    return (round(acc[0] / cover), round(acc[1] / cover), round(acc[2] / cover), round(a))


def png(s):
    rows = b""
    for y in range(s):
        rows += b"\x00" + b"".join(bytes(pixel(x, y, s)) for x in range(s))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", s, s, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b""))


def ico(images):
    """ICO with PNG-compressed entries; a size of 256 is written as 0."""
    head = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries, data = b"", b""
    for s, blob in images:
        entries += struct.pack("<BBBBHHII", s % 256, s % 256, 0, 0, 1, 32, len(blob), offset + len(data))
        data += blob
    return head + entries + data


def svg():
    """The same picture as a scalable drawing of 256 units."""
    u = 256

    def n(v):
        return ("%.2f" % (v * u)).rstrip("0").rstrip(".")

    def hexcol(c):
        return "#%02x%02x%02x" % c
    parts = ['<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" viewBox="0 0 %d %d">'
             % (u, u, u, u),
             '  <rect x="%s" y="%s" width="%s" height="%s" rx="%s" ry="%s" fill="%s"/>'
             % (n(0.5 - HALF), n(0.5 - HALF), n(2 * HALF), n(2 * HALF), n(CORNER), n(CORNER),
                hexcol(BLUE))]
    for r, c in reversed(RINGS):
        parts.append('  <circle cx="%s" cy="%s" r="%s" fill="%s"/>' % (n(0.5), n(0.5), n(r), hexcol(c)))
    parts.append("</svg>")
    return ("\n".join(parts) + "\n").encode()


# The hicolor sizes. 256 is also the @2x picture of 128 points.
SIZES = (16, 24, 32, 48, 64, 128, 256)


def png_name(s):
    return "128x128@2x.png" if s == 256 else "%dx%d.png" % (s, s)


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__))
    os.makedirs(out, exist_ok=True)
    made = {}
    for s in SIZES:
        made[s] = png(s)
        with open(os.path.join(out, png_name(s)), "wb") as f:
            f.write(made[s])
    with open(os.path.join(out, "icon.svg"), "wb") as f:
        f.write(svg())
    with open(os.path.join(out, "icon.ico"), "wb") as f:
        f.write(ico([(32, made[32]), (128, made[128]), (256, made[256])]))


if __name__ == "__main__":
    main()
