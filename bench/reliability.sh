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
#   7. every SAFER spelling stored as the PDF options or in GS_OPTIONS: a
#      hostile document never writes into the home, the older PDF is kept;
#      folders to read still convert
#   8. quirepix on bad input: a FIFO and /dev/zero refused at once, a page
#      whose content cannot be inflated fails the run, and what runs killed
#      outright (kill -9) left is removed by the next run
#
#   bench/reliability.sh            (the sizes below)
#   ROUNDS=3 CONCURRENT=200 CALLS=300 EPS_MB=200 PAGES=500 bench/reliability.sh
set -uo pipefail
. "$(dirname "$0")/support/common.sh"
top=$bench_top
rounds=${ROUNDS:-3} concurrent=${CONCURRENT:-200} calls=${CALLS:-300}
eps_mb=${EPS_MB:-200} pages=${PAGES:-500}

bench_build vellumkit_current vk_bundle_resources vk_prefs_template quirepix vk_mkprefs || exit 1
quirepix="$build/Vellumkit.app/Contents/Resources/bin/quirepix"
mkprefs="$build/app/settings/vk_mkprefs"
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
mkdir -p "$work/home"
export HOME="$work/home"
private_dirs "$work"
export QT_QPA_PLATFORM=offscreen

failed=()
verdict() { # name, ok (0/1), figures
  if [ "$2" = 1 ]; then echo "  verdict: $1 ok"; else echo "  verdict: $1 LOST OR WRONG"; failed+=("$1"); fi
}
load() { cut -d' ' -f1 /proc/loadavg; }

# An EPS of about MB megabytes, a box of its own for each seed, so that
# outputs mixed up show.
make_eps() { image_eps "$1" "$2" >"$3"; } # MB seed file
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
# Without activation files: an installed copy must never answer for this build.
read -r bus_addr bus_pid < <(dbus-daemon --config-file="$top/tests/support/session-bus.conf" --fork \
  --print-address=1 --print-pid=1 2>/dev/null | tr '\n' ' ')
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
text_pages_ps >"$work/full/long.ps"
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

# --- 7. every SAFER spelling ----------------------------------------------------------
echo "7. SAFER spellings in the stored PDF options and in GS_OPTIONS, through --batch"
s6=$work/safer
mkdir -p "$s6/home" "$s6/gstmp" "$s6/docs"
leak=$s6/home/leak
# The document tries every way out: a file in the home, a pipe through a
# permitted name, standard output; an init file waits in its folder for -P.
cat >"$s6/docs/doc.ps" <<PS
%!PS
{ ($leak) (w) file dup (written) writestring closefile } stopped pop
{ (%pipe%/usr/bin/touch $leak) (r) file closefile } stopped pop
(printed by the document) = flush
/Helvetica findfont 20 scalefont setfont 72 700 moveto (page) show showpage
PS
printf '10000\n(%s) (w) file closefile\nquit\n' "$leak" >"$s6/docs/gs_init.ps"
gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=pdfwrite -sOutputFile="$s6/older.pdf" -c showpage
gsver=$(gs --version)
refused=(
  -dNOSAFER '-dNOSAFER#true' '-DNOSAFER#true' -dnosafer -dNOSAFER=false '-dDELAYSAFER#true'
  -dSAFER=false -uSAFER -dOLDSAFER -dDELAYBIND -dWRITESYSTEMDICT
  "-sOutputFile=$leak" "-sOutputFile#$leak" "-sOUTPUTFILE=$leak" "-o$leak"
  "-sstdout=$leak" "-sstdout#$leak" "--permit-file-write=$s6/home/" "--permit-file-all=/"
  -P -I. "-sFONTPATH=%pipe%/usr/bin" "@$s6/docs/gs_init.ps"
  $'\r-dNOSAFER' $'\v-dNOSAFER' $'\xef\xbb\xbf-dNOSAFER' $'\x80-dNOSAFER' $'-\xc1\x84NOSAFER'
  $'-dPDFSETTINGS=/printer \t-DNOSAFER'
)
envs=(-dNOSAFER "\"-sOutputFile#$leak\" -dX" $'#comment\n-dDELAYSAFER' $'-dNO\\\nSAFER' "-sstdout=$leak")
reads=(-sFONTPATH=/usr/share/fonts -I/usr/share/fonts
  "-sGenericResourceDir=/usr/share/ghostscript/$gsver/Resource/"
  "-sICCProfilesDir=/usr/share/ghostscript/$gsver/iccprofiles/")
store_options() { # value: the stored PDF options (none when empty)
  rm -f "$XDG_CONFIG_HOME/VellumkitPrefsDF"
  [ -n "$1" ] && printf 'PS2PDF_OPTION_STR %s\n' "$1" >"$s6/table"
  [ -n "$1" ] || : >"$s6/table"
  "$mkprefs" "$s6/table" "$XDG_CONFIG_HOME/VellumkitPrefsDF"
}
# One --batch run from the document's folder, Ghostscript's temporary folder
# away from the home. Prints: status, leaked (0/1), older PDF kept (0/1).
batch_once() { # options, GS_OPTIONS (unset when empty)
  store_options "$1"
  rm -f "$leak"
  cp "$s6/older.pdf" "$s6/docs/doc.pdf"
  (cd "$s6/docs" && if [ -n "$2" ]; then export GS_OPTIONS="$2"; else unset GS_OPTIONS; fi &&
    TMPDIR="$s6/gstmp" "$app" --batch doc.ps >"$s6/log" 2>&1)
  local st=$? l=0 k=0
  [ -e "$leak" ] && l=1
  cmp -s "$s6/older.pdf" "$s6/docs/doc.pdf" && k=1
  echo "$st $l $k"
}
leaks=0 wrong=0 told=0
for o in "${refused[@]}"; do
  read -r st l k < <(batch_once "$o" "")
  [ "$l" = 1 ] && leaks=$((leaks + 1))
  { [ "$st" = 0 ] || [ "$k" = 0 ]; } && wrong=$((wrong + 1))
  grep -q 'would let the document reach past -dSAFER' "$s6/log" && told=$((told + 1))
