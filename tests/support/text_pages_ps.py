#!/usr/bin/env python3
"""Writes to standard output a PostScript document of 300 pages of text,
large enough to fill a small disk."""
print("%!PS")
for p in range(300):
    print("/Helvetica findfont 10 scalefont setfont")
    for i in range(12):
        print("30 %d moveto (Page %d line %d, words to fill a page of text) show" % (800 - i * 12, p, i))
    print("showpage")
