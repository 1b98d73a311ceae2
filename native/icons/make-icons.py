#!/usr/bin/env python3
"""Draws the packaging icons (a called bingo ball on the board's blue) and writes them as
PNG files and one ICO holding the PNGs. Run once by hand; the files are kept in the
repository. Standard library only."""
import os
import struct
import zlib

BLUE = (0x1F, 0x51, 0xDB)
WHITE = (0xF2, 0xF4, 0xF8)


def pixel(x, y, s):
    """Colour at the centre of pixel (x, y) of an s x s icon, with 4x4 supersampling."""
    acc = [0.0, 0.0, 0.0, 0.0]
    for sy in range(4):
        for sx in range(4):
            px = (x + (sx + 0.5) / 4) / s - 0.5
            py = (y + (sy + 0.5) / 4) / s - 0.5
            # Rounded square of half-size 0.47 with corner radius 0.15.
            q = 0.47 - 0.15
            dx, dy = max(abs(px) - q, 0), max(abs(py) - q, 0)
            if dx * dx + dy * dy > 0.15 * 0.15:
                continue
            d = (px * px + py * py) ** 0.5
            if d < 0.06:
                col = WHITE
            elif d < 0.14:
                col = BLUE
            elif d < 0.30:
                col = WHITE
            else:
                col = BLUE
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


def main():
    os.chdir(os.path.dirname(os.path.abspath(__file__)))
    made = {}
    for s, name in ((32, "32x32.png"), (128, "128x128.png"), (256, "128x128@2x.png")):
        made[s] = png(s)
        with open(name, "wb") as f:
            f.write(made[s])
    with open("icon.ico", "wb") as f:
        f.write(ico([(32, made[32]), (128, made[128]), (256, made[256])]))


if __name__ == "__main__":
    main()
