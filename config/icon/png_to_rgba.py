#!/usr/bin/env python3
"""Decode an 8-bit RGB or RGBA PNG into raw RGBA bytes (rows top to bottom, not premultiplied).

    png_to_rgba.py IN.png OUT.rgba WIDTH HEIGHT [BACKGROUND]

Pixels that are not fully opaque are flattened onto BACKGROUND (#rrggbb), so the output is
always opaque. The PNG must have the given size; anything else is an error, never a guess.
"""

import struct
import sys
import zlib

SIGNATURE = b"\x89PNG\r\n\x1a\n"
CHANNELS = {2: 3, 6: 4}  # colour type -> samples per pixel


class PngError(Exception):
    pass


def read_chunks(data):
    if not data.startswith(SIGNATURE):
        raise PngError("not a PNG file")
    pos = len(SIGNATURE)
    while pos < len(data):
        if pos + 8 > len(data):
            raise PngError("truncated chunk header")
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        crc_bytes = data[pos + 8 + length:pos + 12 + length]
        if len(body) != length or len(crc_bytes) != 4:
            raise PngError("truncated chunk " + kind.decode("latin-1"))
        if zlib.crc32(kind + body) != struct.unpack(">I", crc_bytes)[0]:
            raise PngError("bad checksum in chunk " + kind.decode("latin-1"))
        yield kind, body
        if kind == b"IEND":
            return
        pos += 12 + length
    raise PngError("no IEND chunk")


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def unfilter(raw, width, height, bpp):
    stride = width * bpp
    if len(raw) != height * (stride + 1):
        raise PngError("image data has the wrong length")
    out = bytearray()
    prev = bytearray(stride)
    for y in range(height):
        start = y * (stride + 1)
        kind = raw[start]
        if kind > 4:
            raise PngError("unknown filter type %d in row %d" % (kind, y))
        line = bytearray(raw[start + 1:start + 1 + stride])
        for i in range(stride if kind else 0):
            a = line[i - bpp] if i >= bpp else 0
            b = prev[i]
            c = prev[i - bpp] if i >= bpp else 0
            if kind == 1:
                pred = a
            elif kind == 2:
                pred = b
            elif kind == 3:
                pred = (a + b) // 2
            else:
                pred = paeth(a, b, c)
            line[i] = (line[i] + pred) & 0xFF
        out += line
        prev = line
    return out


def decode(data):
    """Returns (width, height, RGBA bytes)."""
    header = None
    idat = bytearray()
    for kind, body in read_chunks(data):
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
    if header is None:
        raise PngError("no IHDR chunk")
    width, height, depth, colour, _, _, interlace = header
    if depth != 8 or colour not in CHANNELS:
        raise PngError("only 8-bit RGB and RGBA are supported (depth %d, colour type %d)"
                       % (depth, colour))
    if interlace != 0:
        raise PngError("interlaced PNGs are not supported")
    try:
        raw = zlib.decompress(bytes(idat))
    except zlib.error as e:
        raise PngError("corrupt image data: %s" % e) from e
    pixels = unfilter(raw, width, height, CHANNELS[colour])
    if colour == 2:
        rgba = bytearray()
        for i in range(0, len(pixels), 3):
            rgba += pixels[i:i + 3] + b"\xff"
        pixels = rgba
    return width, height, pixels


def flatten(rgba, background):
    out = bytearray(rgba)
    for i in range(0, len(out), 4):
        alpha = out[i + 3]
        if alpha == 255:
            continue
        for k in range(3):
            out[i + k] = (out[i + k] * alpha + background[k] * (255 - alpha) + 127) // 255
        out[i + 3] = 255
    return bytes(out)


def parse_colour(text):
    text = text.lstrip("#")
    if len(text) != 6:
        raise PngError("background must be #rrggbb")
    return bytes.fromhex(text)


def main(argv):
    if len(argv) not in (5, 6):
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    source, target, want_w, want_h = argv[1], argv[2], int(argv[3]), int(argv[4])
    try:
        background = parse_colour(argv[5] if len(argv) == 6 else "#ffffff")
        with open(source, "rb") as f:
            width, height, pixels = decode(f.read())
        if (width, height) != (want_w, want_h):
            raise PngError("%s is %dx%d, expected %dx%d" % (source, width, height, want_w, want_h))
    except (OSError, ValueError, PngError) as e:
        print("png_to_rgba: %s" % e, file=sys.stderr)
        return 1
    with open(target, "wb") as f:
        f.write(flatten(pixels, background))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
