#!/usr/bin/env bash
# PostScript to EPS through the application (in process, bench/ps2eps/)
# against the ps2eps program, on the same files; one hyperfine run each.
# Prints the ratio of the means and checks that both found the same box.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps" bench
build="${VK_BENCH_BUILD:-$top/build-bench}"
command -v ps2eps >/dev/null || { echo "ps2eps is not installed (apt-get install ps2eps)" >&2; exit 1; }
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELLUMKIT_TESTS=OFF >/dev/null
cmake --build "$build" --target vk_bench_ps2eps vk_bundle_resources vk_prefs_template >/dev/null
driver="$build/bench/ps2eps/vk_bench_ps2eps"
contents="$build/Vellumkit.app/Contents"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export XDG_CONFIG_HOME="$work/cfg" XDG_RUNTIME_DIR="$work"

# A page of some substance (strokes and text), and a long one: the same
# drawing repeated, so that the copy of the content counts too.
page() {
  echo '%!PS-Adobe-3.0'
  echo '%%Title: benchmark page'
  echo '%%EndComments'
  echo '/Helvetica findfont 14 scalefont setfont 60 700 moveto (Vellumkit benchmark page) show'
  for i in $(seq 1 "$1"); do
    echo "$((40 + i % 500)) $((60 + (i * 7) % 600)) moveto $((40 + (i * 13) % 500)) $((60 + (i * 3) % 600)) lineto stroke"
  done
  echo 'showpage'
  echo '%%EOF'
}
mkdir -p "$work/ours" "$work/peer"
page 3000 > "$work/ours/figure.ps"
page 100000 > "$work/ours/long.ps"
cp "$work/ours/"*.ps "$work/peer/"

status=0
for name in figure long; do
  "$driver" "$contents" "$work/ours/$name.ps" >/dev/null # the preferences file, once
  hyperfine -N --warmup 3 --runs 15 --export-json "$work/$name.json" \
    -n vellumkit "'$driver' '$contents' '$work/ours/$name.ps'" \
    -n ps2eps "ps2eps -f -q '$work/peer/$name.ps'" >/dev/null
  python3 - "$work/$name.json" "$work/ours/$name.eps" "$work/peer/$name.eps" "$name" <<'PY' || status=1
import json, re, sys
res = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
def box(path):
    m = re.search(rb"^%%BoundingBox: *(-?\d+) (-?\d+) (-?\d+) (-?\d+)", open(path, "rb").read(), re.M)
    return [int(v) for v in m.groups()]
ours, peer = box(sys.argv[2]), box(sys.argv[3])
same = all(abs(a - b) <= 1 for a, b in zip(ours, peer))
v, p = res["vellumkit"], res["ps2eps"]
print(f"{sys.argv[4]}: vellumkit {v['mean']*1000:.0f} ms ± {v['stddev']*1000:.0f}, "
      f"ps2eps {p['mean']*1000:.0f} ms ± {p['stddev']*1000:.0f}, "
      f"ratio {v['mean'] / p['mean']:.2f}; box {ours} vs {peer}: {'equal' if same else 'DIFFERENT'}")
sys.exit(0 if same else 1)
PY
done
exit "$status"
