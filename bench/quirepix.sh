#!/usr/bin/env bash
# quirepix against its peers on a real multi-page PDF at 144 dpi, side by
# side with hyperfine, all cores and one core:
#   - the netpbm route, page by page: pdftoppm | pnmquant 256 | ppmtopict
#     (target: quirepix <= 0.1 x its time)
#   - mutool draw of every page to PPM, as many processes as cores over
#     contiguous page ranges (target: quirepix <= 0.8 x its time with all
#     cores, <= 1.0 x on one core); with all cores also run alternately
#     with quirepix, ROUNDS rounds (default 30; ROUNDS_500, default 10, on
#     the 500-page document), for the median ratio
# and the peak resident memory of each (/usr/bin/time -v; for the peers the
# largest single process), target: quirepix under 96 MB with all cores
# whatever the page count. Three documents: the input, and 500- and
# 3 000-page ones made from it with mutool merge (netpbm is left out there:
# minutes a run; mutool too at 3 000 pages, whose PPM pages would be 18 GB,
# so that one shows quirepix's time and memory alone).
# Then the kinds of page of bench/quirepix_inputs.py (19 image slides, 100
# vector figures, 1 000 mixed pages) at 72 and 144 dpi, quirepix and mutool
# on all cores run alternately, KIND_ROUNDS rounds (default 7) each, for the
# median ratio (target <= 0.8) and quirepix's peak memory (target < 96 MB).
#
#   bench/quirepix.sh [input.pdf]   (default: the pdfTeX manual of texlive-base)
#   ALTERNATING_ONLY=1 bench/quirepix.sh   (the alternating runs alone)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps" bench
build="$top/build-bench-quirepix"
work=$(mktemp -d "${TMPDIR:-/tmp}/vk-bench-quirepix-XXXXXX")
trap 'rm -rf "$work"' EXIT

input=${1:-/usr/share/doc/texlive-doc/pdftex/manual/pdftex-a.pdf}
[ -r "$input" ] || { echo "no input PDF: $input (scripts/install-deps installs texlive-base)" >&2; exit 1; }
cp "$input" "$work/in.pdf"
count_pages() { pdfinfo "$1" | awk '/^Pages:/ {print $2}'; }
pages=$(count_pages "$work/in.pdf")
cores=$(nproc)
echo "input: $input, $pages pages; $cores cores; load: $(cut -d' ' -f1-3 /proc/loadavg)"

# n pages: whole copies of the input, then the first pages of one more.
merged() { # page count
  local copies=() left=$1
  while [ "$left" -ge "$pages" ]; do copies+=("$work/in.pdf"); left=$((left - pages)); done
  [ "$left" -gt 0 ] && copies+=("$work/in.pdf" "1-$left")
  mutool merge -o "$work/in$1.pdf" "${copies[@]}"
  [ "$(count_pages "$work/in$1.pdf")" = "$1" ] || { echo "could not make the $1-page document" >&2; exit 1; }
}
merged 500
merged 3000

cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELLUMKIT_TESTS=OFF \
      -DVELLUMKIT_BENCH=OFF >/dev/null
cmake --build "$build" --target quirepix >/dev/null
tool="$build/tools/quirepix/quirepix"

mkdir -p "$work/q" "$work/n" "$work/m"
cat >"$work/netpbm-page" <<'SH'
#!/bin/sh
pdftoppm -r 144 -f "$1" -l "$1" "$2" | pnmquant 256 2>/dev/null | ppmtopict >"$3/n/$1.pict" 2>/dev/null
SH
# Pages split into one contiguous range per process.
cat >"$work/mutool-ranges" <<'SH'
#!/bin/sh
pages=$1 procs=$2 pdf=$3 dir=$4 dpi=${5:-144}
per=$(( (pages + procs - 1) / procs ))
first=1
while [ "$first" -le "$pages" ]; do
  last=$(( first + per - 1 )); [ "$last" -gt "$pages" ] && last=$pages
  echo "$first-$last"
  first=$(( last + 1 ))
done | xargs -P "$procs" -I{} mutool draw -q -r "$dpi" -o "$dir/m/%d.ppm" "$pdf" {}
SH
chmod +x "$work/netpbm-page" "$work/mutool-ranges"

peak_mb() { # command...: peak RSS in MB of the command (its largest process)
  /usr/bin/time -f '%M' -o "$work/rss" "$@" >/dev/null 2>&1
  awk '{printf "%.0f", $1 / 1024}' "$work/rss"
}

