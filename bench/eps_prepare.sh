#!/usr/bin/env bash
# EPS preparation against cp of the same file: 200 MB EPS files of several
# shapes (generated here, one at a time, not committed) are prepared by the
# Release-built driver and copied by cp, both into the same folder, side by
# side with hyperfine. Then the driver's peak RSS. Targets on every shape:
# time <= 1.5 x cp, peak RSS < 8 MB.
#
#   bench/eps_prepare.sh [size in MB, default 200] [shape...]
#
# Shapes: hex (72-byte hex image lines with path operators, embedded
# documents and page trailers, as drawing programs write them), hex-atend
# (the same with the box deferred to the trailer), short (30-byte path lines),
# short-atend, short-cr (CR line ends), short-crlf, long (200 KB lines, each
# read in 9999-byte pieces).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps" bench
size_mb=${1:-200}
shift || true
shapes=("$@")
[ ${#shapes[@]} -gt 0 ] || shapes=(hex hex-atend short short-atend short-cr short-crlf long)
build="$top/build-bench-eps"
work=$(mktemp -d "${TMPDIR:-/tmp}/vk-bench-eps-XXXXXX")
trap 'rm -rf "$work"' EXIT

cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELLUMKIT_TESTS=OFF >/dev/null
cmake --build "$build" --target eps_prepare >/dev/null
driver="$build/bench/eps_prepare/eps_prepare"

# make_eps SHAPE FILE: the header, a body of about size_mb, the trailer.
make_eps() {
  python3 - "$1" "$2" "$size_mb" <<'PY'
import os, random, sys
shape, path, mb = sys.argv[1], sys.argv[2], int(sys.argv[3])
target = mb * 1000 * 1000
random.seed(1)
kind = shape.split("-")[0]
eol = {"cr": b"\r", "crlf": b"\r\n"}.get(shape.split("-")[-1], b"\n")
atend = shape.endswith("-atend")
if kind == "hex":
    hexline = (os.urandom(36).hex() + "\n").encode()
    block = b"".join([hexline] * 900 + [b"0 0 moveto 100 100 lineto stroke\n"] * 100 +
                     [b"%%BeginDocument: inner.eps\n%%BoundingBox: 0 0 1 1\n%%EndDocument\n",
                      b"%%PageTrailer\n"])
elif kind == "short":
    lines = []
    for _ in range(4000):
        a, b, c, d = (random.randrange(16) for _ in range(4))
        lines.append(b"%d %d moveto %d %d lineto stroke" % (a, b, c, d) + eol)  # 30 bytes on average
    block = b"".join(lines)
else:  # long
    block = os.urandom(100000).hex().encode() + b"\n"
box = b"%%BoundingBox: 12 34 612 792"
head = b"%!PS-Adobe-3.0 EPSF-3.0" + eol + (b"%%BoundingBox: (atend)" if atend else box) + eol
tail = b"%%Trailer" + eol + (box + eol if atend else b"") + b"%%EOF" + eol
with open(path, "wb") as f:
    f.write(head + b"%%EndComments" + eol)
    written = 0
    while written < target:
        f.write(block)
        written += len(block)
    f.write(tail)
PY
}

out="$work/out"
mkdir -p "$out"
printf '| shape | prepare | cp | prepare / cp | peak RSS |\n|---|---|---|---|---|\n' > "$work/table"
for shape in "${shapes[@]}"; do
  eps="$work/$shape.eps"
  make_eps "$shape" "$eps"
  "$driver" "$eps" "$out"  # warms the page cache and checks that it works
  hyperfine --warmup 2 --runs 15 --export-json "$work/$shape.json" \
    -n cp "cp --reflink=never '$eps' '$out/copy.eps'" \
    -n "prepare_eps ($shape)" "'$driver' '$eps' '$out'" >/dev/null
  rss=$(/usr/bin/time -v "$driver" "$eps" "$out" 2>&1 |
    awk -F': ' '/Maximum resident set size/ {printf "%.1f MB", $2 / 1024}')
  python3 - "$work/$shape.json" "$shape" "$rss" "$(stat -c %s "$eps")" <<'PY' | tee -a "$work/table"
import json, sys
res = json.load(open(sys.argv[1]))["results"]
cp, prep = res[0], res[1]
print(f"| {sys.argv[2]} ({int(sys.argv[4]) / 1e6:.0f} MB) | {prep['mean']*1000:.0f} ms "
      f"(σ {prep['stddev']*1000:.0f}) | {cp['mean']*1000:.0f} ms (σ {cp['stddev']*1000:.0f}) "
      f"| {prep['mean'] / cp['mean']:.2f} | {sys.argv[3]} |")
PY
  rm -f "$eps" "$out"/*
done
echo
uptime
cat "$work/table"
