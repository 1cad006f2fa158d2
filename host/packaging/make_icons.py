"""Draws Kiv's icon (a rounded square with five sound-wave bars) as PNG files
of the sizes the desktop and the window need. Run once; the PNGs are kept in
the repository.  Usage: /usr/bin/python3 make_icons.py"""
import struct
import zlib
from pathlib import Path

BACKGROUND = (37, 99, 235)
FOREGROUND = (255, 255, 255)
BARS = [0.35, 0.6, 0.85, 0.6, 0.35]  # bar heights, as parts of the square


def pixel(x, y, n):
    """Colour of pixel (x, y) of an n-by-n icon, with 4x4 supersampling."""
    acc = [0, 0, 0, 0]
    for sy in range(4):
        for sx in range(4):
            u = (x + (sx + 0.5) / 4) / n
            v = (y + (sy + 0.5) / 4) / n
            r = 0.2  # corner radius
            cx = min(max(u, r), 1 - r)
            cy = min(max(v, r), 1 - r)
            if (u - cx) ** 2 + (v - cy) ** 2 > r * r:
                continue
            colour = BACKGROUND
            for i, h in enumerate(BARS):
                left = 0.17 + i * 0.14
                if left <= u <= left + 0.08 and abs(v - 0.5) <= h / 2:
                    colour = FOREGROUND
            for k in range(3):
                acc[k] += colour[k]
            acc[3] += 255
    count = 16
    alpha = acc[3] // count
    if alpha == 0:
        return (0, 0, 0, 0)
    covered = acc[3] // 255
    return tuple(acc[k] // covered for k in range(3)) + (alpha,)


def png(n):
    rows = b"".join(b"\0" + bytes(c for x in range(n) for c in pixel(x, y, n)) for y in range(n))
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", n, n, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b""))


if __name__ == "__main__":
    here = Path(__file__).parent / "icons"
    for n in (32, 48, 64, 128, 256):
        (here / f"{n}x{n}.png").write_bytes(png(n))
