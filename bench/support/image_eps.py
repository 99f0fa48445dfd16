#!/usr/bin/env python3
"""Writes to standard output an EPS of about MB megabytes: one grey image as
inline hex lines, as drawing programs write it.

  image_eps.py MB [SEED]

Without SEED the figure is the one of the one-figure bench (a 211 x 149
box); with it, the rows and a box of their own come from SEED, so that
outputs mixed up show.
"""
import math
import random
import sys

mb = float(sys.argv[1])
seed = int(sys.argv[2]) if len(sys.argv) > 2 else None
side = max(16, int(math.sqrt(mb * 1e6 / (2 * 73 / 72))))
bw, bh = (211, 149) if seed is None else (100 + seed * 37, 80 + seed * 23)
out = sys.stdout.buffer
out.write(b"%%!PS-Adobe-3.0 EPSF-3.0\n%%%%BoundingBox: 0 0 %d %d\n%%%%EndComments\n" % (bw, bh))
out.write(b"/picstr %d string def\n%d %d scale\n%d %d 8 [%d 0 0 -%d 0 %d]\n"
          b"{currentfile picstr readhexstring pop} image\n" % (side, bw, bh, side, side, side, side, side))
random.seed(1 if seed is None else seed)
row = bytes(random.randrange(1, 200) for _ in range(side)).hex() * 2
for y in range(side):
    k = 2 * ((y * 7) % side)
    r = row[k:k + 2 * side]
    out.write(("\n".join(r[i:i + 72] for i in range(0, len(r), 72)) + "\n").encode())
out.write(b"showpage\n%%EOF\n")
