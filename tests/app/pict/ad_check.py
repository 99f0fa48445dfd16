#!/usr/bin/env python3
"""Independent maker and reader of AppleDouble companions and their resource
forks, with struct only (nothing of ours is used).

  ad_check.py make OUT [--old-preview]
      a companion as macOS writes it: "Mac OS X" filler, Finder information
      ('EPSF' / 'MSWD') as entry 9 at 50 with an "ATTR" block holding one
      extended attribute, and the resource fork (entry 2) after the 4 KB
      block, holding 'vers' 1, a named 'STR ' 128 and, with --old-preview, an
      older 'PICT' 256.
  ad_check.py dump FILE
      one line a fact: header, entries with the SHA-1 of their bytes, Finder
      information, attributes, then each resource: type, id, name,
      attributes, length, SHA-1.
  ad_check.py extract FILE OUT
      writes the data of 'PICT' 256.
"""
import hashlib
import struct
import sys

XATTR_NAME = b"com.apple.quarantine\0"
XATTR_VALUE = b"0081;5f000000;Safari;"
FORK_OFFSET = 3810  # where macOS puts the fork of a new companion


def sha(b):
    return hashlib.sha1(b).hexdigest()[:16]


def make_fork(resources):
    """resources: list of (type, id, name or None, attrs, data)."""
    data = b""
    offsets = []
    for r in resources:
        offsets.append(len(data))
        data += struct.pack(">I", len(r[4])) + r[4]
    types = []
    for r in resources:
        if r[0] not in types:
            types.append(r[0])
    names = b""
    type_list = struct.pack(">H", len(types) - 1)
    refs = b""
    ref_base = 2 + 8 * len(types)
    for t in types:
        members = [i for i, r in enumerate(resources) if r[0] == t]
        type_list += t + struct.pack(">HH", len(members) - 1, ref_base + len(refs))
        for i in members:
            r = resources[i]
            if r[2] is None:
                name_off = 0xFFFF
            else:
                name_off = len(names)
                names += bytes([len(r[2])]) + r[2]
            refs += struct.pack(">hHB", r[1], name_off, r[3]) + offsets[i].to_bytes(3, "big") + b"\0" * 4
    map_fixed = 28
    map_bytes = (b"\0" * 16 + b"\0" * 4 + b"\0" * 2 + struct.pack(">HHH", 0, map_fixed,
                 map_fixed + len(type_list) + len(refs)) + type_list + refs + names)
    header = struct.pack(">IIII", 256, 256 + len(data), len(data), len(map_bytes))
    return header + bytes(112) + b"app data".ljust(128, b"\0") + data + header + map_bytes[16:]


def make(out, old_preview):
    resources = [(b"vers", 1, None, 0x20, b"\x01\x00\x80\x00\x00\x00\x031.0\x031.0"),
                 (b"STR ", 128, b"greeting", 0x00, b"\x05hello")]
    if old_preview:
        resources.append((b"PICT", 256, None, 0x00, b"OLD PREVIEW PICTURE"))
    fork = make_fork(resources)
    head = struct.pack(">II16sH", 0x00051607, 0x00020000, b"Mac OS X        ", 2)
    head += struct.pack(">III", 9, 50, FORK_OFFSET - 50)
    head += struct.pack(">III", 2, FORK_OFFSET, len(fork))
    buf = bytearray(FORK_OFFSET)
    buf[:len(head)] = head
    buf[50:82] = b"EPSFMSWD" + struct.pack(">H", 0x0100) + bytes(22)
    entry_len = (11 + len(XATTR_NAME) + 3) & ~3
    data_start = 120 + entry_len
    buf[84:120] = struct.pack(">4sIIII12sHH", b"ATTR", 0x5eed, FORK_OFFSET, data_start,
                              len(XATTR_VALUE), bytes(12), 0, 1)
    ent = struct.pack(">IIHB", data_start, len(XATTR_VALUE), 0, len(XATTR_NAME)) + XATTR_NAME
    buf[120:120 + len(ent)] = ent
    buf[data_start:data_start + len(XATTR_VALUE)] = XATTR_VALUE
    open(out, "wb").write(bytes(buf) + fork)