bench() { # label, pdf, page count, cpu list for taskset, processes, with netpbm (1/0)
  local label=$1 pdf=$2 n=$3 cpus=$4 procs=$5 netpbm=$6
  local q="taskset -c $cpus $tool -r 144 $pdf $work/q/page.pict"
  local m="taskset -c $cpus $work/mutool-ranges $n $procs $pdf $work"
  local np="seq 1 $n | taskset -c $cpus xargs -P $procs -I{} $work/netpbm-page {} $pdf $work"
  local args=(-n quirepix "$q" -n mutool "$m")
  [ "$netpbm" = 1 ] && args+=(-n netpbm "$np")
  hyperfine --warmup 1 --runs "${RUNS:-3}" --export-json "$work/$label.json" "${args[@]}" >/dev/null
  # shellcheck disable=SC2086
  local q_rss; q_rss=$(peak_mb $q)
  # shellcheck disable=SC2086
  local m_rss; m_rss=$(peak_mb $work/mutool-ranges "$n" "$procs" "$pdf" "$work")
  python3 - "$work/$label.json" "$label" "$q_rss" "$m_rss" <<'PY'
import json, sys
r = {x["command"]: x["mean"] for x in json.load(open(sys.argv[1]))["results"]}
q, m = r["quirepix"], r["mutool"]
line = "%s: quirepix %.2f s %s MB, mutool %.2f s %s MB a process; vs mutool %.2f" % (
    sys.argv[2], q, sys.argv[3], m, sys.argv[4], q / m)
if "netpbm" in r:
    line += ", netpbm %.2f s, vs netpbm %.3f" % (r["netpbm"], q / r["netpbm"])
print(line)
PY
}

# label, rounds, quirepix command, mutool command: the medians of
# alternating runs and of the rounds' ratios, on one line left open.
alternate() {
  python3 - "$2" "$3" "$4" "$1" <<'PY'
import statistics, subprocess, sys, time
rounds, q, m, label = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
def run(cmd):
    t = time.perf_counter()
    subprocess.run(cmd, shell=True, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - t
run(q), run(m)
times = [(run(q), run(m)) for _ in range(rounds)]
ratios = [a / b for a, b in times]
deciles = statistics.quantiles(ratios, n=10)
print("%s, alternating (%d rounds): quirepix %.3f s, mutool %.3f s (medians); "
      "vs mutool %.2f (median of the rounds, 10-90 %%: %.2f-%.2f)" % (
          label, rounds, statistics.median(a for a, _ in times),
          statistics.median(b for _, b in times), statistics.median(ratios),
          deciles[0], deciles[-1]), end="")
PY
}

kinds() {
  local kind n dpi
  for kind in slides vector mixed; do
    python3 "$top/bench/quirepix_inputs.py" "$kind" "$work/$kind.pdf"
    n=$(count_pages "$work/$kind.pdf")
    for dpi in 72 144; do
      rm -rf "$work/q" "$work/m" && mkdir -p "$work/q" "$work/m"
      alternate "$kind, $n pages, $dpi dpi, all cores" "${KIND_ROUNDS:-7}" \
        "$tool -r $dpi $work/$kind.pdf $work/q/page.pict" \
        "$work/mutool-ranges $n $cores $work/$kind.pdf $work $dpi"
      /usr/bin/time -f '%M' -o "$work/rss" "$tool" -r "$dpi" "$work/$kind.pdf" "$work/q/page.pict" >/dev/null
      awk '{printf "; quirepix peak %.0f MB", $1 / 1024}' "$work/rss"
      echo "; load $(cut -d' ' -f1 /proc/loadavg)"
    done
  done
}
# The alternating runs: on the input and its 500-page copy, and the kinds.
alternating() {
  alternate "$pages pages, all cores" "${ROUNDS:-30}" "$tool -r 144 $work/in.pdf $work/q/page.pict" \
    "$work/mutool-ranges $pages $cores $work/in.pdf $work"
  echo
  alternate "500 pages, all cores" "${ROUNDS_500:-10}" "$tool -r 144 $work/in500.pdf $work/q/page.pict" \
    "$work/mutool-ranges 500 $cores $work/in500.pdf $work"
  echo
  kinds
}
if [ -n "${ALTERNATING_ONLY:-}" ]; then
  alternating
  echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
  exit 0
fi

bench "$pages pages, all cores" "$work/in.pdf" "$pages" "0-$((cores - 1))" "$cores" 1
bench "$pages pages, one core" "$work/in.pdf" "$pages" 0 1 1
bench "500 pages, all cores" "$work/in500.pdf" 500 "0-$((cores - 1))" "$cores" 0
/usr/bin/time -f '%e %M' -o "$work/long" "$tool" -r 144 "$work/in3000.pdf" "$work/q/page.pict" >/dev/null
awk '{printf "3000 pages, all cores: quirepix %.2f s %.0f MB\n", $1, $2 / 1024}' "$work/long"
# On a shared machine the load moves between hyperfine's blocks of runs;
# quirepix and mutool run alternately here, and each round's ratio counts.
alternating
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
