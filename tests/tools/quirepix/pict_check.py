#!/usr/bin/env python3
"""Independent reader of the tool's page files: walks the 512-byte file header
and the version 2 picture opcode by opcode, decodes the PackBits rows, and
checks every field against what the command line asked for.

usage: pict_check.py FILE --width W --height H --dpi D [--ppm OUT]
Exit 0 and one "ok ..." line when the file is right, else 1 and the problems.
"""
import argparse
import struct
import sys


def mac_system_palette():
    # 6x6x6 cube from white down (black moved to the end), then ramps of red,
    # green, blue and grey over the sixteenth levels the cube lacks, then black.
    levels = [0xFF, 0xCC, 0x99, 0x66, 0x33, 0x00]
    cube = [(r, g, b) for r in levels for g in levels for b in levels][:-1]
    ramp = [v for v in range(0xEE, 0, -0x11) if v % 0x33]
    return (cube + [(v, 0, 0) for v in ramp] + [(0, v, 0) for v in ramp]
            + [(0, 0, v) for v in ramp] + [(v, v, v) for v in ramp] + [(0, 0, 0)])


class Reader:
    def __init__(self, data, pos):
        self.data, self.pos = data, pos

    def take(self, n):
        if self.pos + n > len(self.data):
            raise ValueError("picture ends inside a field at offset %d" % self.pos)
        b = self.data[self.pos:self.pos + n]
        self.pos += n
        return b

    def u8(self):
        return self.take(1)[0]

    def u16(self):
        return struct.unpack(">H", self.take(2))[0]

    def s16(self):
        return struct.unpack(">h", self.take(2))[0]

    def u32(self):
        return struct.unpack(">I", self.take(4))[0]

    def rect(self):
        return struct.unpack(">hhhh", self.take(8))


def unpack_bits(packed, want):
    out = bytearray()
    i = 0
    while i < len(packed):
        n = packed[i] - 256 if packed[i] > 127 else packed[i]
        i += 1
        if n >= 0:
            out += packed[i:i + n + 1]
            if i + n + 1 > len(packed):
                raise ValueError("literal packet runs past the row")
            i += n + 1
        elif n != -128:
            if i >= len(packed):
                raise ValueError("repeat packet without its byte")
            out += bytes([packed[i]]) * (1 - n)
            i += 1
    if len(out) != want:
        raise ValueError("row unpacks to %d bytes, not %d" % (len(out), want))
    return bytes(out)


def check(path, width, height, dpi):
    problems = []

    def expect(what, got, want):
        if got != want:
            problems.append("%s: %r, expected %r" % (what, got, want))

    data = open(path, "rb").read()
    expect("file header", data[:512], bytes(512))
    r = Reader(data, 512)
    expect("picture size word", r.u16(), (len(data) - 512) & 0xFFFF)
    frame = (0, 0, height, width)
    expect("frame", r.rect(), frame)
    expect("version opcode", (r.u16(), r.u16()), (0x0011, 0x02FF))
    expect("header opcode", r.u16(), 0x0C00)
    expect("header version", r.s16(), -2)
    expect("header reserved", r.u16(), 0)
    expect("horizontal resolution", r.u32(), dpi << 16)
    expect("vertical resolution", r.u32(), dpi << 16)
    expect("source rectangle", r.rect(), frame)
    expect("header reserved 2", r.u32(), 0)

    pixels, copies, info = None, 0, {}
    while True:
        if r.pos % 2:
            problems.append("opcode at odd offset %d" % r.pos)
        op = r.u16()
        if op == 0x00FF:
            break
        if op in (0x0000, 0x001E):
            continue
        if op == 0x0001:
            size = r.u16()
            expect("clip region", (size, r.rect()), (10, frame))
            r.take(size - 10)
            continue
        if op != 0x0098:
            raise ValueError("unexpected opcode 0x%04X at %d" % (op, r.pos - 2))
        copies += 1
        row_bytes_field = r.u16()
        expect("pixel map flag", row_bytes_field & 0x8000, 0x8000)
        row_bytes = row_bytes_field & 0x3FFF
        expect("row bytes", row_bytes, width + (width & 1))
        expect("bounds", r.rect(), frame)
        pm_version, pack_type, pack_size, hres, vres = struct.unpack(">hhIII", r.take(16))
        expect("pack type", pack_type, 0)
        pixel_type, pixel_size, cmp_count, cmp_size = struct.unpack(">hhhh", r.take(8))
        expect("pixel type/size/components", (pixel_type, pixel_size, cmp_count, cmp_size),
               (0, 8, 1, 8))
        r.take(12)  # planeBytes, pmTable, pmReserved
        r.u32()  # ctSeed
        r.u16()  # ctFlags
        ct_size = r.u16()
        expect("colour table size", ct_size, 255)
        table = []
        for _ in range(ct_size + 1):
            value, red, green, blue = struct.unpack(">HHHH", r.take(8))
            table.append((value, red >> 8, green >> 8, blue >> 8))
        expect("colour table values", [t[0] for t in table], list(range(256)))
        expect("colour table colours", [t[1:] for t in table], mac_system_palette())
        expect("copy source", r.rect(), frame)
        expect("copy destination", r.rect(), frame)
        mode = r.u16()
        expect("transfer mode", mode, 64)
        rows = []
        for _ in range(height):
            if row_bytes < 8:
                rows.append(r.take(row_bytes))
                continue
            count = r.u16() if row_bytes > 250 else r.u8()
            rows.append(unpack_bits(r.take(count), row_bytes))
        if r.pos % 2:
            r.take(1)
        pixels = (table, rows)
        info = {"row_bytes": row_bytes, "mode": mode}
    if r.pos != len(data):
        problems.append("%d bytes after the end opcode" % (len(data) - r.pos))
    if width and height:
        expect("pixel copies", copies, 1)
    return problems, pixels, info


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("file")
    ap.add_argument("--width", type=int, required=True)
    ap.add_argument("--height", type=int, required=True)
    ap.add_argument("--dpi", type=int, required=True)
    ap.add_argument("--ppm")
    a = ap.parse_args()
    try:
        problems, pixels, info = check(a.file, a.width, a.height, a.dpi)
    except (ValueError, OSError) as e:
        problems, pixels, info = [str(e)], None, {}
    if problems:
        print("\n".join(problems))
        return 1
    if a.ppm and pixels:
        table, rows = pixels
        with open(a.ppm, "wb") as f:
            f.write(b"P6\n%d %d\n255\n" % (a.width, a.height))
            for row in rows:
                f.write(b"".join(bytes(table[i][1:]) for i in row[:a.width]))
    print("ok", " ".join("%s=%s" % kv for kv in sorted(info.items())))
    return 0


if __name__ == "__main__":
    sys.exit(main())
