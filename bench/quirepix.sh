#!/usr/bin/env bash
# quirepix against its peers on a real multi-page PDF at 144 dpi, side by
# side with hyperfine, all cores and one core:
#   - the netpbm route, page by page: pdftoppm | pnmquant 256 | ppmtopict
#     (target: quirepix <= 0.1 x its time)
#   - mutool draw of every page to PPM (target: quirepix <= 1.0 x its time)
# With all cores, the peers' pages are spread over as many processes as there
# are cores; quirepix spreads them over its own threads.
#
#   bench/quirepix.sh [input.pdf]   (default: the pdfTeX manual of texlive-base)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps" bench
build="$top/build-bench-quirepix"
work=$(mktemp -d "${TMPDIR:-/tmp}/vk-bench-quirepix-XXXXXX")
trap 'rm -rf "$work"' EXIT

input=${1:-/usr/share/doc/texlive-doc/pdftex/manual/pdftex-a.pdf}
[ -r "$input" ] || { echo "no input PDF: $input (scripts/install-deps installs texlive-base)" >&2; exit 1; }
cp "$input" "$work/in.pdf"
pages=$(pdfinfo "$work/in.pdf" | awk '/^Pages:/ {print $2}')
cores=$(nproc)
echo "input: $input, $pages pages; $cores cores"

cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELLUMKIT_TESTS=OFF \
      -DVELLUMKIT_BENCH=OFF >/dev/null
cmake --build "$build" --target quirepix >/dev/null
tool="$build/tools/quirepix/quirepix"

mkdir -p "$work/q" "$work/n" "$work/m"
cat >"$work/netpbm-page" <<'SH'
#!/bin/sh
pdftoppm -r 144 -f "$1" -l "$1" "$2/in.pdf" | pnmquant 256 2>/dev/null | ppmtopict >"$2/n/$1.pict" 2>/dev/null
SH
# Pages split into one contiguous range per process.
cat >"$work/mutool-ranges" <<'SH'
#!/bin/sh
pages=$1 procs=$2 dir=$3
per=$(( (pages + procs - 1) / procs ))
first=1
while [ "$first" -le "$pages" ]; do
  last=$(( first + per - 1 )); [ "$last" -gt "$pages" ] && last=$pages
  echo "$first-$last"
  first=$(( last + 1 ))
done | xargs -P "$procs" -I{} mutool draw -q -r 144 -o "$dir/m/%d.ppm" "$dir/in.pdf" {}
SH
chmod +x "$work/netpbm-page" "$work/mutool-ranges"

bench() { # label, cpu list for taskset, processes
  local label=$1 cpus=$2 procs=$3
  hyperfine --warmup 1 --runs "${RUNS:-3}" --export-json "$work/$label.json" \
    -n quirepix "taskset -c $cpus $tool -r 144 $work/in.pdf $work/q/page.pict" \
    -n netpbm "seq 1 $pages | taskset -c $cpus xargs -P $procs -I{} $work/netpbm-page {} $work" \
    -n mutool "taskset -c $cpus $work/mutool-ranges $pages $procs $work"
  python3 - "$work/$label.json" "$label" <<'PY'
import json, sys
r = {x["command"]: x["mean"] for x in json.load(open(sys.argv[1]))["results"]}
q = r["quirepix"]
print("%s: quirepix %.2f s, netpbm %.2f s, mutool %.2f s; ratio vs netpbm %.3f (target <= 0.1), "
      "vs mutool %.2f (target <= 1.0)" % (sys.argv[2], q, r["netpbm"], r["mutool"], q / r["netpbm"], q / r["mutool"]))
PY
}

bench all-cores "0-$((cores - 1))" "$cores"
bench one-core 0 1
