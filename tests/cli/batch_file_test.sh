#!/usr/bin/env bash
# The batch file that doc/windows.md shows under "On Windows", taken from it
# as it stands and run with wine's cmd against the built Windows
# programs: a first seal into a name with a space, a second over the old
# image, and an empty source, which the tool refuses: the batch file must
# then fail and leave neither the old image nor a temporary file.
#
# usage: tests/cli/batch_file_test.sh PAGE PROGRAM-FOLDER
#   PROGRAM-FOLDER  where the build put tailsum.exe and tailsum-check.exe
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: tests/cli/batch_file_test.sh PAGE PROGRAM-FOLDER" >&2; exit 2; }
readme=$1 programs=$2
command -v wine >/dev/null || { echo "skipped: wine is not installed"; exit 77; }
export WINEDEBUG=${WINEDEBUG:--all}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }

# The first bat block after the heading, its folder set to the build's, with
# the line ends that cmd expects.
awk '/^#+ On Windows/ { section = 1 } section && /^```bat$/ { inside = 1; next }
     inside && /^```$/ { exit } inside { print }' "$readme" >"$work/block"
grep -q '^set TAILSUM=' "$work/block" || fail "no batch file in the \"On Windows\" section of $readme"
folder=$(cd "$programs" && pwd)
sed -e "s|^set TAILSUM=.*|set TAILSUM=Z:${folder//\//\\\\}|" -e 's/$/\r/' "$work/block" >"$work/seal.bat"

cd "$work"
# run_batch IN OUT: the batch file's status and output in $status, $out.
run_batch() {
    status=0
    out=$(wine cmd /c seal.bat "$1" "$2" </dev/null 2>&1) || status=$?
}

printf abc >app.bin
run_batch app.bin "app image.sealed"
[ "$status" -eq 0 ] || fail "first seal: status $status: $out"
[ "$(od -An -tx1 "app image.sealed" | tr -d ' \n')" = 616263d09865ca ] || fail "first seal: wrong image"

printf 123456789 >app.bin
run_batch app.bin "app image.sealed"
[ "$status" -eq 0 ] || fail "second seal: status $status: $out"
[ "$(od -An -tx1 "app image.sealed" | tr -d ' \n')" = 313233343536373839882dfd2d ] || fail "second seal: wrong image"

: >app.bin
run_batch app.bin "app image.sealed"
[ "$status" -eq 1 ] || fail "empty source: status $status, expected 1: $out"
[[ "$out" == *"[ERROR]mmap 3map file fail"* ]] || fail "empty source: the tool's message is not shown: $out"
[ ! -e "app image.sealed" ] || fail "empty source: the old image is left"
[ ! -e "app image.sealed.tmp" ] || fail "empty source: the temporary file is left"
echo "batch file: 3 builds as expected"
