#!/usr/bin/env python3
"""Prints one 'Cstr' setting of a resource file, read straight from the
published resource file layout: `read_prefs.py FILE KEY`. The value is
printed without its terminating NUL; exit status 1 when the key is absent,
2 when the file does not parse."""
import struct
import sys


def settings(data):
    data_off, map_off, data_len, map_len = struct.unpack_from(">IIII", data, 0)
    if map_off + map_len > len(data) or data_off + data_len > len(data):
        raise ValueError("offsets past the end of the file")
    type_list_off, name_list_off = struct.unpack_from(">HH", data, map_off + 24)
    types = map_off + type_list_off
    (ntypes,) = struct.unpack_from(">H", data, types)
    out = {}
    for t in range((ntypes + 1) & 0xFFFF):
        rtype, count, ref_off = struct.unpack_from(">4sHH", data, types + 2 + 8 * t)
        if rtype != b"Cstr":
            continue
        for r in range(count + 1):
            ref = types + ref_off + 12 * r
            _id, name_off, attr_off = struct.unpack_from(">hHI", data, ref)
            if name_off == 0xFFFF:
                continue
            name_at = map_off + name_list_off + name_off
            name = data[name_at + 1 : name_at + 1 + data[name_at]]
            body = data_off + (attr_off & 0xFFFFFF)
            (length,) = struct.unpack_from(">I", data, body)
            value = data[body + 4 : body + 4 + length]
            out[name] = value[:-1] if value.endswith(b"\0") else value
    return out


def main():
    with open(sys.argv[1], "rb") as f:
        data = f.read()
    try:
        values = settings(data)
    except (struct.error, ValueError) as e:
        print(e, file=sys.stderr)
        return 2
    key = sys.argv[2].encode()
    if key not in values:
        return 1
    sys.stdout.buffer.write(values[key])
    return 0


if __name__ == "__main__":
    sys.exit(main())
