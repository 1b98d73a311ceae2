"""Pictures kept where a failed check can be looked at (PNG files).
"""

import os


def write_png(path, width, height, rgba):
    """RGBA rows to a PNG file (for looking at a frame or a capture when a check fails)."""
    import struct
    import zlib

    def chunk(kind, data):
        c = struct.pack(">I", len(data)) + kind + data
        return c + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    raw = b"".join(b"\0" + rgba[y * width * 4:(y + 1) * width * 4] for y in range(height))
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(raw, 6)))
        f.write(chunk(b"IEND", b""))


def save_artifact(name, width, height, rgba):
    """Keeps a picture where a failed check can be looked at (PELMORA_ARTIFACTS), if set."""
    where = os.environ.get("PELMORA_ARTIFACTS")
    if where:
        os.makedirs(where, exist_ok=True)
        write_png(os.path.join(where, name), width, height, rgba)
