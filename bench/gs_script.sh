#!/usr/bin/env bash
# gs.script against Ghostscript's own wrappers: the same conversion of the
# same file, side by side with hyperfine. The script adds a worksheet, a
# temporary beside the output, a rename and the completion signal; target:
# at most 1.10 x the wrapper's time.
#
#   bench/gs_script.sh [pages, default 20]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps" bench
pages=${1:-20}
script="$top/app/resources/gs.script"
work=$(mktemp -d "${TMPDIR:-/tmp}/vk-bench-gs-script-XXXXXX")
trap 'rm -rf "$work"' EXIT

# A text-and-paths document, generated here.
python3 - "$work/doc.ps" "$pages" <<'PY'
import sys
path, pages = sys.argv[1], int(sys.argv[2])
with open(path, "w") as f:
    f.write("%!PS-Adobe-3.0\n/Helvetica findfont 10 scalefont setfont\n")
    for p in range(pages):
        for y in range(40, 760, 12):
            f.write(f"40 {y} moveto (Page {p + 1} line {y} of the benchmark text) show\n")
        f.write("newpath 300 300 100 0 360 arc stroke showpage\n")
PY
gs -q -dSAFER -dNOPAUSE -dBATCH -sDEVICE=pdfwrite -sOutputFile="$work/doc.pdf" "$work/doc.ps"

# The completion signal needs a live pid that ignores SIGUSR1.
( trap '' USR1; exec sleep 600 ) >/dev/null 2>&1 &
sink=$!
trap 'kill $sink 2>/dev/null; rm -rf "$work"' EXIT

cd "$work"
hyperfine --warmup 2 --runs 15 --export-json ps2pdf.json \
    -n 'gs.script ps2pdf' "'$script' ps2pdf $sink worksheet out1.pdf doc.ps ''" \
    -n 'ps2pdf (Ghostscript)' "ps2pdf doc.ps out2.pdf"
hyperfine --warmup 2 --runs 15 --export-json pdf2ps.json \
    -n 'gs.script pdf2ps' "'$script' pdf2ps $sink worksheet out1.ps doc.pdf ''" \
    -n 'pdf2ps (Ghostscript)' "pdf2ps doc.pdf out2.ps"
for j in ps2pdf pdf2ps; do
    python3 - "$j.json" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
print(f"{r[0]['command']}: {r[0]['mean'] / r[1]['mean']:.3f} x {r[1]['command']}")
PY
done
