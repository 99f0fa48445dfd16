#!/usr/bin/env bash
# Runs the bundle's gs.script against the real tools, one case per call:
#
#   gs_script_test.sh BUNDLE CASE
#
# CASE is a subcommand (every file name of the table below, then a failing
# run) or one of the named cases at the end. Outputs are checked with tools
# that did not write them. Exit 0 passed, 1 failed, 77 skipped.
set -uo pipefail

bundle=$1
case_name=$2
here=$(cd "$(dirname "$0")" && pwd)
fixtures=$here/fixtures
bin=$bundle/Contents/Resources/bin
script=$bin/gs.script

work=$(mktemp -d "${TMPDIR:-/tmp}/gs-script-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/run" "$work/config" "$work/private" "$work/stubs" "$work/files"
chmod 700 "$work/run" "$work/private"
export HOME=$work/home XDG_RUNTIME_DIR=$work/run XDG_CONFIG_HOME=$work/config
W=$work/private/worksheet

# Stand-ins for the two tools that may be missing here: Apple's pstopdf, and
# quirepix when the bundle does not carry it yet. Both record their arguments.
cat >"$work/stubs/pstopdf" <<'EOF'
#!/bin/sh
printf '%s\n' "$@" >"$STUB_LOG"
[ "$2" = -o ] || { echo "usage: pstopdf in -o out" >&2; exit 2; }
exec gs -q -dSAFER -dNOPAUSE -dBATCH -sDEVICE=pdfwrite -sOutputFile="$3" "$1"
EOF
cat >"$work/stubs/quirepix" <<'EOF'
#!/bin/sh
printf '%s\n' "$@" >"$STUB_LOG"
head -c 5 "$3" | grep -q '%PDF-' || { echo "Unable to open \"$3\"."; exit 1; }
EOF
cp "$work/stubs/quirepix" "$work/stubs/quirepix102"
chmod +x "$work/stubs"/*
export STUB_LOG=$work/stub.log
export PATH="$bin:$work/stubs:/usr/local/bin:/usr/bin:/bin"

cd "$work/files" || exit 1
gs -q -dSAFER -dNOPAUSE -dBATCH -sDEVICE=pdfwrite -sOutputFile="$work/page.pdf" "$fixtures/page.ps"
gs -q -dSAFER -dNOPAUSE -dBATCH -sDEVICE=pdfwrite -sOutputFile="$work/twopages.pdf" "$fixtures/twopages.ps"

# Inputs large enough to fill a small disk: a 300-page text document as
# PostScript, PDF and EPS.
big_inputs() {
    python3 "$here/../support/text_pages_ps.py" >big.ps
    gs -q -dSAFER -dNOPAUSE -dBATCH -sDEVICE=pdfwrite -sOutputFile=big.pdf big.ps
    { printf '%%!PS-Adobe-3.0 EPSF-3.0\n%%%%BoundingBox: 0 0 600 800\n'; sed '1d; /showpage/d' big.ps; printf 'showpage\n%%%%EOF\n'; } >big.eps
}

failures=0
fail() {
    printf 'FAIL [%s]: %s\n' "$label" "$1"
    failures=$((failures + 1))
}
expect() { # description, command...
    local what=$1
    shift
    "$@" || fail "$what"
}

# The completion signal: counted by this shell, whose pid the script gets.
signals=0
trap 'signals=$((signals + 1))' USR1

# run SUB ARGS...: one script call; sets $status and checks that exactly one
# completion arrived, whatever the outcome.
# With $limit_blocks set, the script runs with files limited to that many
# KB, writes past it failing as on a full disk (SIGXFSZ ignored).
run() {
    signals=0
    rm -f "$W"
    if [ -n "${limit_blocks-}" ]; then
        (
            trap '' XFSZ
            ulimit -f "$limit_blocks"
            "$script" "$1" "$$" "${@:2}"
        )
    else
        "$script" "$1" "$$" "${@:2}"
    fi
    status=$?
    [ "$signals" -eq 1 ] || fail "completion signalled $signals times by $1"
}

no_leftovers() {
    local left
    left=$(find "$work/files" "$work/private" -name '.vk-tmp-*' | wc -l)
    [ "$left" -eq 0 ] || fail "temporary files left: $(find "$work/files" "$work/private" -name '.vk-tmp-*')"
    if [ -e "$work/files/pwned" ] || [ -e "$work/files/pwned2" ] || [ -e pwned ]; then
        fail "a name was run as a command"
    fi
}

# wrap_tools DIR AFTER: stand-ins for gs and pdftops in DIR, first on the
# search path, that run the real tool and then the shell line AFTER on the
# output it wrote ($out).
wrap_tools() {
    mkdir -p "$1"
    for t in gs pdftops; do
        cat >"$1/$t" <<EOF
#!/bin/sh
out=
for a do
    case \$a in -sOutputFile=* | -sDSCname=*) out=\${a#*=} ;; */.vk-tmp-*) out=\$a ;; esac
done
/usr/bin/$t "\$@" || exit
[ -n "\$out" ] || exit 0
$2
EOF
        chmod +x "$1/$t"
    done
    export PATH="$bin:$1:$work/stubs:/usr/local/bin:/usr/bin:/bin"
}

pdf_pages() { pdfinfo "$1" 2>/dev/null | sed -n 's/^Pages: *//p'; }
pdf_field() { pdfinfo "$1" 2>/dev/null | sed -n "s/^$2: *//p"; }
# From standard input: Ghostscript cannot open a name that is not UTF-8.
gs_reads() { gs -q -dSAFER -dNODISPLAY -dNOPAUSE -dBATCH - <"$1" >/dev/null 2>&1; }
worksheet_has() { [ -s "$W" ] && grep -q -- "$1" "$W"; }

# Names a user's files may have; each must convert and run nothing.
# shellcheck disable=SC2016
names=(
    'plain'
    'with space'
    "single'quote"
    'double"quote'
    'dollar $(touch pwned)'
    'back`touch pwned2`tick'
    $'new\nline'
    '-leading-dash'
    '%percent%d'
    '@argfile'
    'star*and?mark'
    'semi;colon&amp'
)

