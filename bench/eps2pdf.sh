#!/usr/bin/env bash
# One figure to PDF: `Vellumkit --batch fig.eps` (start-up, settings, EPS
# preparation, gs.script, Ghostscript) against bare `gs -sDEVICE=pdfwrite` on
# the same file, on figures from a few hundred bytes to 200 MB, ours and gs
# alternating run by run; then against epstopdf on a 3 000-stroke figure;
# then the run protocol's completion latency against Ghostscript alone.
# Prints the ratios. Targets: <= 1.1 x bare gs on every size; <= 1.1 x
# epstopdf; at most 50 ms over Ghostscript alone.
#
#   bench/eps2pdf.sh [RUNS]      (RUNS of each size, default 10; 4 at 200 MB)
#
# With VK_BEFORE set to another build's executable (main's, say), that one
# alternates with ours and gs on every size too.
set -euo pipefail
. "$(dirname "$0")/support/common.sh"
top=$bench_top
"$top/scripts/install-deps" bench
runs=${1:-10}
bench_build vellumkit_current vk_bench_protocol vk_bundle_resources vk_prefs_template
alternate="$top/bench/support/alternate.py"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
private_dirs "$work"

# strokes N FILE: a figure of N strokes and some text, a high-resolution box.
strokes() {
  {
    echo '%!PS-Adobe-3.0 EPSF-3.0'
    echo '%%BoundingBox: 18 36 430 380'
    echo '%%HiResBoundingBox: 18.2 36.5 429.7 379.9'
    echo '%%EndComments'
    echo '/Helvetica findfont 14 scalefont setfont 30 360 moveto (Vellumkit benchmark figure) show'
    awk -v n="$1" 'BEGIN { for (i = 1; i <= n; i++)
      printf "%d %d moveto %d %d lineto stroke\n", 20 + i % 400, 40 + (i * 7) % 320,
             20 + (i * 13) % 400, 40 + (i * 3) % 320 }'
    echo '%%EOF'
  } >"$2"
}

"$app" --batch "$top/examples/figure.eps" >/dev/null 2>&1 || true # the preferences file, once
cp "$top/examples/figure.eps" "$work/tiny.eps"
strokes 3000 "$work/strokes3k.eps"
strokes 100000 "$work/strokes100k.eps"
image_eps 20 >"$work/image20.eps"
image_eps 200 >"$work/image200.eps"
printf '%%!PS\nshowpage\n' > "$work/blank.ps"

echo "load average $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) processors at the start"
results=()
for name in tiny strokes3k strokes100k image20 image200; do
  fig="$work/$name.eps"
  n=$runs
  [ "$name" = image200 ] && n=$(((runs + 2) / 3))
  echo "== $name ($(du -h "$fig" | cut -f1)), $n runs each, alternating"
  cmds=()
  [ -z "${VK_BEFORE-}" ] || cmds+=(before "'$VK_BEFORE' --batch '$fig'")
  cmds+=(vellumkit "'$app' --batch '$fig'")
  cmds+=(gs "gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=pdfwrite -sOutputFile='$work/gs.pdf' '$fig'")
  python3 "$alternate" --runs "$n" --warmup 1 --json "$work/$name.json" "${cmds[@]}"
  results+=("$name")
done
echo "load average $(cut -d' ' -f1-3 /proc/loadavg) at the end"

hyperfine -N --warmup 3 --runs 20 --export-json "$work/eps.json" \
  -n vellumkit "'$app' --batch '$work/strokes3k.eps'" \
  -n epstopdf "epstopdf '$work/strokes3k.eps' --outfile='$work/peer.pdf'" >/dev/null
hyperfine -N --warmup 3 --runs 30 --export-json "$work/lat.json" \
  -n protocol "'$build/bench/protocol/vk_bench_protocol' '$build/Vellumkit.app/Contents' '$work/blank.ps' '$work/out.pdf'" \
  -n gs "gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=pdfwrite -sOutputFile='$work/gs.pdf' '$work/blank.ps'" >/dev/null

python3 - "$work" "${results[@]}" <<'PY'
import json, sys
work, names = sys.argv[1], sys.argv[2:]
for n in names:
    r = json.load(open(f"{work}/{n}.json"))
    v, g = r["vellumkit"]["median"], r["gs"]["median"]
    print(f"{n:>12}: vellumkit {v * 1000:7.1f} ms, gs {g * 1000:7.1f} ms, "
          f"vellumkit / gs = {v / g:.3f} (median; target <= 1.1)")
    if "before" in r:
        b = r["before"]["median"]
        print(f"{'':>12}  before {b * 1000:7.1f} ms, before / gs = {b / g:.3f}")
eps = {r["command"]: r["mean"] for r in json.load(open(f"{work}/eps.json"))["results"]}
lat = {r["command"]: r["mean"] for r in json.load(open(f"{work}/lat.json"))["results"]}
print(f"EPS to PDF: vellumkit / epstopdf = {eps['vellumkit'] / eps['epstopdf']:.2f}")
print(f"completion latency: protocol - gs = {(lat['protocol'] - lat['gs']) * 1000:.1f} ms")
PY