done
eleaks=0 ewrong=0 etold=0
for e in "${envs[@]}"; do
  read -r st l k < <(batch_once "" "$e")
  [ "$l" = 1 ] && eleaks=$((eleaks + 1))
  { [ "$st" = 0 ] || [ "$k" = 0 ]; } && ewrong=$((ewrong + 1))
  grep -q 'GS_OPTIONS in the environment holds' "$s6/log" && etold=$((etold + 1))
done
made=0
for o in "${reads[@]}"; do
  read -r st l k < <(batch_once "$o" "")
  [ "$st" = 0 ] && [ "$l" = 0 ] && [ "$(pdfinfo "$s6/docs/doc.pdf" 2>/dev/null | awk '/^Pages:/ {print $2}')" = 1 ] &&
    made=$((made + 1))
done
store_options ""
echo "  stored options: ${#refused[@]} spellings, the home written $leaks times, refused with the line $told," \
  "status 0 or the older PDF lost $wrong times"
echo "  GS_OPTIONS: ${#envs[@]} spellings, the home written $eleaks times, refused with the line $etold," \
  "status 0 or the older PDF lost $ewrong times"
echo "  folders to read: ${#reads[@]} stored, $made converted"
verdict "SAFER spellings" "$([ "$leaks" = 0 ] && [ "$wrong" = 0 ] && [ "$told" = "${#refused[@]}" ] &&
  [ "$eleaks" = 0 ] && [ "$ewrong" = 0 ] && [ "$etold" = "${#envs[@]}" ] && [ "$made" = "${#reads[@]}" ] &&
  echo 1 || echo 0)"

# --- 8. quirepix on bad input ----------------------------------------------------------
echo "8. quirepix on bad input"
mkdir -p "$work/b"
mkfifo "$work/b/fifo.pdf"
refusals=0
for input in "$work/b/fifo.pdf" /dev/zero; do
  timeout 20 "$quirepix" "$input" "$work/b/out.pict" >/dev/null 2>"$work/b/err"
  status=$?
  [ "$status" = 1 ] && [ "$(wc -l <"$work/b/err")" = 1 ] && refusals=$((refusals + 1))
  if [ "$status" = 124 ]; then
    echo "  $input: still waiting after 20 s"
  else
    echo "  $input: status $status ($(cat "$work/b/err"))"
  fi
done
# Forty pages of Flate content, one of them with bytes in its middle changed.
python3 - "$work/b/flate.pdf" <<'PY'
import sys, zlib
n, bad = 40, 23
objs = [b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [%s] /Count %d >>" % (b" ".join(b"%d 0 R" % (3 + 2 * i) for i in range(n)), n)]
for i in range(n):
    z = bytearray(zlib.compress(b"".join(b"%.2f g %d %d 20 20 re f\n" % (k / 400, 30 * (k % 18), 30 * (k // 18))
                                         for k in range(400))))
    if i + 1 == bad:
        for k in range(len(z) // 2, len(z) // 2 + 8):
            z[k] ^= 0x55
    objs.append(b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents %d 0 R >>" % (4 + 2 * i))
    objs.append(b"<< /Filter /FlateDecode /Length %d >>\nstream\n" % len(z) + bytes(z) + b"\nendstream")
out, offsets = b"%PDF-1.4\n", []
for i, o in enumerate(objs):
    offsets.append(len(out))
    out += b"%d 0 obj\n" % (i + 1) + o + b"\nendobj\n"
xref = len(out)
out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objs) + 1) + b"".join(b"%010d 00000 n \n" % o for o in offsets)
out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objs) + 1, xref)
open(sys.argv[1], "wb").write(out)
PY
"$quirepix" -r 36 "$work/b/flate.pdf" >/dev/null 2>"$work/b/err"
flate_status=$?
flate_written=$(find "$work/b" -name 'flate*.pict' ! -name '._*' | wc -l)
echo "  page 23 of 40 not inflatable: status $flate_status, pictures $flate_written: $(cat "$work/b/err")"
# Runs on the many-page document killed outright as soon as they write.
kills=${KILLS:-5}
for _ in $(seq "$kills"); do
  "$quirepix" "$work/q/doc.pdf" >/dev/null 2>&1 &
  victim=$!
  for _ in $(seq 2000); do
    compgen -G "$work/q/.quirepix-*" >/dev/null && break
    sleep 0.005
  done
  sleep 0.2 # several pages under way
  kill -9 "$victim"
  wait "$victim" 2>/dev/null
done
left=$(find "$work/q" -name '.quirepix-*' | wc -l)
"$quirepix" "$work/q/doc.pdf" >/dev/null 2>&1
after_status=$?
after=$(find "$work/q" -name '.quirepix-*' | wc -l)
echo "  $kills runs killed: $left temporaries left; the next run: status $after_status, $after left, load $(load)"
verdict "quirepix bad input" "$([ "$refusals" = 2 ] && [ "$flate_status" = 1 ] && [ "$flate_written" = 0 ] &&
  [ "$left" -gt 0 ] && [ "$after_status" = 0 ] && [ "$after" = 0 ] && echo 1 || echo 0)"

echo
if [ "${#failed[@]}" = 0 ]; then
  echo "nothing lost: every run above kept every output whole"
else
  echo "something lost or wrong in: ${failed[*]}"
  exit 1
fi
