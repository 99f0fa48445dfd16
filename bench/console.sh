#!/usr/bin/env bash
# A document that prints 88 MB: converted through the window (the bus's
# Convert on a private session bus, the offscreen platform) and through
# --batch, side by side; each run's wall time and the program's peak RSS, and
# what the console kept (ConsoleText) against what --batch printed.
#   bench/console.sh [RUNS] [OTHER_APP]
# OTHER_APP, another build's Vellumkit executable, runs the same cases
# alternating with this one (an earlier build, to compare).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps" bench test >/dev/null
build="$top/build-bench"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELLUMKIT_TESTS=OFF >/dev/null
cmake --build "$build" --target vellumkit_current vk_bundle_resources vk_prefs_template >/dev/null
runs=${1:-3}
apps=("$build/Vellumkit.app/Contents/MacOS/Vellumkit")
[ -n "${2-}" ] && apps+=("$(realpath "$2")")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export XDG_CONFIG_HOME="$work/cfg" XDG_RUNTIME_DIR="$work/run" QT_QPA_PLATFORM=offscreen
mkdir -m 700 "$work/run"

# 1 100 000 lines of 80 bytes on Ghostscript's standard output.
cat >"$work/loud.ps" <<'PS'
%!PS
/line (Vellumkit console benchmark: a document that prints far more than anyone reads) def
1 1 1100000 { pop line = } for
showpage
PS

# One conversion through the window: the app on a bus of its own, timed from
# the Convert call to its reply.
window_run() { # app -> "seconds peak_kb kept_bytes"
  dbus-run-session --config-file="$top/tests/support/session-bus.conf" -- bash -c '
    app=$1 work=$2
    /usr/bin/time -f %M -o "$work/rss" "$app" >/dev/null 2>&1 &
    gdbus wait --session --timeout 60 org.vellumkit.Vellumkit
    call="gdbus call --session --timeout 3600 --dest org.vellumkit.Vellumkit --object-path /org/vellumkit/Vellumkit --method org.vellumkit.Vellumkit"
    t0=$(date +%s.%N)
    $call.Convert "$work/loud.ps" "$work/window.pdf" >/dev/null
    t1=$(date +%s.%N)
    kept=$($call.ConsoleText | wc -c)
    $call.Quit >/dev/null
    wait
    awk -v a="$t0" -v b="$t1" -v r="$(cat "$work/rss")" -v k="$kept" "BEGIN { print b - a, r, k }"
  ' _ "$1" "$work" 2>/dev/null
}

batch_run() { # app -> "seconds peak_kb printed_bytes"
  local t0 t1
  t0=$(date +%s.%N)
  /usr/bin/time -f %M -o "$work/rss" "$1" --batch "$work/loud.ps" >"$work/batch.out"
  t1=$(date +%s.%N)
  awk -v a="$t0" -v b="$t1" -v r="$(cat "$work/rss")" -v k="$(wc -c <"$work/batch.out")" "BEGIN { print b - a, r, k }"
}

"${apps[0]}" --batch "$work/loud.ps" >/dev/null # the preferences file, once
echo "load average $(cut -d' ' -f1-3 /proc/loadavg) at the start, $(nproc) processors"
printf '%-7s %-6s %9s %10s %14s\n' build route seconds "peak RSS" "console bytes"
for i in $(seq 1 "$runs"); do
  for n in "${!apps[@]}"; do
    name=$([ "$n" = 0 ] && echo this || echo other)
    read -r s kb bytes < <(window_run "${apps[$n]}")
    printf '%-7s %-6s %9.2f %7d MB %14d\n' "$name" window "$s" $((kb / 1024)) "$bytes"
    pdfinfo "$work/window.pdf" >/dev/null
    read -r s kb bytes < <(batch_run "${apps[$n]}")
    printf '%-7s %-6s %9.2f %7d MB %14d\n' "$name" batch "$s" $((kb / 1024)) "$bytes"
  done
done
echo "load average $(cut -d' ' -f1-3 /proc/loadavg) at the end"
