#!/usr/bin/env python3
"""make_ico.py IN.png OUT.ico: the program's icon for Windows' resources from its 128 x 128 RGBA PNG,
at 256, 128, 64, 48, 32 and 16 pixels, each a 32-bit PNG image inside the ICO (as Windows reads
them since Vista). Smaller sizes are averaged over the pixels they cover (in premultiplied alpha,
so that transparent pixels lend no colour), 256 is interpolated. Standard library only."""
import struct
import sys
import zlib

SIZES = (256, 128, 64, 48, 32, 16)


def read_png(data):
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise SystemExit("make_ico: not a PNG")
    pos, idat, head = 8, b"", None
    while pos < len(data):
        n, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + n]
        if kind == b"IHDR":
            head = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + n
    w, h, depth, colour, _, _, interlace = head
    if depth != 8 or colour != 6 or interlace != 0:
        raise SystemExit("make_ico: want an 8-bit RGBA PNG without interlacing")
    raw, stride, rows, prev = zlib.decompress(idat), w * 4, [], bytearray(w * 4)
    for y in range(h):
        f, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - 4] if i >= 4 else 0
            b, c = prev[i], prev[i - 4] if i >= 4 else 0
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
    return w, h, rows


def weights(src, dst):
    """For each output index, (source index, weight) pairs along one axis."""
    out, scale = [], src / dst
    for o in range(dst):
        if scale >= 1:  # an average over the covered span
            lo, hi, ws = o * scale, (o + 1) * scale, []
            for s in range(int(lo), min(src, int(hi) + 1)):
                cover = min(hi, s + 1) - max(lo, s)
                if cover > 0:
                    ws.append((s, cover / scale))
        else:  # between the two nearest source pixels
            x = (o + 0.5) * scale - 0.5
            s0 = max(0, min(src - 1, int(x // 1)))
            s1, t = min(src - 1, s0 + 1), min(1.0, max(0.0, x - s0))
            ws = [(s0, 1 - t), (s1, t)]
        out.append(ws)
    return out


def resize(w, h, rows, size):
    # Premultiplied floats, then a pass along each axis.
    px = [[(r[4 * x] * r[4 * x + 3], r[4 * x + 1] * r[4 * x + 3], r[4 * x + 2] * r[4 * x + 3], r[4 * x + 3])
           for x in range(w)] for r in rows]
    wx, wy = weights(w, size), weights(h, size)
    across = [[tuple(sum(px[y][s][k] * f for s, f in wx[o]) for k in range(4)) for o in range(size)] for y in range(h)]
    out = []
    for o in range(size):
        line = bytearray()
        for x in range(size):
            r, g, b, a = (sum(across[s][x][k] * f for s, f in wy[o]) for k in range(4))
            if a <= 0:
                line += b"\0\0\0\0"
                continue
            line += bytes(min(255, max(0, round(v / a))) for v in (r, g, b)) + bytes([min(255, round(a))])
        out.append(line)
    return out


def write_png(size, rows):
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xffffffff)
    raw = b"".join(b"\0" + bytes(r) for r in rows)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def main():
    if len(sys.argv) != 3:
        raise SystemExit("usage: make_ico.py IN.png OUT.ico")
    with open(sys.argv[1], "rb") as f:
        w, h, rows = read_png(f.read())
    images = [(s, rows if s == w == h else resize(w, h, rows, s)) for s in SIZES]
    pngs = [(s, write_png(s, r)) for s, r in images]
    out = struct.pack("<HHH", 0, 1, len(pngs))
    offset = 6 + 16 * len(pngs)
    for s, png in pngs:
        out += struct.pack("<BBBBHHII", s % 256, s % 256, 0, 0, 1, 32, len(png), offset)
        offset += len(png)
    out += b"".join(png for _, png in pngs)
    with open(sys.argv[2], "wb") as f:
        f.write(out)


if __name__ == "__main__":
    main()
