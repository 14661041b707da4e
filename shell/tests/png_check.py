#!/usr/bin/env python3
"""Checks a screenshot of the console window: a PNG of at least the given
size that shows the stand-in page's dark background and its blue header.
Usage: png_check.py FILE MIN_W MIN_H"""
import struct
import sys
import zlib


def pixels(path):
    data = open(path, "rb").read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        sys.exit("not a PNG")
    pos, idat, w = 8, b"", 0
    while pos < len(data):
        n, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + n]
        if kind == b"IHDR":
            w, h, depth, ctype = struct.unpack(">IIBB", body[:10])
            if depth != 8 or ctype not in (2, 6):
                sys.exit("unexpected PNG format")
            bpp = 3 if ctype == 2 else 4
        elif kind == b"IDAT":
            idat += body
        pos += 12 + n
    raw = zlib.decompress(idat)
    stride = w * bpp
    rows, prev = [], bytearray(stride)
    for y in range(h):
        f = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b = prev[i]
            c = prev[i - bpp] if i >= bpp else 0
            if f == 1:
                line[i] = (line[i] + a) & 255
            elif f == 2:
                line[i] = (line[i] + b) & 255
            elif f == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(line)
        prev = line
    return w, h, bpp, rows


def main():
    w, h, bpp, rows = pixels(sys.argv[1])
    if w < int(sys.argv[2]) or h < int(sys.argv[3]):
        sys.exit("screenshot too small: %dx%d" % (w, h))
    def at(x, y):
        return tuple(rows[y][x * bpp:x * bpp + 3])
    header, body = at(w // 2, 20), at(w // 2, h - 20)
    near = lambda p, q: all(abs(a - b) <= 8 for a, b in zip(p, q))
    if not near(header, (0x1f, 0x6f, 0xeb)):
        sys.exit("header colour %s is not the page's" % (header,))
    if not near(body, (0x0b, 0x0f, 0x17)):
        sys.exit("background colour %s is not the page's" % (body,))
    print("screenshot %dx%d: header %s, background %s" % (w, h, header, body))


main()
