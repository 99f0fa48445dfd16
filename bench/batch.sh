#!/usr/bin/env bash
# A folder of figures: `Vellumkit --batch -j N` (N = the processors) against
# the floor of `xargs -P N gs` (one bare Ghostscript a file) and against
# `xargs -P N epstopdf`, on 200 and on 1 000 generated EPS figures, ours and
# the peers alternating run by run; then the peak of the summed memory of
# each whole process tree. Checks first that the parallel run gives the
# serial run's console text (elapsed times aside) and PDFs (identifiers and
# dates aside). Targets: <= 1.1 x the xargs gs floor; summed memory no more
# than xargs epstopdf's.
#
#   bench/batch.sh [RUNS]     (timed runs of each, default 3)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps" bench
runs=${1:-3}
build="$top/build-bench"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELLUMKIT_TESTS=OFF >/dev/null
cmake --build "$build" --target vellumkit_current vk_bundle_resources vk_prefs_template >/dev/null
app="$build/Vellumkit.app/Contents/MacOS/Vellumkit"
alternate="$top/bench/support/alternate.py"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export XDG_CONFIG_HOME="$work/cfg" XDG_RUNTIME_DIR="$work/run"
mkdir -m 700 "$work/run"
cores=$(nproc)

# Figures of 50 to 3 000 strokes (2 to 110 KB), a box of their own each.
make_figures() { # COUNT FOLDER
  python3 - "$1" "$2" <<'PY'
import random, sys
count, folder = int(sys.argv[1]), sys.argv[2]
random.seed(1)
for i in range(count):
    w, h = 100 + i % 300, 80 + (i * 7) % 200
    n = 50 + (i * 37) % 2950
    lines = [b"%!PS-Adobe-3.0 EPSF-3.0", b"%%%%BoundingBox: 10 10 %d %d" % (10 + w, 10 + h),
             b"%%%%HiResBoundingBox: 10.2 10.4 %d.5 %d.7" % (9 + w, 9 + h), b"%%EndComments"]
    for _ in range(n):
        lines.append(b"%d %d moveto %d %d lineto stroke" % (
            10 + random.randrange(w), 10 + random.randrange(h),
            10 + random.randrange(w), 10 + random.randrange(h)))
    lines.append(b"%%EOF")
    open(f"{folder}/fig-{i:04d}.eps", "wb").write(b"\n".join(lines) + b"\n")
PY
}
# The PDFs of two folders alike, identifiers and dates aside; prints the
# number that differ.
compare_pdfs() { # FOLDER FOLDER
  python3 - "$1" "$2" <<'PY'
import glob, os, re, sys
def norm(p):
    b = open(p, "rb").read()
    # The identifiers are strings, literal (which may hold a "]") or hex.
    b = re.sub(rb"/ID\s*\[(?:\s*(?:\((?:\\.|[^\\)])*\)|<[0-9A-Fa-f\s]*>))*\s*\]", b"", b, flags=re.S)
    b = re.sub(rb"uuid:[0-9a-f-]+", b"", b)
    b = re.sub(rb"<xmp:(Create|Modify|Metadata)Date>[^<]*<", b"<", b)
    return re.sub(rb"\(D:[0-9Z+'\-]+\)", b"", b)
a, b = sys.argv[1], sys.argv[2]
differ = 0
for eps in glob.glob(f"{a}/*.eps"):
    n = os.path.basename(eps)[:-4] + ".pdf"
    there = [os.path.exists(f"{d}/{n}") for d in (a, b)]
    differ += there[0] != there[1] or (there[0] and norm(f"{a}/{n}") != norm(f"{b}/{n}"))
print(differ)
PY
}

"$app" --batch "$top/examples/figure.eps" >/dev/null 2>&1 || true # the preferences file, once
echo "$cores processors; load average $(cut -d' ' -f1-3 /proc/loadavg) at the start"
for count in 200 1000; do
  dir="$work/f$count"
  mkdir -p "$dir/in" "$dir/serial" "$dir/parallel"
  make_figures "$count" "$dir/in"
  cp "$dir/in/"*.eps "$dir/serial/"
  cp "$dir/in/"*.eps "$dir/parallel/"
  strip_times() { sed -e 's/^Elapsed time = .* sec\.$/Elapsed time/' -e "s#$1/##g"; }
  "$app" --batch -j 1 "$dir/serial/"*.eps 2>/dev/null | strip_times "$dir/serial" >"$dir/serial.txt" || true
  "$app" --batch -j "$cores" "$dir/parallel/"*.eps 2>/dev/null | strip_times "$dir/parallel" >"$dir/parallel.txt" || true
  if cmp -s "$dir/serial.txt" "$dir/parallel.txt"; then text=same; else text=DIFFERENT; fi
  pdfs=$(compare_pdfs "$dir/serial" "$dir/parallel")
  echo "== $count figures: console text of -j $cores against -j 1: $text; PDFs unlike -j 1's: $pdfs"

  files="'$dir/in/'*.eps"
  python3 "$alternate" --runs "$runs" --warmup 1 --json "$dir/time.json" \
    vellumkit "'$app' --batch -j $cores $files" \
    xargs-gs "printf '%s\0' '$dir/in/'*.eps | xargs -0 -P $cores -n 1 sh -c 'exec gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=pdfwrite -sOutputFile=\"\$0.gs.pdf\" \"\$0\"'" \
    xargs-epstopdf "printf '%s\0' '$dir/in/'*.eps | xargs -0 -P $cores -n 1 sh -c 'exec epstopdf \"\$0\" --outfile=\"\$0.peer.pdf\"'"
  echo "   memory (one run each, sampled):"
  python3 "$alternate" --runs 1 --warmup 0 --memory --json "$dir/memory.json" \
    vellumkit "'$app' --batch -j $cores $files" \
    xargs-epstopdf "printf '%s\0' '$dir/in/'*.eps | xargs -0 -P $cores -n 1 sh -c 'exec epstopdf \"\$0\" --outfile=\"\$0.peer.pdf\"'"
  python3 - "$dir" "$count" <<'PY'
import json, sys
d, count = sys.argv[1], sys.argv[2]
t = json.load(open(f"{d}/time.json"))
m = json.load(open(f"{d}/memory.json"))
v, g, e = (t[k]["median"] for k in ("vellumkit", "xargs-gs", "xargs-epstopdf"))
print(f"   {count}: vellumkit {v:.2f} s, xargs gs {g:.2f} s, xargs epstopdf {e:.2f} s (medians)")
print(f"   {count}: vellumkit / xargs gs = {v / g:.3f} (target <= 1.1); / xargs epstopdf = {v / e:.3f}")
print(f"   {count}: summed RSS vellumkit {m['vellumkit']['peak_rss_mb']:.0f} MB, "
      f"epstopdf {m['xargs-epstopdf']['peak_rss_mb']:.0f} MB; PSS "
      f"{m['vellumkit']['peak_pss_mb']:.0f} MB against {m['xargs-epstopdf']['peak_pss_mb']:.0f} MB")
PY
done
echo "load average $(cut -d' ' -f1-3 /proc/loadavg) at the end"