# The table: for each subcommand, its input fixture, output extension, the
# arguments in the order of its call, and the check of a good output.
# $in and $out are relative names in the current folder.
# long:SUB, an input whose output is longer than gs.script reads whole
# (big_inputs makes them).
input_of() {
    case $1 in
        long:ps2pdf) echo big.ps ;;
        long:pdf2ps) echo big.pdf ;;
        ps2pdf | pstopdf | ps2ascii | ps2eps) echo "$fixtures/page.ps" ;;
        eps2eps | eps2tiff | eps2pnm) echo "$fixtures/figure.eps" ;;
        *) echo "$work/page.pdf" ;;
    esac
}
broken_of() {
    case $1 in
        ps2pdf | pstopdf | ps2ascii | ps2eps | eps2eps | eps2tiff | eps2pnm) echo "$fixtures/broken.ps" ;;
        *) echo "$fixtures/broken.pdf" ;;
    esac
}
out_ext() {
    case $1 in
        ps2pdf | pstopdf | pdf2pdf | pdfmerge) echo pdf ;;
        pdf2ps | pdftops) echo ps ;;
        ps2ascii) echo txt ;;
        eps2eps) echo eps ;;
        pdf2dsc) echo dsc ;;
        ps2eps) echo bbox ;;
        eps2tiff) echo tiff ;;
        eps2pnm) echo pnm ;;
        quirepix | quirepix102) echo pict ;;
    esac
}
call() { # sub in out
    local sub=$1 in=$2 out=$3
    case $sub in
        pstopdf | pdftops | eps2eps) run "$sub" "$W" "$out" "$in" ;;
        ps2pdf | pdf2ps) run "$sub" "$W" "$out" "$in" "" ;;
        pdf2pdf) run "$sub" "$W" "$out" "$in" "-dPDFSETTINGS=/printer -dCompatibilityLevel=1.3 -sPAPERSIZE=letter" ;;
        pdfmerge) run "$sub" "$W" "" "$out" "$in" "$in" ;;
        ps2ascii | ps2eps) run "$sub" "$out" "$in" ;;
        pdf2dsc) run "$sub" "$W" "$in" "$out" ;;
        eps2tiff | eps2pnm) run "$sub" "$W" "$out" "$in" " -r144 -g200x400" ;;
        quirepix | quirepix102) run "$sub" "$W" "$out" "$in" "-r 144" ;;
    esac
}
real_quirepix() { [ "$(command -v "$1")" != "$work/stubs/$1" ]; }
valid_output() { # sub in out
    local sub=$1 in=$2 out=./$3
    case $sub in
        ps2pdf | pstopdf)
            [ "$(pdf_pages "$out")" = 1 ] && pdftotext "$out" - | grep -q 'Hello world' ;;
        pdf2pdf)
            [ "$(pdf_pages "$out")" = 1 ] && [ "$(pdf_field "$out" 'PDF version')" = 1.3 ] ;;
        pdfmerge) [ "$(pdf_pages "$out")" = 2 ] ;;
        pdf2ps | pdftops) head -c 4 "$out" | grep -q '^%!PS' && gs_reads "$out" ;;
        ps2ascii) grep -q 'Hello world' "$out" ;;
        eps2eps)
            head -1 "$out" | grep -q 'EPSF' && grep -q '^%%BoundingBox: ' "$out" && gs_reads "$out" ;;
        eps2tiff)
            tiffinfo "$out" 2>/dev/null | grep -q 'Image Width: 200 Image Length: 400' ;;
        eps2pnm) [ "$(identify -format '%m %wx%h' "$out" 2>/dev/null)" = 'PPM 200x400' ] ;;
        ps2eps)
            # The page's filled square runs from 100 300 to 300 500.
            read -r tag llx lly urx ury <"$out" && [ "$tag" = '%%BoundingBox:' ] &&
                [ $((llx - 100)) -le 1 ] && [ $((lly - 199)) -le 1 ] && [ $((urx - 300)) -le 1 ] &&
                [ $((ury - 500)) -le 1 ] && [ "$llx" -le 100 ] && [ "$urx" -ge 300 ] ;;
        pdf2dsc)
            # The index names the PDF by the name it was given, in this folder.
            grep -q '^%%Pages: 1' "$out" &&
                gs -q -dNOSAFER -dNODISPLAY -dNOPAUSE -dBATCH "$out" >/dev/null 2>&1 ;;
        quirepix | quirepix102)
            if real_quirepix "$sub"; then
                # 512 zero bytes, then a version 2 picture.
                python3 - "$out" <<'EOF'
import sys
data = open(sys.argv[1], 'rb').read()
sys.exit(0 if data[:512] == bytes(512) and data[522:526] == b'\x00\x11\x02\xff' else 1)
EOF
            else
                [ "$(cat "$STUB_LOG")" = "$(printf '%s\n' -r 144 "./$in" "$out")" ]
            fi ;;
    esac
}
has_worksheet() { [ "$1" != ps2ascii ] && [ "$1" != ps2eps ]; }

conversion_case() {
    local sub=$1 ext name in out
    ext=$(out_ext "$sub")
    for name in "${names[@]}"; do
        label="$sub: $name"
        in=$name.in
        out=$name.$ext
        cp -- "$(input_of "$sub")" "$in"
        call "$sub" "$in" "$out"
        [ "$status" -eq 0 ] || { fail "exit status $status; worksheet: $(cat "$W" 2>/dev/null)"; continue; }
        expect "output is valid" valid_output "$sub" "$in" "$out"
        no_leftovers
    done

    # A failing run: non-zero status, the tool's message in the worksheet,
    # the earlier output untouched (ps2eps instead drops its stale box file).
    label="$sub: failure"
    in="broken input"
    out="kept $(printf 'x\ny').$ext"
    cp -- "$(broken_of "$sub")" "$in"
    printf 'earlier output\n' >"$out"
    call "$sub" "$in" "$out"
    expect "non-zero exit status" [ "$status" -ne 0 ]
    if has_worksheet "$sub"; then
        expect "worksheet holds the tool's message" [ -s "$W" ]
    fi
    case $sub in
        ps2eps) expect "stale box file removed" [ ! -e "$out" ] ;;
        quirepix | quirepix102) ;; # quirepix guards its own page files
        *) expect "earlier output kept" [ "$(cat "$out")" = 'earlier output' ] ;;
    esac
    no_leftovers
}

