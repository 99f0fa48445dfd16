#!/usr/bin/env bash
# Load runs that look for lost data rather than speed. Each prints its figures
# and a verdict; the last line sums them up.
#
#   1. two --batch processes converting at once: both PDFs as made alone
#   2. concurrent bus calls during a run: every one answered Busy, none run
#   3. bus calls one after another: descriptors, processes, temporaries and
#      memory of the application stay flat
#   4. a large EPS end to end through --batch
#   5. quirepix on a many-page PDF: every page written and well formed
#   6. a full disk (a 16 KB tmpfs as root, else a file-size limit) and a
#      read-only older PDF under --batch: the older file stays, the run fails
#
#   bench/reliability.sh            (the sizes below)
#   ROUNDS=3 CONCURRENT=200 CALLS=300 EPS_MB=200 PAGES=500 bench/reliability.sh
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
rounds=${ROUNDS:-3} concurrent=${CONCURRENT:-200} calls=${CALLS:-300}
eps_mb=${EPS_MB:-200} pages=${PAGES:-500}

build="$top/build-bench"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELLUMKIT_TESTS=OFF >/dev/null || exit 1
cmake --build "$build" --target vellumkit_current vk_bundle_resources vk_prefs_template quirepix \
  >/dev/null || exit 1
app="$build/Vellumkit.app/Contents/MacOS/Vellumkit"
quirepix="$build/Vellumkit.app/Contents/Resources/bin/quirepix"
pict_check="$top/tests/tools/quirepix/pict_check.py"

