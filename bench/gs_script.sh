#!/usr/bin/env bash
# gs.script from the Release bundle, two ways:
# - against Ghostscript's own wrappers: the same conversion of the same file,
#   side by side with hyperfine. The script adds a worksheet, a temporary
#   beside the output, a rename and the completion signal; target: at most
#   1.10 x the wrapper's time;
# - its own cost: a ps2pdf call around a stand-in tool (a small C program
#   that sleeps 5 ms and writes a minimal PDF), with an older output in
#   place and a new worksheet each run as the application gives it, against
#   the stand-in alone, alternating run by run; then the same with the
#   stand-in writing a real PDF (the 20-page document's), whose end the
#   script checks. With VK_GS_SCRIPT_BEFORE set to another gs.script (an
#   earlier version, say), that one alternates too.
#
#   bench/gs_script.sh [pages, default 20] [stand-in runs, default 200]
set -euo pipefail
. "$(dirname "$0")/support/common.sh"
top=$bench_top
"$top/scripts/install-deps" bench
pages=${1:-20}
runs=${2:-200}
bench_build vk_bundle_resources
script="$build/Vellumkit.app/Contents/Resources/bin/gs.script"
before=${VK_GS_SCRIPT_BEFORE-}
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
( trap '' USR1; exec sleep 3600 ) >/dev/null 2>&1 &
sink=$!
trap 'kill $sink 2>/dev/null; rm -rf "$work"' EXIT

cd "$work"
echo "load average $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) processors at the start"
hyperfine --warmup 2 --runs 15 --export-json ps2pdf.json \
    -n 'gs.script ps2pdf' "'$script' ps2pdf $sink worksheet out1.pdf doc.ps ''" \
    -n 'ps2pdf (Ghostscript)' "ps2pdf doc.ps out2.pdf" >/dev/null
hyperfine --warmup 2 --runs 15 --export-json pdf2ps.json \
    -n 'gs.script pdf2ps' "'$script' pdf2ps $sink worksheet out1.ps doc.pdf ''" \
    -n 'pdf2ps (Ghostscript)' "pdf2ps doc.pdf out2.ps" >/dev/null

# The stand-in, first on the search path as gs.
mkdir tool private
chmod 700 private
cat >tool/standin.c <<'C'
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
int main(int argc, char** argv) {
    const char* out = NULL;
    for (int i = 1; i < argc; i++)
        if (strncmp(argv[i], "-sOutputFile=", 13) == 0) out = argv[i] + 13;
    struct timespec t = {0, 5000000};
    nanosleep(&t, NULL);
    FILE* f = out ? fopen(out, "w") : NULL;
    if (!f) return 1;
    // STANDIN_COPY: that file's bytes instead of a minimal PDF.
    const char* copy = getenv("STANDIN_COPY");
    FILE* from = copy ? fopen(copy, "rb") : NULL;
    if (copy && !from) return 1;
    if (from) {
        char buf[65536];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, from)) > 0)
            if (fwrite(buf, 1, n, f) != n) return 1;
        fclose(from);
    } else {
        fputs("%PDF-1.4\ntrailer << >>\nstartxref\n0\n%%EOF\n", f);
    }
    return fclose(f) != 0;
}
C
c++ -x c++ -O2 -o tool/gs tool/standin.c
cp "$top/examples/figure.eps" fig.eps
# A new worksheet name each run ($$ is each run's shell).
each="w=$work/private/ws.\$\$; PATH=$work/tool:\$PATH"
cmds=(standin "$each; gs -sOutputFile=$work/alone.pdf")
[ -z "$before" ] || cmds+=(before "$each; '$before' ps2pdf $sink \"\$w\" $work/before.pdf $work/fig.eps ''")
cmds+=(gs.script "$each; '$script' ps2pdf $sink \"\$w\" $work/fig.pdf $work/fig.eps ''")
python3 "$top/bench/support/alternate.py" --runs "$runs" --warmup 5 --json standin.json "${cmds[@]}" >/dev/null
# The same, the stand-in writing the document's PDF.
each="$each; export STANDIN_COPY=$work/doc.pdf"
cmds=(standin "$each; gs -sOutputFile=$work/alone.pdf")
[ -z "$before" ] || cmds+=(before "$each; '$before' ps2pdf $sink \"\$w\" $work/before.pdf $work/fig.eps ''")
cmds+=(gs.script "$each; '$script' ps2pdf $sink \"\$w\" $work/fig.pdf $work/fig.eps ''")
python3 "$top/bench/support/alternate.py" --runs "$runs" --warmup 5 --json standin-pdf.json "${cmds[@]}" >/dev/null
echo "load average $(cut -d' ' -f1-3 /proc/loadavg) at the end"

for j in ps2pdf pdf2ps; do
    python3 - "$j.json" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
print(f"{r[0]['command']}: {r[0]['mean'] / r[1]['mean']:.3f} x {r[1]['command']}")
PY
done
python3 - standin.json standin-pdf.json "$(stat -c %s doc.pdf)" <<'PY'
import json, sys
for path, what in ((sys.argv[1], "a minimal PDF"), (sys.argv[2], f"a {int(sys.argv[3]) // 1024} KB PDF")):
    r = json.load(open(path))
    alone = r["standin"]["median"]
    print(f"stand-in alone, writing {what}: {alone * 1000:.1f} ms (median)")
    for name in ("before", "gs.script"):
        if name in r:
            m = r[name]["median"]
            print(f"  {name} around it: {m * 1000:.1f} ms, its own {(m - alone) * 1000:.1f} ms (median)")
PY