case $case_name in
    ps2pdf | pdf2pdf | pdfmerge | pdf2ps | pdftops | ps2ascii | eps2eps | pdf2dsc | ps2eps | eps2tiff | eps2pnm | pstopdf | quirepix | quirepix102)
        conversion_case "$case_name"
        ;;

    options)
        # The option string is split into switches and never evaluated.
        label="options split"
        run ps2pdf "$W" a4.pdf "$fixtures/page.ps" "  -dCompatibilityLevel=1.4	-sPAPERSIZE=a4  "
        expect "status 0" [ "$status" -eq 0 ]
        expect "A4 page" grep -q '595 x 842' <(pdfinfo a4.pdf)
        expect "PDF 1.4" [ "$(pdf_field a4.pdf 'PDF version')" = 1.4 ]
        # Which options may reach Ghostscript is the application's to judge,
        # each word as Ghostscript reads it (tests/app/runner/guard_test.cpp,
        # tests/app/conversions/gs_options_test.cpp); the script passes the
        # words on as they are, one argument each.
        # shellcheck disable=SC2016
        label="options never evaluated"
        run ps2pdf "$W" refused.pdf "$fixtures/page.ps" "-dFoo \$(touch pwned) \`touch pwned2\`"
        expect "non-zero status" [ "$status" -ne 0 ]
        no_leftovers
        # Harmless switches and folders to read run.
        for good in -dSAFER -DSAFER -dSAFER=true -dNOSAFERERRORS -dNOINTERPOLATE -dPDFSETTINGS=/printer -sPAPERSIZE=a4 \
            -sFONTPATH=/usr/share/fonts -I/usr/share/fonts "-sGenericResourceDir=/usr/share/ghostscript/$(gs --version)/Resource/" \
            "-sICCProfilesDir=/usr/share/ghostscript/$(gs --version)/iccprofiles/"; do
            label="accepts '$good'"
            run ps2pdf "$W" good.pdf "$fixtures/page.ps" "$good"
            expect "status 0; worksheet: $(cat "$W" 2>/dev/null)" [ "$status" -eq 0 ]
            expect "one page" [ "$(pdf_pages good.pdf)" = 1 ]
            rm -f good.pdf
        done
        # A typed command line is the user's own job: it runs as written.
        label="typed command line keeps -dNOSAFER"
        printf '%s\n' -dNOSAFER >argfile
        run exec "$W" 'gs -q -dNOSAFER -dNODISPLAY -dBATCH -c "(argfile) (r) file closefile"'
        expect "status 0; worksheet: $(cat "$W" 2>/dev/null)" [ "$status" -eq 0 ]
        label="pdfmerge options and order"
        cp -- "$work/twopages.pdf" "-two"
        cp -- "$work/page.pdf" "one two"
        run pdfmerge "$W" "-sPAPERSIZE=a4 -dCompatibilityLevel=1.4" merged.pdf "-two" "one two"
        expect "status 0" [ "$status" -eq 0 ]
        expect "three pages in order" [ "$(pdftotext merged.pdf - | grep -c -e 'First page' -e 'Second page' -e 'Hello world')" = 3 ]
        expect "order kept" [ "$(pdftotext -f 3 -l 3 merged.pdf - | grep -c 'Hello world')" = 1 ]
        ;;

    unreadable_inputs)
        # A PDF that cannot be read whole fails on every PDF route: non-zero
        # status, one line saying why as the worksheet's last, and the older
        # output byte for byte as it was.
        gs -q -dSAFER -dNOPAUSE -dBATCH -sDEVICE=pdfwrite -sOwnerPassword=owner \
            -sUserPassword=secret -sOutputFile=password.pdf "$fixtures/twopages.ps"
        : >empty.pdf
        head -c 300 /dev/zero >nul.pdf
        head -c "$(($(stat -c %s "$work/twopages.pdf") / 2))" "$work/twopages.pdf" >truncated.pdf
        cp "$fixtures/nopages.pdf" nopages.pdf
        printf '%%PDF' >short.pdf
        # Longer than the script reads whole: their ends are looked at apart.
        big_inputs
        head -c "$(($(stat -c %s big.pdf) / 2))" big.pdf >long_truncated.pdf
        head -c 40000 /dev/zero >long_nul.pdf
        printf 'older\0output\r\n' >"$work/older"
        declare -A why=(
            [password]="needs a password to be opened"
            [empty]="is empty"
            [nul]="is empty"
            [truncated]="is cut short"
            [nopages]="found no pages in"
            [short]="is cut short"
            [long_truncated]="is cut short"
            [long_nul]="is empty"
        )
        for kind in password empty nul truncated nopages short long_truncated long_nul; do
            for sub in pdf2ps pdftops pdf2pdf pdf2dsc pdfmerge; do
                label="$sub on a $kind PDF"
                cp "$work/older" older.out
                case $sub in
                    pdfmerge) run pdfmerge "$W" "" older.out "$work/page.pdf" "$kind.pdf" ;;
                    *) call "$sub" "$kind.pdf" older.out ;;
                esac
                expect "non-zero status" [ "$status" -ne 0 ]
                expect "older output kept byte for byte" cmp -s "$work/older" older.out
                expect "the reason as the last line: $(tail -1 "$W" 2>/dev/null)" \
                    grep -q "^gs.script: .*${why[$kind]}.*; older.out was not written.\$" <(tail -1 "$W")
                no_leftovers
            done
        done
        # Where Ghostscript fails on a truncated PostScript file, so does
        # every route that runs it.
        head -c 100 "$fixtures/page.ps" >truncated.ps # ends inside a string
        for sub in ps2pdf ps2ascii eps2eps ps2eps eps2tiff eps2pnm; do
            label="$sub on a truncated PostScript file"
            cp "$work/older" older.out
            call "$sub" truncated.ps older.out
            expect "non-zero status" [ "$status" -ne 0 ]
            case $sub in
                ps2eps) expect "stale box file removed" [ ! -e older.out ] ;;
                *) expect "older output kept byte for byte" cmp -s "$work/older" older.out ;;
            esac
            no_leftovers
        done
        ;;

    device_options)
        # shellcheck disable=SC2016
        for bad in "-r144" " -r144 -g200x400 -sOutputFile=/tmp/x" " -r1e3 -g200x400" \
            " -r144 -g200x" " -r144 -g200x400x3" " -r144 -g*x400" '$(touch pwned)' " -r-1 -g200x400"; do
            for sub in eps2tiff eps2pnm; do
                label="$sub refuses '$bad'"
                run "$sub" "$W" refused.img "$fixtures/figure.eps" "$bad"
                expect "status 2" [ "$status" -eq 2 ]
                expect "no output" [ ! -e refused.img ]
                expect "worksheet explains" worksheet_has "malformed device options"
                no_leftovers
            done
        done
        label="eps2tiff at 300 dpi"
        run eps2tiff "$W" big.tiff "$fixtures/figure.eps" " -r300 -g417x833"
        expect "status 0" [ "$status" -eq 0 ]
        expect "417 x 833" grep -q 'Image Width: 417 Image Length: 833' <(tiffinfo big.tiff 2>/dev/null)
        expect "300 dpi" grep -q 'Resolution: 300, 300' <(tiffinfo big.tiff 2>/dev/null)
        ;;

    resolution_option)
        cp "$work/page.pdf" in.pdf
        for good in "-r 144" "-r144"; do
            label="quirepix takes '$good'"
            run quirepix "$W" out.pict in.pdf "$good"
            expect "status 0" [ "$status" -eq 0 ]
            real_quirepix quirepix || expect "passed as -r 144" [ "$(head -2 "$STUB_LOG" | tr '\n' ' ')" = '-r 144 ' ]
        done
        # shellcheck disable=SC2016
        for bad in "-r" "-r x" "-r 144 -h" "144" "-r -5" '-r $(touch pwned)'; do
            label="quirepix refuses '$bad'"
            rm -f "$STUB_LOG"
            run quirepix "$W" out.pict in.pdf "$bad"
            expect "status 2" [ "$status" -eq 2 ]
            expect "tool not run" [ ! -e "$STUB_LOG" ]
            expect "worksheet explains" worksheet_has "malformed resolution option"
            no_leftovers
        done
        ;;

    pstopdf_missing)
        label="pstopdf missing"
        export PATH="$bin:/usr/local/bin:/usr/bin:/bin"
        if command -v pstopdf >/dev/null; then
            echo "a pstopdf is installed here"
            exit 77
        fi
        printf 'earlier output\n' >out.pdf
        run pstopdf "$W" out.pdf "$fixtures/page.ps"
        expect "non-zero status" [ "$status" -ne 0 ]
        expect "worksheet says so" worksheet_has "pstopdf: Apple's converter is not installed; choose Ghostscript in the preferences."
        expect "earlier output kept" [ "$(cat out.pdf)" = 'earlier output' ]
        ;;

    output_folders)
        # The temporary lies in the output's folder and reaches Ghostscript
        # as OutputFile: a relative folder that starts with "|" would be a
        # pipe to a command, and a "%d" a page-number format.
        mkdir -p -- '|touch pwned' '%d and %s'
        for sub in ps2pdf pdf2ps ps2ascii eps2tiff; do
            case $sub in
                pdf2ps) in=$work/page.pdf ;;
                eps2tiff) in=$fixtures/figure.eps ;;
                *) in=$fixtures/page.ps ;;
            esac
            for out in '|touch pwned/out' '%d and %s/out' "$work/files/%d and %s/abs"; do
                label="$sub writes '$out'"
                call "$sub" "$in" "$out"
                case $sub:$out in
                    eps2tiff:'|'*)
                        # Under -dSAFER Ghostscript refuses a path with a
                        # component that starts with "|" for the devices
                        # that open their file at the first page: a clean
                        # failure, nothing run. (ps2ascii's text reaches its
                        # file through a pipe, so it is written.)
                        expect "refused" [ "$status" -ne 0 ]
                        expect "no output" [ ! -e "$out" ]
                        ;;
                    *)
                        expect "status 0" [ "$status" -eq 0 ]
                        expect "a file of that name" [ -s "$out" ]
                        ;;
                esac
                rm -f -- "$out"
                no_leftovers
            done
        done
        expect "nothing else written" [ "$(find . -type f | wc -l)" = 0 ]
        ;;

    cancel)
        # The application cancels by killing the child named gs; the script
        # then fails, keeps the earlier output and still reports completion.
        label="cancel by name"
        printf 'earlier output\n' >out.pdf
        signals=0
        "$script" ps2pdf "$$" "$W" out.pdf "$fixtures/endless.ps" "" &
        spid=$!
        tool=
        for _ in $(seq 200); do
            tool=$(pgrep -P "$spid" -x gs) && break
            sleep 0.05
        done
        expect "the script's child is named gs" [ -n "$tool" ]
        [ -n "$tool" ] && kill -9 "$tool"
        # Our own completion trap interrupts wait; wait again until the
        # script itself has been reaped.
        while :; do
            wait "$spid"
            status=$?
            [ "$status" -gt 128 ] && kill -0 "$spid" 2>/dev/null && continue
            break
        done
        expect "non-zero status" [ "$status" -ne 0 ]
        expect "completion signalled" [ "$signals" -eq 1 ]
        expect "earlier output kept" [ "$(cat out.pdf)" = 'earlier output' ]
        no_leftovers
        ;;

    pid)
        # Only one positive pid is ever signalled: "0" would reach the whole
        # group. The group here is our own, so a stray signal shows.
        for bad in 0 00 abc 12x ''; do
            label="pid '$bad'"
            # shellcheck disable=SC2016
            setsid -w bash -c 'trap "echo STRAY" USR1; "$1" ps2pdf "$2" "$3" out.pdf "$4" ""; echo "status=$?"; sleep 0.1' \
                x "$script" "$bad" "$W" "$fixtures/page.ps" >result.txt 2>&1
            expect "status 2" grep -q '^status=2$' result.txt
            expect "nothing signalled" [ "$(grep -c STRAY result.txt)" = 0 ]
            expect "nothing converted" [ ! -e out.pdf ]
        done
        label="unknown subcommand"
        run frobnicate "$W"
        expect "status 2" [ "$status" -eq 2 ]
        label="too few arguments"
        run ps2pdf "$W" out.pdf
        expect "status 2" [ "$status" -eq 2 ]
        expect "worksheet explains" worksheet_has "needs 4 arguments"
        ;;

    exec)
        # The command line arrives as one word and runs whole, as typed.
        cp "$fixtures/page.ps" page.ps
        label="exec runs a Ghostscript line"
        run exec "$W" 'gs -q -dSAFER -dNOPAUSE -dBATCH -sDEVICE=bbox page.ps'
        expect "status 0" [ "$status" -eq 0 ]
        expect "messages in the worksheet" worksheet_has '^%%BoundingBox: '
        # line @ files made afterwards @ exit status
        while IFS='@' read -r line made want; do
            label="exec: $line"
            rm -f a b c out.txt
            run exec "$W" "$line"
            expect "status $want" [ "$status" -eq "$want" ]
            for f in $made; do expect "$f made" [ -e "$f" ]; done
            no_leftovers
        done <<'CASES'