work=$(mktemp -d "${TMPDIR:-/tmp}/vk-reliability-XXXXXX")
app_pid="" bus_pid=""
cleanup() {
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null
  [ -n "$bus_pid" ] && kill "$bus_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
# A private home: settings, runtime folder (the temporaries) and bus.
mkdir -p "$work/home" "$work/cfg" "$work/run"
chmod 700 "$work/run"
export HOME="$work/home" XDG_CONFIG_HOME="$work/cfg" XDG_RUNTIME_DIR="$work/run"
export QT_QPA_PLATFORM=offscreen

failed=()
verdict() { # name, ok (0/1), figures
  if [ "$2" = 1 ]; then echo "  verdict: $1 ok"; else echo "  verdict: $1 LOST OR WRONG"; failed+=("$1"); fi
}
load() { cut -d' ' -f1 /proc/loadavg; }

# An EPS of about MB megabytes: one grey image as inline hex lines, a box of
# its own for each seed, so that outputs mixed up show.
make_eps() { # MB seed file
  python3 - "$1" "$2" >"$3" <<'PY'
import math, random, sys
mb, seed = float(sys.argv[1]), int(sys.argv[2])
side = max(16, int(math.sqrt(mb * 1e6 / (2 * 73 / 72))))
bw, bh = 100 + seed * 37, 80 + seed * 23
out = sys.stdout.buffer
out.write(b"%%!PS-Adobe-3.0 EPSF-3.0\n%%%%BoundingBox: 0 0 %d %d\n%%%%EndComments\n" % (bw, bh))
out.write(b"/picstr %d string def\n%d %d scale\n%d %d 8 [%d 0 0 -%d 0 %d]\n"
          b"{currentfile picstr readhexstring pop} image\n" % (side, bw, bh, side, side, side, side, side))
random.seed(seed)
row = bytes(random.randrange(1, 200) for _ in range(side)).hex() * 2
for y in range(side):
    k = 2 * ((y * 7) % side)
    r = row[k:k + 2 * side]
    out.write(("\n".join(r[i:i + 72] for i in range(0, len(r), 72)) + "\n").encode())
out.write(b"showpage\n%%EOF\n")
PY
}
# The page rendered small, as a checksum; and the share of it left white (the
# image never draws white, so white is image data that did not arrive).
render_sum() { gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=pgmraw -r20 -o - "$1" 2>/dev/null | md5sum | cut -c1-12; }
white_share() {
  gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=pgmraw -r20 -o - "$1" 2>/dev/null | python3 -c '
import sys
d = sys.stdin.buffer.read()
if not d: print("1.000"); sys.exit()
parts = d.split(maxsplit=4)
px = parts[4] if len(parts) == 5 else b""
print("%.3f" % (px.count(255) / max(1, len(px))))'
}
page_size() { pdfinfo "$1" 2>/dev/null | awk '/^Page size:/ {print $3 "x" $5}'; }
temporaries() { find "$XDG_RUNTIME_DIR" -type f 2>/dev/null | wc -l; }
peak_rss_mb() { awk -F: '/Maximum resident/ {printf "%.1f", $2 / 1024}' "$1"; }

echo "reliability: $(nproc) cores, load $(load) at the start, $(date -u +%F)"

# --- 1. two processes at once --------------------------------------------------
echo "1. two --batch processes converting at once ($rounds rounds, 60 MB EPS each)"
mkdir -p "$work/two"
make_eps 60 1 "$work/two/a.eps"
make_eps 60 2 "$work/two/b.eps"
"$app" --batch "$work/two/a.eps" >/dev/null 2>&1
"$app" --batch "$work/two/b.eps" >/dev/null 2>&1
ref_a=$(render_sum "$work/two/a.pdf") ref_b=$(render_sum "$work/two/b.pdf")
good=0 told_wrong=0
for r in $(seq "$rounds"); do
  rm -f "$work/two/a.pdf" "$work/two/b.pdf"
  "$app" --batch "$work/two/a.eps" >"$work/two/a.log" 2>&1 &
  pa=$!
  sleep 0.15
  "$app" --batch "$work/two/b.eps" >"$work/two/b.log" 2>&1 &
  pb=$!
  wait "$pa"; sa=$?
  wait "$pb"; sb=$?
  ok=1
  for x in a b; do
    s=$([ "$x" = a ] && echo "$sa" || echo "$sb")
    ref=$([ "$x" = a ] && echo "$ref_a" || echo "$ref_b")
    got=$(render_sum "$work/two/$x.pdf" 2>/dev/null)
    if [ "$got" != "$ref" ]; then
      ok=0
      [ "$s" = 0 ] && told_wrong=$((told_wrong + 1))
    fi
    echo "   round $r $x.eps: status $s, render ${got:-none} (alone: $ref), white $(white_share "$work/two/$x.pdf")"
  done
  good=$((good + ok))
done
echo "  both right in $good of $rounds rounds; wrong output reported as success: $told_wrong"
verdict "two processes" "$([ "$good" = "$rounds" ] && echo 1 || echo 0)"

# --- the window application on a private bus -------------------------------------
read -r bus_addr bus_pid < <(dbus-daemon --session --fork --print-address=1 --print-pid=1 2>/dev/null | tr '\n' ' ')
export DBUS_SESSION_BUS_ADDRESS="$bus_addr"
mkdir -p "$work/bus"
"$app" >"$work/bus/app.log" 2>&1 &
app_pid=$!
call() {
  gdbus call --session --timeout 600 --dest org.vellumkit.Vellumkit \
    --object-path /org/vellumkit/Vellumkit --method "$@"
}
for _ in $(seq 200); do call org.vellumkit.Vellumkit.ConsoleText >/dev/null 2>&1 && break; sleep 0.05; done
console_count() { call org.vellumkit.Vellumkit.ConsoleText 2>/dev/null | grep -o "$1" | wc -l; }

# --- 2. concurrent calls during a run --------------------------------------------
echo "2. $concurrent concurrent Convert calls while a 10-second run is under way"
cat >"$work/bus/slow.ps" <<'PS'
%!PS
/t0 realtime def
{ realtime t0 sub 10000 gt { exit } if } loop
/Helvetica findfont 24 scalefont setfont 72 700 moveto (the slow page) show showpage
PS
printf '%%!PS\n/Helvetica findfont 24 scalefont setfont 72 700 moveto (quick) show showpage\n' >"$work/bus/quick.ps"
# Convert prints no start line; every run ends with its elapsed time.
before=$(console_count "Elapsed time")
call org.vellumkit.Vellumkit.Convert "$work/bus/slow.ps" "$work/bus/slow.pdf" >"$work/bus/slow.reply" 2>&1 &
slow=$!
sleep 0.5
t0=$(date +%s.%N)
pids=()
for i in $(seq "$concurrent"); do
  call org.vellumkit.Vellumkit.Convert "$work/bus/quick.ps" "$work/bus/c$i.pdf" >"$work/bus/r$i.reply" 2>&1 &
  pids+=($!)
done
wait "${pids[@]}"
t1=$(date +%s.%N)
still_running=0
kill -0 "$slow" 2>/dev/null && still_running=1
wait "$slow"
busy=$(grep -l "Error.Busy" "$work"/bus/r*.reply | wc -l)
ran=$(find "$work/bus" -name 'c*.pdf' | wc -l)
runs=$(($(console_count "Elapsed time") - before))
slow_ok=0
pdftotext "$work/bus/slow.pdf" - 2>/dev/null | grep -q "the slow page" && slow_ok=1
printf '  answered Busy: %d of %d in %.1f s; the run still going after the last answer: %s\n' \
  "$busy" "$concurrent" "$(echo "$t1 - $t0" | bc)" "$([ $still_running = 1 ] && echo yes || echo no)"
echo "  outputs of the refused calls: $ran; runs started: $runs (one expected); the run's own PDF right: $slow_ok"
verdict "concurrent calls" "$([ "$busy" = "$concurrent" ] && [ "$ran" = 0 ] && [ "$runs" = 1 ] &&
  [ "$slow_ok" = 1 ] && [ "$still_running" = 1 ] && echo 1 || echo 0)"

