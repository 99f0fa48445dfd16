#!/usr/bin/env bash
# EPS to PDF through the application against epstopdf, and the run protocol's
# completion latency against Ghostscript alone. Side by side, one hyperfine
# run each; prints the ratios.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps" bench
build="$top/build-bench"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELLUMKIT_TESTS=OFF >/dev/null
cmake --build "$build" --target vellumkit_current vk_bench_protocol vk_bundle_resources vk_prefs_template >/dev/null
app="$build/Vellumkit.app/Contents/MacOS/Vellumkit"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export XDG_CONFIG_HOME="$work/cfg" XDG_RUNTIME_DIR="$work"

# A figure with some substance: a few thousand strokes and some text.
{
  echo '%!PS-Adobe-3.0 EPSF-3.0'
  echo '%%BoundingBox: 18 36 430 380'
  echo '%%HiResBoundingBox: 18.2 36.5 429.7 379.9'
  echo '%%EndComments'
  echo '/Helvetica findfont 14 scalefont setfont 30 360 moveto (Vellumkit benchmark figure) show'
  for i in $(seq 1 3000); do
    echo "$((20 + i % 400)) $((40 + (i * 7) % 320)) moveto $((20 + (i * 13) % 400)) $((40 + (i * 3) % 320)) lineto stroke"
  done
  echo '%%EOF'
} > "$work/fig.eps"
printf '%%!PS\nshowpage\n' > "$work/blank.ps"

"$app" --batch "$work/fig.eps" >/dev/null # the preferences file, once

hyperfine -N --warmup 3 --runs 20 --export-json "$work/eps.json" \
  -n vellumkit "'$app' --batch '$work/fig.eps'" \
  -n epstopdf "epstopdf '$work/fig.eps' --outfile='$work/peer.pdf'"
hyperfine -N --warmup 3 --runs 30 --export-json "$work/lat.json" \
  -n protocol "'$build/bench/protocol/vk_bench_protocol' '$build/Vellumkit.app/Contents' '$work/blank.ps' '$work/out.pdf'" \
  -n gs "gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=pdfwrite -sOutputFile='$work/gs.pdf' '$work/blank.ps'"

python3 - "$work/eps.json" "$work/lat.json" <<'PY'
import json, sys
eps = {r["command"]: r["mean"] for r in json.load(open(sys.argv[1]))["results"]}
lat = {r["command"]: r["mean"] for r in json.load(open(sys.argv[2]))["results"]}
print(f"EPS to PDF: vellumkit / epstopdf = {eps['vellumkit'] / eps['epstopdf']:.2f}")
print(f"completion latency: protocol - gs = {(lat['protocol'] - lat['gs']) * 1000:.1f} ms")
PY