touch a; touch b@a b@0
touch a && touch b@a b@0
false || touch b@b@0
false && touch b@@1
printf 'x\ny\n' | grep -c y > c@c@0
echo Hello > out.txt@out.txt@0
CASES
        label="exec: what the pipe and the redirection wrote"
        run exec "$W" "printf 'x\ny\n' | grep -c y > c; echo Hello > out.txt"
        expect "the count" [ "$(cat c)" = 1 ]
        expect "the text" [ "$(cat out.txt)" = Hello ]
        label="exec failure"
        run exec "$W" 'gs -q -dSAFER -dNOPAUSE -dBATCH -sDEVICE=bbox missing.ps'
        expect "non-zero status" [ "$status" -ne 0 ]
        expect "error in the worksheet" worksheet_has 'missing.ps'
        label="exec1 keeps the user's redirection"
        run exec1 "$W" 'gs -q -dSAFER -dNOPAUSE -dBATCH -sDEVICE=txtwrite -sOutputFile=- page.ps missing.ps > out.txt'
        expect "non-zero status" [ "$status" -ne 0 ]
        expect "standard output in the user's file" grep -q 'Hello world' out.txt
        expect "error output in the worksheet" worksheet_has 'Unrecoverable error'
        expect "and not in the user's file" [ "$(grep -c 'Unrecoverable error' out.txt)" = 0 ]
        ;;

    claim)
        # A cancel takes the claim first: the finished output is not put in
        # place and the earlier one stays.
        label="claimed by a cancel"
        printf 'earlier output\n' >out.pdf
        export VELLUMKIT_CLAIM=$work/private/claim
        mkdir "$VELLUMKIT_CLAIM"
        run ps2pdf "$W" out.pdf "$fixtures/page.ps" ""
        expect "non-zero status" [ "$status" -ne 0 ]
        expect "earlier output kept" [ "$(cat out.pdf)" = 'earlier output' ]
        expect "worksheet explains" worksheet_has 'cancelled; out.pdf was not written'
        no_leftovers
        label="claimed by the script"
        rmdir "$VELLUMKIT_CLAIM"
        run ps2pdf "$W" out.pdf "$fixtures/page.ps" ""
        expect "status 0" [ "$status" -eq 0 ]
        expect "the new output" [ "$(head -c 5 out.pdf)" = '%PDF-' ]
        expect "the claim is taken" [ -e "$VELLUMKIT_CLAIM" ]
        ;;

    temporaries)
        label="a link planted as the worksheet"
        printf 'keep me\n' >"$work/victim"
        ln -s "$work/victim" "$W"
        signals=0
        "$script" ps2pdf "$$" "$W" out.pdf "$fixtures/page.ps" ''
        status=$?
        expect "completion signalled" [ "$signals" -eq 1 ]
        expect "converted" [ "$(pdf_pages out.pdf)" = 1 ]
        expect "the link's target untouched" [ "$(cat "$work/victim")" = 'keep me' ]
        expect "a worksheet of its own" [ -f "$W" ] && [ ! -L "$W" ]
        ;;

    full_disk | full_disk_tmpfs)
        # A full disk: every route fails, says why, and keeps the older
        # output byte for byte, whatever status its tool gave (ps2write,
        # pdftops and txtwrite exit 0 with the file cut short). full_disk
        # limits the file size; full_disk_tmpfs writes to a real file system
        # of 16 KB, as root.
        big_inputs
        outdir=.
        if [ "$case_name" = full_disk_tmpfs ]; then
            mkdir "$work/full"
            if [ "$(id -u)" != 0 ] || ! mount -t tmpfs -o size=16k tmpfs "$work/full" 2>/dev/null; then
                echo "cannot mount a small file system here (needs root)"
                exit 77
            fi
            trap 'umount "$work/full"; rm -rf "$work"' EXIT
            outdir=$work/full
        else
            limit_blocks=16
        fi
        for sub in pdf2ps pdftops ps2pdf pdf2pdf pdfmerge pdf2dsc eps2eps ps2ascii eps2tiff eps2pnm; do
            label="$sub on a full disk"
            out=$outdir/older.$(out_ext "$sub")
            printf 'older output\n' >"$out"
            case $sub in
                pdf2ps | pdftops | pdf2pdf | pdf2dsc) call "$sub" big.pdf "$out" ;;
                pdfmerge) run pdfmerge "$W" "" "$out" big.pdf big.pdf ;;
                ps2pdf | ps2ascii) call "$sub" big.ps "$out" ;;
                eps2eps) call "$sub" big.eps "$out" ;;
                eps2tiff | eps2pnm) run "$sub" "$W" "$out" "$fixtures/figure.eps" " -r144 -g400x400" ;;
            esac
            expect "non-zero status" [ "$status" -ne 0 ]
            expect "older output kept byte for byte" [ "$(cat "$out")" = 'older output' ]
            if has_worksheet "$sub"; then
                expect "the reason as the last line: $(tail -1 "$W" 2>/dev/null)" \
                    grep -q "^gs.script: .*; $out was not written.\$" <(tail -1 "$W")
            fi
            expect "no temporary left" [ -z "$(find "$outdir" -name '.vk-tmp-*')" ]
            rm -f -- "$out"
        done
        # With room, the same run succeeds.
        unset limit_blocks
        label="pdf2ps with room"
        call pdf2ps big.pdf roomy.ps
        expect "status 0" [ "$status" -eq 0 ]
        expect "whole" [ "$(tail -c 6 roomy.ps)" = '%%EOF' ]
        ;;

    truncated_outputs)
        # A tool that writes half its output and says nothing: the script
        # looks at what was written, not at the status.
        big_inputs
        # shellcheck disable=SC2016
        wrap_tools "$work/half" 'size=$(stat -c %s "$out")