# --- 3. calls one after another ------------------------------------------------------
echo "3. $calls Convert calls in a row"
sample() { # label
  local fds kids threads rss tmps
  fds=$(ls "/proc/$app_pid/fd" | wc -l)
  kids=$(ps --ppid "$app_pid" -o pid= | wc -l)
  threads=$(ls "/proc/$app_pid/task" | wc -l)
  rss=$(awk '/^VmRSS/ {printf "%.1f", $2 / 1024}' "/proc/$app_pid/status")
  tmps=$(temporaries)
  stray=$(find "$work/bus/seq" -type f ! -name '*.pdf' ! -name '*.ps' | wc -l)
  printf '   %-10s descriptors %3d  children %d  threads %2d  temporaries %d  strays %d  RSS %6.1f MB\n' \
    "$1" "$fds" "$kids" "$threads" "$tmps" "$stray" "$rss"
  echo "$fds $kids $threads $tmps $stray $rss" >>"$work/bus/samples"
}
mkdir -p "$work/bus/seq"
cp "$work/bus/quick.ps" "$work/bus/seq/in.ps"
: >"$work/bus/samples"
failures=0
t0=$(date +%s.%N)
for i in $(seq 0 "$calls"); do
  if [ "$i" -gt 0 ]; then
    call org.vellumkit.Vellumkit.Convert "$work/bus/seq/in.ps" "$work/bus/seq/out$((i % 10)).pdf" \
      >/dev/null 2>&1 || failures=$((failures + 1))
  fi
  # Figures every hundred calls (and after the first ten, while caches warm).
  if [ "$i" = 10 ] || [ $((i % 100)) = 0 ] && [ "$i" -gt 0 ] || [ "$i" = "$calls" ]; then
    sample "after $i"
  fi
