#!/usr/bin/env python3
"""Turns the terminal QR code of an ombrix-core run back into a PNG.

Usage: termqr.py <terminal output> <out.png>
Each text line holds two module rows: "█" light/light, " " dark/dark,
"▀" light over dark, "▄" dark over light; an odd last row writes "▀" for a
light and " " for a dark module. Writes the modules 8 px each, black on white.
"""
import struct
import sys
import zlib

text = open(sys.argv[1], encoding="utf-8", errors="replace").read().replace("\r", "")
lines = [l for l in text.split("\n") if l and set(l) <= set("█▀▄ ") and ("█" in l or "▀" in l)]
if not lines:
    sys.exit("no QR code lines found")
width = len(lines[0])
rows = []
for i, line in enumerate(lines):
    line = line.ljust(width)
    top, bottom = [], []
    for ch in line:
        if ch == "█":
            top.append(0); bottom.append(0)
        elif ch == " ":
            top.append(1); bottom.append(1)
        elif ch == "▀":
            top.append(0); bottom.append(1)
        else:
            top.append(1); bottom.append(0)
    rows.append(top)
    rows.append(bottom)
# An odd module count: the last line's "▀" means light alone, " " dark alone.
if len(rows) > width:
    rows = rows[:width]
    last = lines[-1].ljust(width)
    rows[-1] = [0 if ch == "▀" else 1 for ch in last]

scale = 8
raw = b""
for r in rows:
    line = bytes(0 if d else 255 for d in r for _ in range(scale))
    raw += (b"\x00" + line) * scale
n = len(rows[0]) * scale
h = len(rows) * scale


def chunk(kind, data):
    c = kind + data
    return struct.pack(">I", len(data)) + c + struct.pack(">I", zlib.crc32(c) & 0xFFFFFFFF)


png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", n, h, 8, 0, 0, 0, 0))
png += chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b"")
open(sys.argv[2], "wb").write(png)
print(f"{len(rows[0])}x{len(rows)} modules")