head -c $((size / 2)) "$out" >"$out.half" && mv "$out.half" "$out"'
        # The last two: outputs longer than the script reads whole.
        for sub in pdf2ps pdftops ps2pdf pdf2pdf pdfmerge pdf2dsc eps2eps eps2tiff eps2pnm long:ps2pdf long:pdf2ps; do
            label="$sub with half an output"
            printf 'older output\n' >older.out
            in=$(input_of "$sub")
            sub=${sub#long:}
            case $sub in
                pdfmerge) run pdfmerge "$W" "" older.out "$in" "$in" ;;
                *) call "$sub" "$in" older.out ;;
            esac
            expect "non-zero status" [ "$status" -ne 0 ]
            expect "older output kept" [ "$(cat older.out)" = 'older output' ]
            expect "says so: $(tail -1 "$W" 2>/dev/null)" worksheet_has 'wrote an incomplete file'
            no_leftovers
        done
        ;;

    trailing_bytes)
        # A whole output whose end marker is followed by what readers
        # ignore (a line feed, blanks, a few NULs, a CR) is
        # published, not taken for a cut one.
        big_inputs
        # shellcheck disable=SC2016
        wrap_tools "$work/tail" 'printf "$TRAILER" >>"$out"'
        for trailer in '\n' ' \t\n ' '\0\0\0\0' '\n\0\0' '\r\n\0' '%%%%EOF \n'; do
            export TRAILER=$trailer
            for sub in pdf2ps pdftops ps2pdf pdf2pdf pdfmerge pdf2dsc eps2eps long:ps2pdf long:pdf2ps; do
                label="$sub with '$trailer' after the end"
                in=$(input_of "$sub")
                sub=${sub#long:}
                rm -f tail.out
                case $sub in
                    pdfmerge) run pdfmerge "$W" "" tail.out "$in" "$in" ;;
                    *) call "$sub" "$in" tail.out ;;
                esac
                expect "status 0: $(tail -1 "$W" 2>/dev/null)" [ "$status" -eq 0 ]
                expect "published" [ -s tail.out ]
                no_leftovers
            done
        done
        ;;

    guarded_outputs)
        # A read-only older output, and an output that is the input itself
        # (by name, through a symbolic or a hard link), are refused before
        # the tool runs, on every route; the file stays as it was.
        for sub in ps2pdf pstopdf pdf2pdf pdfmerge pdf2ps pdftops ps2ascii eps2eps pdf2dsc eps2tiff eps2pnm; do
            label="$sub keeps a read-only output"
            in=in.$sub
            cp -- "$(input_of "$sub")" "$in"
            printf 'read-only\n' >ro.out
            chmod 0444 ro.out
            call "$sub" "$in" ro.out
            expect "non-zero status" [ "$status" -ne 0 ]
            expect "untouched" [ "$(cat ro.out)" = 'read-only' ]
            expect "still read-only" [ "$(stat -c %a ro.out)" = 444 ]
            if has_worksheet "$sub"; then
                expect "one line says so" worksheet_has 'ro.out is read-only; it was left as it is.'
            fi
            rm -f ro.out
            no_leftovers
            # A pipe (or a device) under the output's name is not replaced.
            label="$sub keeps a pipe named as its output"
            mkfifo fifo.out
            call "$sub" "$in" fifo.out
            expect "non-zero status" [ "$status" -ne 0 ]
            expect "still a pipe" [ -p fifo.out ]
            if has_worksheet "$sub"; then
                expect "one line says so" worksheet_has 'fifo.out is not a plain file; it was left as it is.'
            fi
            rm -f fifo.out
            no_leftovers
            for how in name symlink hardlink; do
                label="$sub: the input as its output ($how)"
                cp -- "$(input_of "$sub")" "$in"
                cp -- "$in" "$work/original"
                case $how in
                    name) out=$in ;;
                    symlink) out=link.out && ln -sf -- "$in" "$out" ;;
                    hardlink) out=hard.out && ln -f -- "$in" "$out" ;;
                esac
                call "$sub" "$in" "$out"
                expect "non-zero status" [ "$status" -ne 0 ]
                expect "the input unchanged" cmp -s "$in" "$work/original"
                if has_worksheet "$sub"; then
                    expect "says so: $(tail -1 "$W" 2>/dev/null)" worksheet_has 'is the output itself'
                fi
                rm -f link.out hard.out
                no_leftovers
            done
        done
        # The name the temporary once had, planted as a link by someone else
        # sharing the folder: it is not the temporary, and nothing is
        # written through it.
        label="a planted temporary name"
        printf 'victim\n' >"$work/victim"
        chmod 0777 .
        # shellcheck disable=SC2016
        sh -c 'ln -s "$1" ".vk-tmp-$$-ps2pdf"; exec "$2" ps2pdf "$3" "$4" planted.pdf "$5" ""' \
            x "$work/victim" "$script" "$$" "$W" "$fixtures/page.ps"
        expect "converted" [ "$(pdf_pages planted.pdf)" = 1 ]
        expect "the victim untouched" [ "$(cat "$work/victim")" = victim ]
        find . -name '.vk-tmp-*' -type l -delete
        no_leftovers
        label="the older file's mode"
        printf 'older\n' >mode.pdf
        chmod 0640 mode.pdf
        run ps2pdf "$W" mode.pdf "$fixtures/page.ps" ""
        expect "status 0" [ "$status" -eq 0 ]
        expect "kept" [ "$(stat -c %a mode.pdf)" = 640 ]
        run ps2pdf "$W" new.pdf "$fixtures/page.ps" ""
        expect "a new file's mode" [ "$(stat -c %a new.pdf)" = "$(printf '%o' $((0666 & ~0$(umask))))" ]
        ;;

    latin1_names)
        # File names are bytes: a Latin-1 name (not UTF-8), in the input, the
        # output and its folder, converts on every route that Ghostscript
        # runs (it cannot open such a name itself). pdf2dsc is left out: its
        # index names the PDF by the very name it was given.
        mkdir -- "$(printf 'dossier \351t\351')"
        for sub in ps2pdf pdf2pdf pdfmerge pdf2ps pdftops ps2ascii eps2eps ps2eps eps2tiff eps2pnm; do
            label="$sub with Latin-1 names"
            in=$(printf 'caf\351 \247.in')
            out=$(printf 'dossier \351t\351/r\351sultat.%s' "$(out_ext "$sub")")
            cp -- "$(input_of "$sub")" "$in"
            call "$sub" "$in" "$out"
            expect "status 0; worksheet: $(cat "$W" 2>/dev/null)" [ "$status" -eq 0 ]
            expect "output is valid" valid_output "$sub" "$in" "$out"
            no_leftovers
        done
        # Names at the edges of UTF-8, as bytes: those Ghostscript can open
        # itself and those it cannot (overlong, a surrogate, cut short, five
        # bytes, a lone continuation byte) all convert.
        for name in 'caf\303\251' '\357\277\277' '\360\235\204\236' '\364\217\277\277' \
            '\364\220\200\200' '\355\240\200' '\300\257' '\342\202' '\370\210\200\200\200' '\200'; do
            for sub in ps2pdf pdf2pdf; do
                label="$sub with the name $name"
                in=$(printf '%b.in' "$name")
                out=$(printf '%b.%s' "$name" "$(out_ext "$sub")")
                cp -- "$(input_of "$sub")" "$in"
                call "$sub" "$in" "$out"
                expect "status 0; worksheet: $(cat "$W" 2>/dev/null)" [ "$status" -eq 0 ]
                expect "output is valid" valid_output "$sub" "$in" "$out"
                no_leftovers
                rm -f -- "$in" "$out"
            done
        done
        expect "no link of ours left" [ -z "$(find "${TMPDIR:-/tmp}" "$work/private" -maxdepth 1 -name 'vk-names-*' -newer "$work/page.pdf" 2>/dev/null)" ]
        ;;

    dbus)
        if ! command -v dbus-run-session >/dev/null || ! command -v gdbus >/dev/null; then
            echo "no session bus tools"
            exit 77
        fi
        # The bus can start the application by name, as an installed one can:
        # its activation file only records that it was asked to. The bus
        # knows that folder of activation files and no other, so no copy
        # installed on the machine can answer instead.
        mkdir -p "$work/share/dbus-1/services"
        printf '#!/bin/sh\ntouch "%s/activated"\nexit 1\n' "$work" >"$work/activate"
        chmod +x "$work/activate"
        printf '[D-BUS Service]\nName=org.vellumkit.Vellumkit\nExec=%s/activate\n' "$work" \
            >"$work/share/dbus-1/services/org.vellumkit.Vellumkit.service"
        printf '<busconfig><include>%s</include><servicedir>%s</servicedir></busconfig>\n' \
            "$here/../support/session-bus.conf" "$work/share/dbus-1/services" >"$work/bus.conf"
        export VK_ACTIVATED=$work/activated
        dbus-run-session --config-file="$work/bus.conf" -- bash "$here/gs_script_test.sh" "$bundle" dbus_session
        exit $?
        ;;

    dbus_session)
        dbus-monitor --session "interface=org.vellumkit.Vellumkit" >monitor.txt 2>/dev/null &
        monitor=$!
        for _ in $(seq 100); do
            grep -q NameLost monitor.txt && break
            sleep 0.05
        done
        done_calls() { grep -c 'path=/org/vellumkit/Vellumkit; interface=org.vellumkit.Vellumkit; member=Done' monitor.txt; }

        # Nobody owns the name (the application has quit): no call that could
        # start it again, and the signal still reports completion.
        label="VELLUMKIT_DONE=dbus, no application"
        VELLUMKIT_DONE=dbus run ps2pdf "$W" out.pdf "$fixtures/page.ps" ""
        expect "status 0" [ "$status" -eq 0 ]
        sleep 0.5
        expect "no Done() call" [ "$(done_calls)" = 0 ]
        expect "nothing started by the bus" [ ! -e "$VK_ACTIVATED" ]
        label="pid gone, no application"
        sleep 0 &
        gone=$!
        wait "$gone"
        "$script" ps2pdf "$gone" "$W" out1.pdf "$fixtures/page.ps" ""
        sleep 0.5
        expect "no Done() call" [ "$(done_calls)" = 0 ]
        expect "nothing started by the bus" [ ! -e "$VK_ACTIVATED" ]

        # The application up: Done() reaches its connection.
        QT_QPA_PLATFORM=offscreen "$bundle/Contents/MacOS/Vellumkit" >/dev/null 2>&1 &
        app=$!
        gdbus wait --session --timeout 60 org.vellumkit.Vellumkit
        label="VELLUMKIT_DONE=dbus"
        signals=0
        VELLUMKIT_DONE=dbus "$script" ps2pdf "$$" "$W" out.pdf "$fixtures/page.ps" ""
        status=$?
        expect "status 0" [ "$status" -eq 0 ]
        expect "the bus, not the signal" [ "$signals" -eq 0 ]
        for _ in $(seq 100); do [ "$(done_calls)" -ge 1 ] && break; sleep 0.05; done
        expect "Done() called" [ "$(done_calls)" = 1 ]
        label="bus as fallback when the pid is gone"
        "$script" ps2pdf "$gone" "$W" out2.pdf "$fixtures/page.ps" ""
        for _ in $(seq 100); do [ "$(done_calls)" -ge 2 ] && break; sleep 0.05; done
        expect "Done() called" [ "$(done_calls)" = 2 ]
        expect "addressed to the application's connection" \
            [ "$(grep 'member=Done' monitor.txt | grep -c 'destination=:')" = 2 ]
        expect "nothing started by the bus" [ ! -e "$VK_ACTIVATED" ]
        kill "$app" "$monitor"
        wait "$app"
        ;;

    box_lines)
        # ps2eps: the bbox device's box lines go into the box file, every
        # other line of its error output to ours as it stands, whatever the
        # text (short ASCII, bytes above 127 in any locale, a NUL, more than
        # 64 KB); no box is a failure, and so is a box file that could not
        # be written whole.
        box=figure.bbox
        # The fixture's page, after what a document may print.
        with_page() { cat - "$fixtures/page.ps"; }
        printf '%s\n' '(%stderr) (w) file dup (a line on stderr\n) writestring closefile' | with_page >stderr.ps
        printf '%s\n' '(%stderr) (w) file dup (caf\351 au lait\n) writestring closefile' | with_page >latin1.ps
        printf '%s\n' '(%stderr) (w) file dup (a \000 in a line\n) writestring closefile' | with_page >nul.ps
        for _ in $(seq 1200); do
            printf '%s\n' '(%stderr) (w) file dup (a long line of the document on the error output, to make it long\n) writestring closefile'
        done | with_page >long.ps
        printf '%s\n' '%!PS' '100 300 200 200 rectfill' >noshow.ps
        cp "$fixtures/page.ps" page.ps
        # The Latin-1 document also in a UTF-8 locale, where its byte is
        # not text.
        for doc in page stderr latin1 latin1-utf8 nul long; do
            label="ps2eps of $doc.ps"
            in=${doc%-utf8}.ps
            case $doc in
                *-utf8) LC_ALL=C.UTF-8 run ps2eps "$box" "$in" 2>err.txt ;;
                *) run ps2eps "$box" "$in" 2>err.txt ;;
            esac
            expect "status 0: $(cat err.txt)" [ "$status" -eq 0 ]
            expect "the box file holds the box lines alone" \
                [ "$(grep -c -v '^%%\(HiRes\)\{0,1\}BoundingBox: ' "$box")" = 0 ]
            expect "the box" valid_output ps2eps "$in" "$box"
            expect "the high-resolution box" grep -q '^%%HiResBoundingBox: ' "$box"
            expect "no box line on the error output" [ "$(grep -c 'BoundingBox' err.txt)" = 0 ]
            case $doc in
                stderr) expect "the document's line passed on" [ "$(cat err.txt)" = 'a line on stderr' ] ;;
                latin1*) expect "the document's line passed on" [ "$(cat err.txt)" = $'caf\351 au lait' ] ;;
                nul) expect "the document's line passed on" [ "$(tr '\0' @ <err.txt)" = 'a @ in a line' ] ;;
                long) expect "every line passed on" [ "$(grep -c 'a long line' err.txt)" = 1200 ] ;;
            esac
            no_leftovers
        done
        label="ps2eps without a page"
        run ps2eps "$box" noshow.ps 2>err.txt
        expect "non-zero status" [ "$status" -ne 0 ]
        expect "says so: $(cat err.txt)" \
            [ "$(tail -1 err.txt)" = 'gs.script: gs reported no bounding box for noshow.ps.' ]
        expect "no box file" [ ! -e "$box" ]
        # The box file's write fails as on a full disk: its temporary is
        # made a link to /dev/full once Ghostscript is done.
        export BOX_DIR=$PWD
        mkdir -p "$work/fullbox"
        cat >"$work/fullbox/gs" <<'EOF'