def entries(raw):
    magic, version, filler, n = struct.unpack(">II16sH", raw[:26])
    assert magic == 0x00051607 and version == 0x00020000, "not AppleDouble 2"
    out = []
    for i in range(n):
        eid, off, length = struct.unpack(">III", raw[26 + 12 * i:38 + 12 * i])
        assert off + length <= len(raw), "entry %d past the end" % eid
        out.append((eid, off, length))
    return filler, out


def resources(fork):
    data_off, map_off, data_len, map_len = struct.unpack(">IIII", fork[:16])
    assert map_off + map_len <= len(fork) and data_off + data_len <= len(fork)
    m = fork[map_off:map_off + map_len]
    attrs, tl_off, nl_off = struct.unpack(">HHH", m[22:28])
    ntypes = (struct.unpack(">H", m[tl_off:tl_off + 2])[0] + 1) & 0xFFFF
    if len(m) < tl_off + 2 or struct.unpack(">H", m[tl_off:tl_off + 2])[0] == 0xFFFF:
        ntypes = 0
    out = []
    for t in range(ntypes):
        at = tl_off + 2 + 8 * t
        rtype = m[at:at + 4]
        count, ref_off = struct.unpack(">HH", m[at + 4:at + 8])
        for k in range(count + 1):
            r = tl_off + ref_off + 12 * k
            rid, name_off, rattr = struct.unpack(">hHB", m[r:r + 5])
            doff = int.from_bytes(m[r + 5:r + 8], "big")
            p = data_off + doff
            (length,) = struct.unpack(">I", fork[p:p + 4])
            assert p + 4 + length <= data_off + data_len, "data past the data area"
            name = None
            if name_off != 0xFFFF:
                q = nl_off + name_off
                name = m[q + 1:q + 1 + m[q]]
            out.append((rtype, rid, name, rattr, fork[p + 4:p + 4 + length]))
    return out


def fork_of(raw):
    _, es = entries(raw)
    for eid, off, length in es:
        if eid == 2:
            return raw[off:off + length]
    return b""


def dump(path):
    raw = open(path, "rb").read()
    filler, es = entries(raw)
    print("filler %r" % filler.decode("latin-1"))
    for eid, off, length in es:
        print("entry %d offset %d length %d sha %s" % (eid, off, length, sha(raw[off:off + length])))
        if eid == 9:
            fi = raw[off:off + 32]
            print("type %s creator %s" % (fi[:4].decode("latin-1"), fi[4:8].decode("latin-1")))
            if length > 32 and raw[off + 34:off + 38] == b"ATTR":
                a = off + 34
                (nattr,) = struct.unpack(">H", raw[a + 34:a + 36])
                p = a + 36
                for _ in range(nattr):
                    voff, vlen, flags, nlen = struct.unpack(">IIHB", raw[p:p + 11])
                    name = raw[p + 11:p + 11 + nlen].rstrip(b"\0").decode()
                    print("xattr %s %r" % (name, raw[voff:voff + vlen].decode("latin-1")))
                    p += (11 + nlen + 3) & ~3
    fork = fork_of(raw)
    if fork:
        for rtype, rid, name, rattr, data in resources(fork):
            print("resource %s %d name %r attrs 0x%02x length %d sha %s" %
                  (rtype.decode("latin-1"), rid, name, rattr, len(data), sha(data)))


def extract(path, out):
    raw = open(path, "rb").read()
    for rtype, rid, name, rattr, data in resources(fork_of(raw)):
        if rtype == b"PICT" and rid == 256:
            open(out, "wb").write(data)
            return 0
    return 1


if __name__ == "__main__":
    cmd = sys.argv[1]
    if cmd == "make":
        make(sys.argv[2], "--old-preview" in sys.argv[3:])
    elif cmd == "dump":
        dump(sys.argv[2])
    elif cmd == "extract":
        sys.exit(extract(sys.argv[2], sys.argv[3]))
