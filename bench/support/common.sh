# Sourced by the benches: the tree, its Release build, a private settings
# and runtime folder, and the generated inputs they share.
#
#   . "$(dirname "$0")/support/common.sh"
#   bench_build TARGET...   builds them in build-bench; sets $build and $app
#   private_dirs DIR        settings and runtime folder (the temporaries) in DIR
#   image_eps MB [SEED]     an image EPS of about MB megabytes, on standard output
#   text_pages_ps           300 pages of text as PostScript, on standard output
bench_top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

bench_build() {
  build="$bench_top/build-bench"
  app="$build/Vellumkit.app/Contents/MacOS/Vellumkit"
  cmake -S "$bench_top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELLUMKIT_TESTS=OFF >/dev/null &&
    cmake --build "$build" --target "$@" >/dev/null
}

private_dirs() {
  mkdir -p "$1/cfg" "$1/run"
  chmod 700 "$1/run"
  export XDG_CONFIG_HOME="$1/cfg" XDG_RUNTIME_DIR="$1/run"
}

image_eps() { python3 "$bench_top/bench/support/image_eps.py" "$@"; }
text_pages_ps() { python3 "$bench_top/tests/support/text_pages_ps.py"; }
