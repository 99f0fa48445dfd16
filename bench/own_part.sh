#!/usr/bin/env bash
# The program's own part of one figure: `Vellumkit --batch fig.eps` with a
# stand-in gs first on the search path (a small C program that writes a
# minimal PDF at once), against gs.script alone on the same figure with the
# same stand-in; and `Vellumkit --version` against /bin/true. All alternating
# run by run. What the batch takes over the script alone is ours: exec and
# linking, start-up (temporary folder, settings), the watcher, the
# preparation, the script's start, the worksheet, the console, the exit.
# With VK_BEFORE set to another build's executable (an earlier version, say),
# that one alternates too. Prints the medians and the differences.
#
#   bench/own_part.sh [RUNS, default 200]
set -euo pipefail
. "$(dirname "$0")/support/common.sh"
top=$bench_top
"$top/scripts/install-deps" bench
runs=${1:-200}
bench_build vellumkit_current vk_bundle_resources vk_prefs_template
script="$build/Vellumkit.app/Contents/Resources/bin/gs.script"
before=${VK_BEFORE-}
work=$(mktemp -d "${TMPDIR:-/tmp}/vk-bench-own-XXXXXX")
trap 'rm -rf "$work"' EXIT
private_dirs "$work"

mkdir "$work/tool" "$work/sheets"
chmod 700 "$work/sheets"
cat >"$work/tool/standin.c" <<'C'
#include <stdio.h>
#include <string.h>
int main(int argc, char** argv) {
    const char* out = NULL;
    for (int i = 1; i < argc; i++)
        if (strncmp(argv[i], "-sOutputFile=", 13) == 0) out = argv[i] + 13;
    FILE* f = out ? fopen(out, "w") : NULL;
    if (!f) return 1;
    fputs("%PDF-1.4\ntrailer << >>\nstartxref\n0\n%%EOF\n", f);
    return fclose(f) != 0;
}
C
cc -O2 -o "$work/tool/gs" "$work/tool/standin.c"
export PATH="$work/tool:$PATH"
cp "$top/examples/figure.eps" "$work/fig.eps"
"$build/Vellumkit.app/Contents/MacOS/Vellumkit" --batch "$work/fig.eps" >/dev/null 2>&1 # the preferences file

# The completion signal of the script alone needs a live pid that ignores SIGUSR1.
(
  trap '' USR1
  exec sleep 3600
) >/dev/null 2>&1 &
sink=$!
trap 'kill $sink 2>/dev/null; rm -rf "$work"' EXIT

cmds=()
[ -z "$before" ] || cmds+=(before "'$before' --batch '$work/fig.eps'")
cmds+=(vellumkit "'$build/Vellumkit.app/Contents/MacOS/Vellumkit' --batch '$work/fig.eps'")
# A new worksheet each run, as the application gives it ($$ is each run's shell).
cmds+=(script "'$script' ps2pdf $sink '$work/sheets/ws.'\$\$ '$work/alone.pdf' '$work/fig.eps' ''")
echo "load average $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) processors at the start"
python3 "$top/bench/support/alternate.py" --runs "$runs" --warmup 5 --json "$work/batch.json" "${cmds[@]}"
vcmds=()
[ -z "$before" ] || vcmds+=(before "'$before' --version")
vcmds+=(vellumkit "'$build/Vellumkit.app/Contents/MacOS/Vellumkit' --version" true /bin/true)
python3 "$top/bench/support/alternate.py" --runs "$runs" --warmup 5 --json "$work/version.json" "${vcmds[@]}"
echo "load average $(cut -d' ' -f1-3 /proc/loadavg) at the end"

python3 - "$work" <<'PY'
import json, sys
work = sys.argv[1]
b = {k: v["median"] * 1000 for k, v in json.load(open(f"{work}/batch.json")).items()}
v = {k: v["median"] * 1000 for k, v in json.load(open(f"{work}/version.json")).items()}
for name in ("before", "vellumkit"):
    if name in b:
        print(f"{name:>10}: --batch - gs.script alone = {b[name] - b['script']:.2f} ms; "
              f"--version - /bin/true = {v[name] - v['true']:.2f} ms (medians)")
PY