#!/bin/sh
/usr/bin/gs "$@"
s=$?
for f in "$BOX_DIR"/.vk-tmp-*; do
    case $f in *.err) ;; *) ln -sf /dev/full "$f" ;; esac
done
exit $s
EOF
        chmod +x "$work/fullbox/gs"
        for doc in page long; do
            label="ps2eps of $doc.ps onto a full disk"
            printf 'stale box\n' >"$box"
            PATH="$work/fullbox:$PATH" run ps2eps "$box" "$doc.ps" 2>err.txt
            expect "non-zero status" [ "$status" -ne 0 ]
            expect "says so: $(tail -1 err.txt)" \
                [ "$(tail -1 err.txt)" = "gs.script: could not write the bounding-box file $box." ]
            expect "no box file" [ ! -e "$box" ]
            no_leftovers
        done
        ;;

    private_output)
        # A failure names the output that was not written, unless it is a
        # temporary of the application's own in its private folder (the
        # worksheet's, closed to others), which the user never made.
        cp "$fixtures/broken.ps" broken.ps
        for mode in 700 755; do
            label="a failure writing into a folder of mode $mode"
            chmod "$mode" "$work/private"
            run ps2pdf "$W" "$work/private/xxx.pdf" broken.ps ""
            expect "non-zero status" [ "$status" -ne 0 ]
            if [ "$mode" = 700 ]; then
                want="gs.script: gs failed (exit status 1)."
            else
                want="gs.script: gs failed (exit status 1); $work/private/xxx.pdf was not written."
            fi
            expect "the last line: $(tail -1 "$W")" [ "$(tail -1 "$W")" = "$want" ]
            expect "nothing written" [ ! -e "$work/private/xxx.pdf" ]
            no_leftovers
        done
        chmod 700 "$work/private"
        ;;

    without_loadables)
        # Without bash's loadable builtins and the script's own: the same
        # conversions through stat, rm and mv. Bash's are hidden by an
        # empty folder mounted over theirs, in a mount namespace of the
        # run's own (root only); the script's, by a copy of the script
        # without the folder beside it.
        if [ "$(id -u)" != 0 ] || ! unshare -m true 2>/dev/null; then
            echo "cannot hide the loadable builtins here (needs root and unshare)"
            exit 77
        fi
        mkdir -p "$work/bare/bin" "$work/empty"
        cp "$script" "$work/bare/bin/gs.script"
        script=$work/hidden
        cat >"$script" <<EOF