done
t1=$(date +%s.%N)
printf '  %d calls in %.1f s, %d failed\n' "$calls" "$(echo "$t1 - $t0" | bc)" "$failures"
# Flat: from the figures after the warm-up (the first hundred calls, or ten
# in a short run) to the last, no descriptor, thread or temporary more, no
# child left, no stray file, and RSS within 8 MB (the console's text grows).
warm=$([ "$calls" -ge 200 ] && echo 2 || echo 1)
flat=$(awk -v warm="$warm" 'NR == warm {f = $1; k = $2; t = $3; p = $4; s = $5; r = $6}
  END {ok = ($1 == f && $2 == 0 && $3 == t && $4 == p && $5 == 0 && $6 - r < 8); print ok ? 1 : 0;
       printf "  growth after the warm-up: descriptors %+d, temporaries %+d, RSS %+.1f MB\n", $1 - f, $4 - p, $6 - r > "/dev/stderr"}' \
  "$work/bus/samples")
verdict "calls in a row" "$([ "$flat" = 1 ] && [ "$failures" = 0 ] && echo 1 || echo 0)"
kill "$app_pid" 2>/dev/null
wait "$app_pid" 2>/dev/null
app_pid=""

# --- 4. a large EPS end to end -------------------------------------------------------
echo "4. a $eps_mb MB EPS through --batch"
mkdir -p "$work/big"
make_eps "$eps_mb" 3 "$work/big/fig.eps"
size=$(stat -c %s "$work/big/fig.eps")
t0=$(date +%s.%N)
/usr/bin/time -v "$app" --batch "$work/big/fig.eps" >"$work/big/out.log" 2>"$work/big/time.log"
status=$?
t1=$(date +%s.%N)
box=$(page_size "$work/big/fig.pdf")
white=$(white_share "$work/big/fig.pdf")
left=$(temporaries)
printf '  input %.0f MB: status %d in %.1f s, peak RSS of the largest process %s MB, load %s\n' \
  "$(echo "$size / 1000000" | bc -l)" "$status" "$(echo "$t1 - $t0" | bc)" "$(peak_rss_mb "$work/big/time.log")" "$(load)"
echo "  page $box (box 211x149), white share $white, temporaries left $left"
# A share of white over 1 % is image data that did not arrive.
whole=$(python3 -c "print(1 if float('${white:-1}') < 0.01 else 0)")
verdict "large EPS" "$([ "$status" = 0 ] && [ "$box" = 211x149 ] && [ "$whole" = 1 ] && [ "$left" = 0 ] &&
  grep -q "Processing complete." "$work/big/out.log" && echo 1 || echo 0)"
rm -f "$work/big/fig.eps"

# --- 5. quirepix on many pages --------------------------------------------------------
echo "5. quirepix on $pages pages (US Letter, 144 dpi)"
mkdir -p "$work/q"
python3 - "$pages" >"$work/q/doc.ps" <<'PY'
import sys
n = int(sys.argv[1])
print("%!PS\n<< /PageSize [612 792] >> setpagedevice\n/Helvetica findfont 18 scalefont setfont")
for p in range(1, n + 1):
    print(f"{0.3 + (p % 7) / 10:.2f} setgray 72 {100 + p % 500} 300 200 rectfill 0 setgray")
    print(f"72 720 moveto (Page {p} of {n}) show")
    for k in range(20):
        print(f"72 {680 - k * 24} moveto (line {k} of page {p}: the quick brown fox) show")
    print("showpage")
PY
gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=pdfwrite -o "$work/q/doc.pdf" "$work/q/doc.ps"
t0=$(date +%s.%N)
/usr/bin/time -v "$quirepix" "$work/q/doc.pdf" >"$work/q.log" 2>"$work/q-time.log"
status=$?
t1=$(date +%s.%N)
written=$(find "$work/q" -name 'doc-*.pict' ! -name '._*' | wc -l)
strays=$(find "$work/q" -type f ! -name 'doc*' ! -name '._doc*' | wc -l)
bad=$(python3 - "$work/q" "$pages" <<'PY'
import os, struct, sys
folder, n = sys.argv[1], int(sys.argv[2])
bad = 0
for p in range(1, n + 1):
    try:
        with open(os.path.join(folder, f"doc-{p}.pict"), "rb") as f:
            head = f.read(512 + 10)
        top, left, bottom, right = struct.unpack(">hhhh", head[514:522])
        if head[:512] != bytes(512) or (bottom - top, right - left) != (1584, 1224):
            bad += 1
    except (OSError, struct.error):
        bad += 1
print(bad)
PY
)
deep=0
for p in 1 $(((pages + 1) / 2)) "$pages"; do
  python3 "$pict_check" "$work/q/doc-$p.pict" --width 1224 --height 1584 --dpi 144 >/dev/null 2>&1 ||
    deep=$((deep + 1))
