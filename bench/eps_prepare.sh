#!/usr/bin/env bash
# EPS preparation against cp of the same file: a 200 MB EPS (generated here,
# not committed) is prepared by the Release-built driver and copied by cp,
# both into the same folder, side by side with hyperfine. Then the driver's
# peak RSS. Targets: time <= 1.5 x cp, peak RSS < 32 MB.
#
#   bench/eps_prepare.sh [size in MB, default 200]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps" bench
size_mb=${1:-200}
build="$top/build-bench-eps"
work=$(mktemp -d "${TMPDIR:-/tmp}/vk-bench-eps-XXXXXX")
trap 'rm -rf "$work"' EXIT

cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELLUMKIT_TESTS=OFF >/dev/null
cmake --build "$build" --target eps_prepare >/dev/null
driver="$build/bench/eps_prepare/eps_prepare"

# A figure as drawing programs write them: a DSC header, then hex image data
# in 72-byte lines and some path operators, with a few DSC comments and an
# embedded document on the way. Two files: the box in the header (the usual
# case, one pass) and the box deferred to the trailer (two passes: the whole
# file is scanned before it is copied).
body="$work/body.ps"
python3 - "$body" "$size_mb" <<'PY'
import os, sys
path, mb = sys.argv[1], int(sys.argv[2])
target = mb * 1000 * 1000
hexline = (os.urandom(36).hex() + "\n").encode()
block = b"".join([hexline] * 900 + [b"0 0 moveto 100 100 lineto stroke\n"] * 100 +
                 [b"%%BeginDocument: inner.eps\n%%BoundingBox: 0 0 1 1\n%%EndDocument\n",
                  b"%%PageTrailer\n"])
with open(path, "wb") as f:
    written = 0
    while written < target:
        f.write(block)
        written += len(block)
PY
head_eps="$work/header-box.eps"
atend_eps="$work/atend-box.eps"
{ printf '%%!PS-Adobe-3.0 EPSF-3.0\n%%%%BoundingBox: 12 34 612 792\n%%%%EndComments\n'; cat "$body"
  printf '%%%%Trailer\n%%%%EOF\n'; } > "$head_eps"
{ printf '%%!PS-Adobe-3.0 EPSF-3.0\n%%%%BoundingBox: (atend)\n%%%%EndComments\n'; cat "$body"
  printf '%%%%Trailer\n%%%%BoundingBox: 12 34 612 792\n%%%%EOF\n'; } > "$atend_eps"
rm -f "$body"
ls -l "$head_eps" | awk '{printf "input: %.1f MB\n", $5 / 1e6}'

out="$work/out"
mkdir -p "$out"
for eps in "$head_eps" "$atend_eps"; do
  "$driver" "$eps" "$out"  # warms the page cache and checks that it works
  name=$(basename "$eps" .eps)
  hyperfine --warmup 2 --runs 10 --export-json "$work/$name.json" \
    -n cp "cp --reflink=never '$eps' '$out/copy.eps'" \
    -n "prepare_eps ($name)" "'$driver' '$eps' '$out'"
  python3 - "$work/$name.json" <<'PY'
import json, sys
res = json.load(open(sys.argv[1]))["results"]
cp, prep = res[0], res[1]
print(f"{prep['command']} / cp = {prep['mean'] / cp['mean']:.2f} "
      f"(prepare {prep['mean']*1000:.0f} ms, cp {cp['mean']*1000:.0f} ms)")
PY
  /usr/bin/time -v "$driver" "$eps" "$out" 2>&1 |
    awk -F': ' -v n="$name" '/Maximum resident set size/ {printf "peak RSS (%s): %.1f MB\n", n, $2 / 1024}'
done
