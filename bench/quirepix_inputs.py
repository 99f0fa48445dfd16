#!/usr/bin/env python3
"""Generated PDFs of the kinds of page quirepix is measured on, US Letter:

  slides   19 image slides: a 1466 x 1128 JPEG each (ImageMagick), a title
  vector   100 vector figures: 300 stroked curves and filled boxes a page
  mixed    1 000 pages: text (base-14 fonts), every fifth a small figure,
           every tenth an 800 x 600 JPEG photo, every fiftieth a full-page figure

  bench/quirepix_inputs.py KIND OUT.pdf

Each image is an object of its own, as producers write them, so nothing is
shared between pages that a reader could cache. Deterministic: the same
bytes every run (the JPEGs from seeded plasma fractals).
"""
import random
import struct
import subprocess
import sys
import tempfile
import zlib


def jpeg(seed, width, height, folder):
    path = f"{folder}/photo-{seed}.jpg"
    subprocess.run(["convert", "-seed", str(seed), "-size", f"{width}x{height}",
                    "plasma:fractal", "-quality", "85", path], check=True)
    return open(path, "rb").read()


def jpeg_size(data):
    i = 2
    while i < len(data):
        marker, length = data[i + 1], struct.unpack(">H", data[i + 2:i + 4])[0]
        if marker in (0xC0, 0xC1, 0xC2):
            height, width = struct.unpack(">HH", data[i + 5:i + 9])
            return width, height
        i += 2 + length
    raise ValueError("no frame header")


class Pdf:
    def __init__(self):
        self.objects = [b"<< /Type /Catalog /Pages 2 0 R >>", None,
                        b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
                        b"<< /Type /Font /Subtype /Type1 /BaseFont /Times-Roman >>"]
        self.pages = []

    def add(self, body):
        self.objects.append(body)
        return len(self.objects)

    def stream(self, data, extra=b"", deflate=True):
        if deflate:
            data, extra = zlib.compress(data), extra + b" /Filter /FlateDecode"
        return self.add(b"<< /Length %d%s >>\nstream\n" % (len(data), extra) + data +
                        b"\nendstream")

    def page(self, content, images=()):
        xobjects = b" ".join(b"/Im%d %d 0 R" % (i, n) for i, n in enumerate(images))
        contents = self.stream(content)
        self.pages.append(self.add(
            b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font "
            b"<< /F1 3 0 R /F2 4 0 R >> /XObject << %s >> >> /Contents %d 0 R >>" %
            (xobjects, contents)))

    def image(self, data):
        width, height = jpeg_size(data)
        return self.stream(data, b" /Type /XObject /Subtype /Image /Width %d /Height %d "
                           b"/ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /DCTDecode" %
                           (width, height), deflate=False)

    def write(self, path):
        self.objects[1] = b"<< /Type /Pages /Kids [%s] /Count %d >>" % (
            b" ".join(b"%d 0 R" % n for n in self.pages), len(self.pages))
        out, offsets = bytearray(b"%PDF-1.4\n"), []
        for i, body in enumerate(self.objects):
            offsets.append(len(out))
            out += b"%d 0 obj\n" % (i + 1) + body + b"\nendobj\n"
        xref = len(out)
        out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(self.objects) + 1)
        out += b"".join(b"%010d 00000 n \n" % o for o in offsets)
        out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (
            len(self.objects) + 1, xref)
        open(path, "wb").write(out)


def figure(rng, curves, x0, y0, width, height):
    """Curves of up to a fifth of the figure's size each, as in a plot."""
    ops = []
    for _ in range(curves):
        cx, cy = x0 + rng.random() * width * 0.8, y0 + rng.random() * height * 0.8
        pts = [(cx + rng.random() * width / 5, cy + rng.random() * height / 5) for _ in range(4)]
        ops.append(b"%.3f %.3f %.3f RG %.2f w %.1f %.1f m %.1f %.1f %.1f %.1f %.1f %.1f c S" % (
            rng.random(), rng.random(), rng.random(), 0.2 + rng.random() * 2,
            *pts[0], *pts[1], *pts[2], *pts[3]))
        if rng.random() < 0.3:
            x, y = x0 + rng.random() * width, y0 + rng.random() * height
            ops.append(b"%.3f %.3f %.3f rg %.1f %.1f %.1f %.1f re f" % (
                rng.random(), rng.random(), rng.random(), x, y, rng.random() * 30,
                rng.random() * 30))
    return b"\n".join(ops) + b"\n"


WORDS = ("the quick brown fox jumps over a lazy dog while pages of text are set "
         "in two faces at several sizes").split()


def text(rng, lines, top=740):
    ops = [b"BT /F1 16 Tf 72 %d Td (Chapter %d) Tj ET" % (top, rng.randrange(1, 99))]
    for k in range(lines):
        words = b" ".join(w.encode() for w in rng.choices(WORDS, k=12))
        ops.append(b"BT /F2 10 Tf 72 %d Td (%s) Tj ET" % (top - 24 - 13 * k, words))
    return b"\n".join(ops) + b"\n"


def main():
    kind, out = sys.argv[1], sys.argv[2]
    rng = random.Random(kind)
    pdf = Pdf()
    with tempfile.TemporaryDirectory() as folder:
        if kind == "slides":
            for n in range(19):
                image = pdf.image(jpeg(n + 1, 1466, 1128, folder))
                pdf.page(b"q 540 0 0 415.5 36 300 cm /Im0 Do Q "
                         b"BT /F1 28 Tf 72 220 Td (Slide %d) Tj ET" % (n + 1), [image])
        elif kind == "vector":
            for _ in range(100):
                pdf.page(figure(rng, 300, 36, 36, 540, 720))
        elif kind == "mixed":
            photos = [jpeg(100 + n, 800, 600, folder) for n in range(4)]
            for n in range(1000):
                if n % 50 == 49:
                    pdf.page(figure(rng, 300, 36, 36, 540, 720))
                elif n % 10 == 9:
                    image = pdf.image(photos[n // 10 % 4])
                    pdf.page(text(rng, 12) + b"q 400 0 0 300 106 200 cm /Im0 Do Q", [image])
                elif n % 5 == 4:
                    pdf.page(text(rng, 25) + figure(rng, 60, 106, 100, 400, 250))
                else:
                    pdf.page(text(rng, 52))
        else:
            sys.exit(f"unknown kind {kind}: slides, vector or mixed")
    pdf.write(out)


if __name__ == "__main__":
    main()
