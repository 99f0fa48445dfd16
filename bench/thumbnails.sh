#!/usr/bin/env bash
# What a results card's thumbnail costs, kind by kind, on the example figure
# (one page, 240 x 160 pt) and what the conversions make of it: a PDF, a
# PostScript file, quirepix's PICT, ImageMagick's PICT (EPS to PICT) and a
# TIFF; and the first page of a 400-page PostScript file. Target: at most
# 100 ms of one core each. The PDF is drawn by MuPDF
# (ours), and beside it by Poppler's Qt binding and Qt's PDF module, the
# libraries we could have used instead (Google Benchmark, in one process,
# interleaved repetitions).
#   bench/thumbnails.sh [REPETITIONS]   (default 5)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps" bench
build="$top/build-bench-thumbnails"
work=$(mktemp -d "${TMPDIR:-/tmp}/vk-bench-thumbnails-XXXXXX")
trap 'rm -rf "$work"' EXIT
reps=${1:-5}

cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELLUMKIT_TESTS=OFF >/dev/null
cmake --build "$build" -j 8 --target thumbnails_bench vellumkit_current quirepix >/dev/null
app="$build/Vellumkit.app/Contents/MacOS/Vellumkit"
export XDG_CONFIG_HOME="$work/cfg" XDG_RUNTIME_DIR="$work/run"
mkdir -m 700 "$work/run"

cp "$top/examples/figure.eps" "$work/"
"$app" --batch "$work/figure.eps" >/dev/null
gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=ps2write -sOutputFile="$work/figure.ps" "$work/figure.pdf"
"$build/Vellumkit.app/Contents/Resources/bin/quirepix" -r 144 "$work/figure.pdf" "$work/figure.pict"
gs -q -dSAFER -dBATCH -dNOPAUSE -dEPSCrop -sDEVICE=ppmraw -r144 -sOutputFile="$work/figure.ppm" "$work/figure.eps"
convert "$work/figure.ppm" PICT:"$work/magick.pict"
convert "$work/figure.ppm" -density 144 -units PixelsPerInch TIFF:"$work/figure.tiff"

# A 400-page document of 200 strokes a page: its first page is the card.
awk 'BEGIN { print "%!PS"; print "%%Pages: 400"
  for (p = 1; p <= 400; p++) {
    print "/Times-Roman findfont 14 scalefont setfont 72 700 moveto (Page " p ") show"
    for (k = 0; k < 200; k++) print k, k, "moveto", 500 - k, 600, "lineto stroke"
    print "showpage" } }' >"$work/long.ps"

echo "load: $(uptime)"
"$build/bench/thumbnails/thumbnails_bench" "$work" \
  --benchmark_repetitions="$reps" --benchmark_enable_random_interleaving=true \
  --benchmark_report_aggregates_only=true --benchmark_min_time=0.5
