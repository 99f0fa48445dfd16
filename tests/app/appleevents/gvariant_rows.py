#!/usr/bin/env python3
"""Reads what `gdbus call` printed for a reply of one aa{sv} and prints one
line a dictionary: the values of the keys named on the command line, joined
by "|" (a path shortened to its file name). gdbus writes GVariant text: Python
literals but for the <...> around a variant's value and true/false."""
import ast
import sys


def to_python(text):
    out, i, quote = [], 0, None
    while i < len(text):
        c = text[i]
        if quote:
            out.append(c)
            if c == "\\":
                out.append(text[i + 1])
                i += 1
            elif c == quote:
                quote = None
        elif c in "'\"":
            quote = c
            out.append(c)
        elif c in "<>":
            out.append(" ")
        elif text.startswith("true", i):
            out.append("True")
            i += 3
        elif text.startswith("false", i):
            out.append("False")
            i += 4
        else:
            out.append(c)
        i += 1
    return ast.literal_eval("".join(out))


def main():
    keys = sys.argv[1:]
    (rows,) = to_python(sys.stdin.read().strip())
    for row in rows:
        values = []
        for k in keys:
            v = row[k]
            if isinstance(v, str) and k in ("input", "output"):
                v = v.rsplit("/", 1)[-1]
            if isinstance(v, float) and v.is_integer():
                v = int(v)
            values.append(str(v))
        print("|".join(values))


if __name__ == "__main__":
    main()
