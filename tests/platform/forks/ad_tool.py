#!/usr/bin/env python3
"""Independent maker and reader of AppleDouble companions, with struct.

  ad_tool.py make OUT PICTFILE [--extra]
      writes a companion laid out the way macOS writes one: "Mac OS X"
      filler, Finder information (type 'EPSF', creator 'MSWD') as entry 9 at
      offset 50 with its "ATTR" block holding one extended attribute, and a
      resource fork holding 'PICT' 256 (empty name) with PICTFILE's bytes.
      --extra adds a third entry (ID 15, 20 bytes) after the fork.
  ad_tool.py dump FILE
      prints the header, each entry with the SHA-1 of its bytes, the Finder
      information, the attribute block and its attributes.
"""
import hashlib
import struct
import sys

QUARANTINE = b"0081;5f000000;Safari;"


def resource_fork(pict):
    # Header, data, map: the Resource Manager's layout, one type, one resource.
    data = struct.pack(">I", len(pict)) + pict
    names = b"\x00"  # the empty name
    type_list = struct.pack(">H", 0) + b"PICT" + struct.pack(">HH", 0, 10)
    refs = struct.pack(">hHB", 256, 0, 0) + (0).to_bytes(3, "big") + b"\0\0\0\0"
    map_len = 28 + len(type_list) + len(refs) + len(names)
    header = struct.pack(">IIII", 256, 256 + len(data), len(data), map_len)
    fixed = header + struct.pack(">IHHHH", 0, 0, 0, 28, 28 + len(type_list) + len(refs))
    return header + bytes(240) + data + fixed + type_list + refs + names


def make(out, pict):
    fork = resource_fork(pict)
    fork_off = 3810
    entries = [(9, 50, fork_off - 50), (2, fork_off, len(fork))]
    head = struct.pack(">II16sH", 0x00051607, 0x00020000, b"Mac OS X        ", 2)
    for e in entries:
        head += struct.pack(">III", *e)
    buf = bytearray(fork_off)
    buf[:len(head)] = head
    finfo = b"EPSFMSWD" + struct.pack(">H", 0x0100) + bytes(22)
    buf[50:82] = finfo
    name = b"com.apple.quarantine\0"
    entry_len = (11 + len(name) + 3) & ~3
    data_start = 120 + entry_len
    attr = struct.pack(">4sIIII12sHH", b"ATTR", 0x1234, fork_off, data_start,
                       len(QUARANTINE), bytes(12), 0, 1)
    buf[84:120] = attr
    ent = struct.pack(">IIHB", data_start, len(QUARANTINE), 0, len(name)) + name
    buf[120:120 + len(ent)] = ent
    buf[data_start:data_start + len(QUARANTINE)] = QUARANTINE
    open(out, "wb").write(bytes(buf) + fork)


def make_extra(out, pict):
    # Unknown entry after the fork; the table then has three descriptors, so
    # the Finder information starts at 62.
    fork = resource_fork(pict)
    fi_off = 62
    fork_off = 3810
    extra = b"unknown entry bytes!"
    entries = [(9, fi_off, 32), (2, fork_off, len(fork)), (15, fork_off + len(fork), len(extra))]
    head = struct.pack(">II16sH", 0x00051607, 0x00020000, b"Mac OS X        ", 3)
    for e in entries:
        head += struct.pack(">III", *e)
    buf = bytearray(fork_off)
    buf[:len(head)] = head
    buf[fi_off:fi_off + 32] = b"EPSFMSWD" + bytes(24)
    buf[200:210] = b"gap bytes!"  # between entries, owned by nobody
    open(out, "wb").write(bytes(buf) + fork + extra)


def dump(path):
    raw = open(path, "rb").read()
    magic, version, filler, n = struct.unpack(">II16sH", raw[:26])
    print("magic %08x version %08x filler %r entries %d size %d" %
          (magic, version, filler.decode("latin-1"), n, len(raw)))
    for i in range(n):
        eid, off, length = struct.unpack(">III", raw[26 + 12 * i:38 + 12 * i])
        body = raw[off:off + length]
        print("entry %d offset %d length %d sha1 %s" %
              (eid, off, length, hashlib.sha1(body).hexdigest()))
        if eid == 9:
            print("finderinfo " + body[:32].hex())
            if length > 32 and raw[84:88] == b"ATTR":
                (_, tag, total, dstart, dlen, _, flags, count) = struct.unpack(
                    ">4sIIII12sHH", raw[84:120])
                print("ATTR total %d data_start %d data_length %d attrs %d" %
                      (total, dstart, dlen, count))
                p = 120
                for _ in range(count):
                    aoff, alen, aflags, nlen = struct.unpack(">IIHB", raw[p:p + 11])
                    aname = raw[p + 11:p + 11 + nlen - 1].decode()
                    print("attr %s %r" % (aname, raw[aoff:aoff + alen]))
                    p += (11 + nlen + 3) & ~3


if sys.argv[1] == "make":
    if "--extra" in sys.argv:
        make_extra(sys.argv[2], open(sys.argv[3], "rb").read())
    else:
        make(sys.argv[2], open(sys.argv[3], "rb").read())
elif sys.argv[1] == "dump":
    dump(sys.argv[2])
