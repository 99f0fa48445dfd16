#!/usr/bin/env bash
# A folder of figures: 200 EPS files (copies of the examples and the test
# fixtures) converted by `--batch -j N` (N = the processors), by a serial
# `--batch -j 1`, and by a loop of epstopdf, side by side in one hyperfine
# run; checks that every PDF's page box is the serial run's; prints the ratios.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build="$top/build-bench"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELLUMKIT_TESTS=OFF >/dev/null
cmake --build "$build" --target vellumkit_current vk_bundle_resources vk_prefs_template >/dev/null
app="$build/Vellumkit.app/Contents/MacOS/Vellumkit"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export XDG_CONFIG_HOME="$work/cfg" XDG_RUNTIME_DIR="$work/run"
mkdir -m 700 "$work/run"

files=200
mapfile -t sources < <(find "$top/examples" "$top/tests" -iname '*.eps' -type f | sort)
for dir in in serial parallel; do mkdir "$work/$dir"; done
for i in $(seq -w 1 "$files"); do
  cp "${sources[$((10#$i % ${#sources[@]}))]}" "$work/in/fig-$i.eps"
done
cp "$work/in/"*.eps "$work/serial/"
cp "$work/in/"*.eps "$work/parallel/"

# The preferences file, once; then the boxes of one serial and one parallel run.
"$app" --batch "$work/in/fig-001.eps" >/dev/null
"$app" --batch -j 1 "$work/serial/"*.eps >/dev/null
"$app" --batch "$work/parallel/"*.eps >/dev/null
box() { pdfinfo "$1" 2>/dev/null | sed -n 's/^Page size: *//p'; }
mismatches=0
for f in "$work/serial/"*.pdf; do
  [ "$(box "$f")" = "$(box "$work/parallel/${f##*/}")" ] || mismatches=$((mismatches + 1))
done
converted=$(find "$work/parallel" -name '*.pdf' | wc -l)

load=$(cut -d' ' -f1-3 /proc/loadavg)
hyperfine -N --warmup 1 --runs 5 --export-json "$work/batch.json" \
  -n parallel "'$app' --batch $(printf "'%s' " "$work/in/"*.eps)" \
  -n serial "'$app' --batch -j 1 $(printf "'%s' " "$work/in/"*.eps)" \
  -n epstopdf "bash -c 'for f in \"\$0\"/*.eps; do epstopdf \"\$f\" --outfile=\"\${f%.eps}.peer.pdf\" || exit 1; done' '$work/in'"

python3 - "$work/batch.json" "$(nproc)" "$load" "$converted" "$files" "$mismatches" <<'PY'
import json, sys
r = {x["command"]: x["mean"] for x in json.load(open(sys.argv[1]))["results"]}
cores, load, converted, files, mismatches = sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5], sys.argv[6]
print(f"{files} EPS files, {cores} processors, load average {load} at the start")
print(f"parallel {r['parallel']:.2f} s, serial {r['serial']:.2f} s, epstopdf loop {r['epstopdf']:.2f} s")
print(f"parallel / epstopdf loop = {r['parallel'] / r['epstopdf']:.3f} (target <= 0.15)")
print(f"parallel / serial        = {r['parallel'] / r['serial']:.3f}")
print(f"serial / epstopdf loop   = {r['serial'] / r['epstopdf']:.3f}")
print(f"PDFs of the parallel run: {converted} of {files}; page boxes unlike the serial run's: {mismatches}")
PY
