#!/usr/bin/env python3
"""An independent reader of classic resource files, written straight from the
published layout with struct, to check files our writer made.

Usage: rsrc_reader.py [--layout] FILE [OFFSET]

Prints the map attributes, the header's system and application data, and one
line per resource: type (hex), id, attributes, name (hex or -), data (hex).
--layout also checks what the Resource Manager itself writes and expects:
the map's copy of the header, data at 256, the map right after the data
and ending the file, the type list right after the fixed map fields, and
reference lists, data and names packed without gaps or sharing.
OFFSET reads a resource file embedded at that byte offset (a fork in a
companion) up to the end of the file.
"""
import struct
import sys


def fail(msg):
    print("BAD " + msg)
    sys.exit(2)


def main():
    args = sys.argv[1:]
    layout = False
    if args and args[0] == "--layout":
        layout = True
        args = args[1:]
    raw = open(args[0], "rb").read()
    if len(args) > 1:
        raw = raw[int(args[1]):]
    if len(raw) < 256:
        fail("short header")
    d_off, m_off, d_len, m_len = struct.unpack(">IIII", raw[:16])
    if d_off + d_len > len(raw) or m_off + m_len > len(raw):
        fail("areas past end")
    m = raw[m_off:m_off + m_len]
    attrs, tl_off, nl_off = struct.unpack(">HHH", m[22:28])
    (tcount,) = struct.unpack(">H", m[tl_off:tl_off + 2])
    tcount = (tcount + 1) & 0xFFFF
    print("mapattr %04x" % attrs)
    print("sys " + raw[16:128].hex())
    print("app " + raw[128:256].hex())
    if layout:
        if m[:16] != raw[:16]:
            fail("map header copy differs")
        if d_off != 256 or m_off != 256 + d_len or m_off + m_len != len(raw):
            fail("areas not packed: %d %d %d %d %d" % (d_off, m_off, d_len, m_len, len(raw)))
        if tl_off != 28:
            fail("type list offset %d" % tl_off)
    ref_expect = 2 + 8 * tcount
    data_expect = 0
    name_expect = 0
    for t in range(tcount):
        e = tl_off + 2 + 8 * t
        rtype, rcount, r_off = struct.unpack(">4sHH", m[e:e + 8])
        rcount += 1
        if layout and r_off != ref_expect:
            fail("reference list offset %d, expected %d" % (r_off, ref_expect))
        ref_expect += 12 * rcount
        for i in range(rcount):
            r = tl_off + r_off + 12 * i
            rid, n_off, rattr, hi, lo = struct.unpack(">hHBBH", m[r:r + 8])
            at = (hi << 16) | lo
            (size,) = struct.unpack(">I", raw[d_off + at:d_off + at + 4])
            if at + 4 + size > d_len:
                fail("data past data area")
            data = raw[d_off + at + 4:d_off + at + 4 + size]
            if layout and at != data_expect:
                fail("data of %s %d at %d, expected %d" % (rtype, rid, at, data_expect))
            data_expect += 4 + size
            if n_off == 0xFFFF:
                name = "-"
            else:
                if layout and n_off != name_expect:
                    fail("name offset %d, expected %d" % (n_off, name_expect))
                p = nl_off + n_off
                name = m[p + 1:p + 1 + m[p]].hex() or "''"
                name_expect += 1 + m[p]
            print("res %s %d %02x %s %s" % (rtype.hex(), rid, rattr, name, data.hex()))
    if layout:
        if data_expect != d_len:
            fail("data area length %d, resources use %d" % (d_len, data_expect))
        if 28 + ref_expect != nl_off:
            fail("name list offset %d, expected %d" % (nl_off, 28 + ref_expect))
        if nl_off + name_expect != m_len:
            fail("map length %d, expected %d" % (m_len, nl_off + name_expect))


main()