#!/bin/sh
exec unshare -m sh -c 'mount --bind "\$0" /usr/lib/bash && exec "\$@"' "$work/empty" "$work/bare/bin/gs.script" "\$@"
EOF
        chmod +x "$script"
        # shellcheck disable=SC2016
        expect "the builtins are hidden" [ "$(unshare -m sh -c 'mount --bind "$0" /usr/lib/bash && ls /usr/lib/bash' "$work/empty")" = '' ]
        cp "$fixtures/page.ps" page.ps
        cp "$work/page.pdf" page.pdf
        for sub in ps2pdf pdf2ps pdf2dsc ps2eps; do
            label="$sub without the loadable builtins"
            out=older.$(out_ext "$sub")
            printf 'older output\n' >"$out"
            chmod 640 "$out"
            case $sub in
                ps2pdf | ps2eps) call "$sub" page.ps "$out" ;;
                *) call "$sub" page.pdf "$out" ;;
            esac
            expect "status 0: $(cat "$W" 2>/dev/null)" [ "$status" -eq 0 ]
            expect "output is valid" valid_output "$sub" page.ps "$out"
            [ "$sub" = ps2eps ] || expect "the older file's mode kept" [ "$(stat -c %a "$out")" = 640 ]
            no_leftovers
        done
        label="a read-only output without the loadable builtins"
        printf 'older output\n' >ro.pdf
        chmod 444 ro.pdf
        call ps2pdf page.ps ro.pdf
        expect "refused" [ "$status" -ne 0 ]
        expect "left as it was" [ "$(cat ro.pdf)" = 'older output' ]
        ;;

    own_builtins)
        # The script's loadable builtins against tools that did not write
        # them: vk_tail against tail and tr, vk_mode against stat.
        lib=$bin/../lib/vk_builtins.so
        [ -f "$lib" ] || { echo "built without bash's headers"; exit 77; }
        label="own builtins"
        head -c 40000 /dev/urandom >random.bin
        printf 'ab\0\0cd\001\177\377x\n\r\n' >mixed.bin
        : >empty.bin
        # shellcheck disable=SC2016
        ends() { bash -c 'enable -f "$1" vk_tail && vk_tail v "$2" "$3" && printf %s "$v"' _ "$lib" "$@" | od -An -tx1; }
        for f in random.bin mixed.bin empty.bin; do
            for n in 0 1 5 1024 65537; do
                expect "vk_tail $n $f" [ "$(ends "$n" "$f")" = "$(tail -c "$n" "$f" | tr '\0' '\n' | od -An -tx1)" ]
            done
        done
        # shellcheck disable=SC2016
        if bash -c 'enable -f "$1" vk_tail && vk_tail v 5 missing' _ "$lib"; then
            fail "vk_tail read a missing file"
        fi
        ln -s mixed.bin link.bin
        for m in 644 4755 600 0; do
            chmod "$m" mixed.bin
            # shellcheck disable=SC2016
            got=$(bash -c 'enable -f "$1" vk_mode && vk_mode v "$2" && echo "$v"' _ "$lib" link.bin)
            expect "vk_mode $m through a link: $got" [ "$((8#${got:-x}))" = "$((8#$(stat -L -c %a mixed.bin)))" ]
        done
        ;;

    bundles)
        label="bundles"
        for b in "$bundle" "$(dirname "$bundle")/Vellumkit Legacy.app"; do
            res=$b/Contents/Resources
            expect "$b: gs.script is the source's" cmp -s "$res/bin/gs.script" "$here/../../app/resources/gs.script"
            expect "$b: gs.script executable" [ -x "$res/bin/gs.script" ]
            # bash itself loads the script's builtins: built without the
            # sanitizers, whatever the build.
            # shellcheck disable=SC2016
            expect "$b: the script's loadable builtins load" \
                bash -c 'enable -f "$1" vk_rename vk_tail vk_mode' _ "$res/lib/vk_builtins.so"
            expect "$b: interface folder" [ -d "$res/ps2pdf" ]
            if [ -d "$here/../../app/resources/ps2pdf" ]; then
                expect "$b: interface files copied" diff -r "$here/../../app/resources/ps2pdf" "$res/ps2pdf"
            fi
        done
        ;;

    shellcheck)
        command -v shellcheck >/dev/null || { echo "shellcheck not installed"; exit 77; }
        label="shellcheck"
        expect "clean" shellcheck -s bash "$here/../../app/resources/gs.script"
        ;;

    *)
        echo "unknown case $case_name"
        exit 1
        ;;
esac

if [ "$failures" -ne 0 ]; then
    echo "$case_name: $failures check(s) failed"
    exit 1
fi
echo "$case_name: passed"