done
printf '  status %d in %.2f s, peak RSS %s MB, load %s\n' "$status" "$(echo "$t1 - $t0" | bc)" \
  "$(peak_rss_mb "$work/q-time.log")" "$(load)"
echo "  pictures $written of $pages, wrong header or frame $bad, opcode walk failed $deep of 3, stray files $strays"
verdict "quirepix pages" "$([ "$status" = 0 ] && [ "$written" = "$pages" ] && [ "$bad" = 0 ] && [ "$deep" = 0 ] &&
  [ "$strays" = 0 ] && echo 1 || echo 0)"

# --- 6. full disks and guarded outputs ---------------------------------------------------
echo "6. a full disk, a read-only older PDF: --batch beside the peer (gs's ps2pdf)"
mkdir -p "$work/full"
python3 - >"$work/full/long.ps" <<'PY'
print("%!PS")
for p in range(300):
    print("/Helvetica findfont 10 scalefont setfont")
    for i in range(12):
        print("30 %d moveto (Page %d line %d, words to fill a page of text) show" % (800 - i * 12, p, i))
    print("showpage")
PY
# A real 16 KB file system as root, else a limit on the size of a file.
disk="$work/full/disk" how="file-size limit of 16 KB"
mkdir -p "$disk"
if [ "$(id -u)" = 0 ] && mount -t tmpfs -o size=16k tmpfs "$disk" 2>/dev/null; then
  how="16 KB tmpfs"
  trap 'umount "$disk" 2>/dev/null; cleanup' EXIT
fi
limited() { # command...
  if [ "$how" = "16 KB tmpfs" ]; then "$@"; else (trap '' XFSZ; ulimit -f 16; "$@"); fi
}
full_ok=1
for who in ours peer; do
  ln -sf "$work/full/long.ps" "$disk/long.ps" # the input takes no room there
  printf 'older PDF\n' >"$disk/long.pdf"
  if [ "$who" = ours ]; then
    limited "$app" --batch "$disk/long.ps" >"$work/full/$who.log" 2>&1
  else
    (cd "$disk" && limited ps2pdf long.ps long.pdf >"$work/full/$who.log" 2>&1)
  fi
  s=$?
  kept=$(printf 'older PDF\n' | cmp -s - "$disk/long.pdf" && echo yes || echo no)
  said=$(grep -c "Processing complete" "$work/full/$who.log")
  left=$(find "$disk" -name '.vk-tmp-*' | wc -l)
  echo "   $who ($how): status $s, older PDF kept: $kept, size now $(stat -c %s "$disk/long.pdf" 2>/dev/null || echo 0) bytes, \"Processing complete\" $said, temporaries $left"
  [ "$who" = ours ] && { [ "$s" = 1 ] && [ "$kept" = yes ] && [ "$said" = 0 ] && [ "$left" = 0 ] || full_ok=0; }
  rm -f "$disk/long.pdf" "$disk/long.ps"
done
umount "$disk" 2>/dev/null
printf '%%!PS\nshowpage\n' >"$work/full/ro.ps"
printf 'read-only PDF\n' >"$work/full/ro.pdf"
chmod 0444 "$work/full/ro.pdf"
"$app" --batch "$work/full/ro.ps" >"$work/full/ro.log" 2>&1
s=$?
ro_kept=$([ "$(cat "$work/full/ro.pdf")" = 'read-only PDF' ] && [ "$(stat -c %a "$work/full/ro.pdf")" = 444 ] && echo yes || echo no)
echo "   ours, read-only older PDF: status $s, kept with its mode: $ro_kept ($(grep -c 'is read-only' "$work/full/ro.log") line)"
verdict "full disk and read-only" "$([ "$full_ok" = 1 ] && [ "$s" = 1 ] && [ "$ro_kept" = yes ] && echo 1 || echo 0)"

echo
if [ "${#failed[@]}" = 0 ]; then
  echo "nothing lost: every run above kept every output whole"
else
  echo "something lost or wrong in: ${failed[*]}"
  exit 1
fi
