#!/usr/bin/env bash
# The batch files that the pages show under "On Windows", taken from them as
# they stand and run with wine's cmd against the built Windows programs.
# The README's step for tailsum-pack.exe, with an ELF linked here: a slot
# that fits lets the batch file go on, one that does not stops it with
# status 1, tailsum-pack's message and no image. The batch file of
# doc/windows.md: a first seal into a name with a space, a second over the
# old image, and an empty source, which the tool refuses: the batch file must
# then fail and leave neither the old image nor a temporary file.
#
# usage: tests/cli/batch_file_test.sh README WINDOWS-PAGE PROGRAM-FOLDER
#   PROGRAM-FOLDER  where the build put tailsum.exe, tailsum-check.exe and
#                   tailsum-pack.exe
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
[ $# -eq 3 ] || { echo "usage: tests/cli/batch_file_test.sh README WINDOWS-PAGE PROGRAM-FOLDER" >&2; exit 2; }
readme=$1 page=$2 programs=$3
need_tools wine as ld
export WINEDEBUG=${WINEDEBUG:--all}

scratch_folder
fail() { echo "FAILED: $*" >&2; exit 1; }

# batch_block PAGE FILE: the first bat block after the page's heading "On
# Windows", with the programs' folder C:\Tools\tailsum made the build's, as
# FILE with the line ends that cmd expects.
folder=$(cd "$programs" && pwd)
batch_block() {
    awk '/^#+ On Windows/ { section = 1 } section && /^```bat$/ { inside = 1; next }
         inside && /^```$/ { exit } inside { print }' "$1" >"$work/block"
    grep -qF 'C:\Tools\tailsum' "$work/block" || fail "no batch file in the \"On Windows\" section of $1"
    sed -e 's|C:\\Tools\\tailsum|'"Z:${folder//\//\\\\}"'|g' -e 's/$/\r/' "$work/block" >"$2"
}
# The README's step, in a batch file that goes on after it.
batch_block "$readme" "$work/step"
{ printf '@echo off\r\n'; cat "$work/step"; printf 'echo after the step\r\n'; } >"$work/step.bat"
batch_block "$page" "$work/seal.bat"

cd "$work"
# run_batch FILE ARG...: the batch file's status and output in $status, $out.
run_batch() {
    status=0
    out=$(wine cmd /c "$@" </dev/null 2>&1) || status=$?
}

# The README's step: the slot of --pad-to 0x8000 takes 0x8000 - 4 bytes.
slot=$(sed -n 's/.*tailsum-pack\.exe" --pad-to \(0x[0-9a-fA-F]*\) .*/\1/p' step.bat)
[ -n "$slot" ] || fail "the README's step has no --pad-to"
linked_elf app.elf 0x08000000 abc
run_batch step.bat
[ "$status" -eq 0 ] && [[ "$out" == *"after the step"* ]] || fail "the README's step with a slot that fits: status $status: $out"
[ "$(stat -c %s app.sealed)" -eq $((slot)) ] || fail "the README's step: app.sealed is not $((slot)) bytes"
linked_elf app.elf 0x08000000 "$(head -c $((slot - 3)) /dev/zero | tr '\0' x)"
run_batch step.bat
[ "$status" -eq 1 ] || fail "the README's step with a slot too small: status $status, expected 1: $out"
[[ "$out" != *"after the step"* ]] || fail "the README's step did not stop the batch file: $out"
[[ "$out" == *"tailsum-pack: "* ]] || fail "the README's step: tailsum-pack's message is not shown: $out"
[ ! -e app.sealed ] || fail "the README's step left app.sealed after a failure"
echo "README step: goes on after a seal, stops with status 1 after a failure"

printf abc >app.bin
run_batch seal.bat app.bin "app image.sealed"
[ "$status" -eq 0 ] || fail "first seal: status $status: $out"
[ "$(od -An -tx1 "app image.sealed" | tr -d ' \n')" = 616263d09865ca ] || fail "first seal: wrong image"

printf 123456789 >app.bin
run_batch seal.bat app.bin "app image.sealed"
[ "$status" -eq 0 ] || fail "second seal: status $status: $out"
[ "$(od -An -tx1 "app image.sealed" | tr -d ' \n')" = 313233343536373839882dfd2d ] || fail "second seal: wrong image"

: >app.bin
run_batch seal.bat app.bin "app image.sealed"
[ "$status" -eq 1 ] || fail "empty source: status $status, expected 1: $out"
[[ "$out" == *"[ERROR]mmap 3map file fail"* ]] || fail "empty source: the tool's message is not shown: $out"
[ ! -e "app image.sealed" ] || fail "empty source: the old image is left"
[ ! -e "app image.sealed.tmp" ] || fail "empty source: the temporary file is left"
echo "seal.bat: 3 builds as expected"
