#!/usr/bin/env bash
# The makefile rules that the README shows under "In a build", taken from the
# README as they stand and run with GNU make against the built programs.
# The raw image's rule: a first seal, a build with nothing to do, a changed
# source over a stale image, an empty source and one too large for the slot,
# which must fail the build with tailsum-pack's message and leave neither the
# old image nor a temporary file. The linked ELF's rule, with an ELF linked
# here: a first build of the default goal writes the slot, its HEX and its
# ELF; each of the three, removed, is made again, and a build after that has
# nothing to do.
#
# usage: tests/cli/make_rule_test.sh README TAILSUM-PACK TAILSUM-CHECK [EMULATOR...]
#   EMULATOR  the command that runs the build's programs (a cross build)
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
[ $# -ge 3 ] || { echo "usage: tests/cli/make_rule_test.sh README TAILSUM-PACK TAILSUM-CHECK [EMULATOR...]" >&2; exit 2; }
readme=$(cd "$(dirname "$1")" && pwd)/$(basename "$1") pack=$2 check=$3
shift 3
emulator="$*"
need_tools make as ld

scratch_folder
fail() { echo "FAILED: $*" >&2; exit 1; }

# The programs under the names the rule uses, in front of the emulator if any.
mkdir "$work/bin" "$work/project"
wrap() { # wrap NAME PROGRAM
    printf '#!/bin/sh\nexec %s "%s" "$@"\n' "$emulator" "$2" >"$work/bin/$1"
    chmod +x "$work/bin/$1"
}
wrap tailsum-pack "$pack"
wrap tailsum-check "$check"
export PATH="$work/bin:$PATH"

# make_block N: the Nth make block after the heading.
make_block() {
    awk -v wanted="$1" '/^## In a build/ { section = 1 }
        section && /^```make$/ { inside = 1; blocks++; next }
        inside && /^```$/ { inside = 0; if (blocks == wanted) exit; next }
        inside && blocks == wanted { print }' "$readme"
}
make_block 1 >"$work/project/Makefile"
grep -q '^fw.sealed:' "$work/project/Makefile" || fail "no fw.sealed rule in the README's \"In a build\" section"

cd "$work/project"
# run_make [TARGET]: make's status, standard output and error in $status, $out, $err.
run_make() {
    status=0
    make "$@" >"$work/out" 2>"$work/err" || status=$?
    out=$(cat "$work/out") err=$(cat "$work/err")
}
hex() { od -An -tx1 "$1" | tr -s ' \n' ' '; }
no_temporary() {
    local left
    left=$(ls -A | grep -vxE 'Makefile|fw.bin|fw.sealed' || true)
    [ -z "$left" ] || fail "$1 left: $left"
}

# A first seal, and the release check on it.
printf abc >fw.bin
run_make release
[ "$status" -eq 0 ] || fail "make release: status $status: $err"
[ "$(hex fw.sealed)" = " 61 62 63 d0 98 65 ca " ] || fail "sealed abc: $(hex fw.sealed)"
grep -qxF "fw.sealed: 7 bytes at 0x00000000-0x00000006, crc 0xCA6598D0, image 3 bytes, 0.0% of --max-size" <<<"$out" || fail "no success line: $out"
no_temporary "a seal"
echo "sealed: 61 62 63 d0 98 65 ca"

run_make fw.sealed
[ "$status" -eq 0 ] && grep -q "up to date" <<<"$out" || fail "a second make: status $status: $out $err"
echo "nothing to do when fw.bin has not changed"

# A changed source over an image that is now stale.
printf 'abcd' >fw.bin
touch -d @1000000000 fw.sealed
run_make release
[ "$status" -eq 0 ] || fail "make after a change: status $status: $err"
[ "$(hex fw.sealed)" = " 61 62 63 64 0d 12 c6 cc " ] || fail "the stale image was not sealed again: $(hex fw.sealed)"
no_temporary "a second seal"
echo "a stale image is sealed again"

# An empty source and one that the slot cannot hold: refused with
# tailsum-pack's message, and no image left. SOURCE|the message.
slot=$(sed -n 's/^SLOT_SIZE = //p' Makefile)
empty_text="tailsum-pack: INPUT fw.bin is empty; there is nothing to seal"
too_large_text="sealed, $((slot + 1)) bytes, more than the $slot bytes of --max-size $slot"
for case in "empty|$empty_text" "$((slot - 3)) bytes|$too_large_text"; do
    IFS='|' read -r what text <<<"$case"
    if [ "$what" = empty ]; then : >fw.bin; else head -c $((slot - 3)) /dev/zero >fw.bin; fi
    touch -d @1000000000 fw.sealed
    run_make release
    [ "$status" -ne 0 ] || fail "make with an $what source succeeded"
    grep -qF "$text" <<<"$err" || fail "the $what source fails without tailsum-pack's message: $err"
    [ ! -e fw.sealed ] || fail "the old image was left after the $what source failed"
    no_temporary "a failed seal"
    echo "a source of $what fails the build, shows tailsum-pack's message and leaves no image"
done

# The linked ELF's rule, in a project of its own.
mkdir "$work/elf-project"
cd "$work/elf-project"
make_block 2 >Makefile
grep -q '^app.sealed app.hex app.sealed.elf &: app.elf' Makefile ||
    fail "no grouped rule for app.sealed, app.hex and app.sealed.elf in the README's \"In a build\" section"
make_version=$(make --version | sed -n '1s/^GNU Make \([0-9]*\.[0-9]*\).*/\1/p')
if [ -z "$make_version" ] || [ "$(printf '%s\n' 4.3 "$make_version" | sort -V | head -n 1)" != 4.3 ]; then
    echo "skipped the grouped rule: it needs GNU make 4.3 or later, this is ${make_version:-not GNU make}"
    exit 0
fi
address=$(sed -n 's/^SLOT_ADDRESS = //p' Makefile)
slot=$(sed -n 's/^SLOT_SIZE = //p' Makefile)
linked_elf app.elf "$address" abc
outputs=(app.sealed app.hex app.sealed.elf)
run_make
[ "$status" -eq 0 ] || fail "make with the linked ELF: status $status: $err"
for output in "${outputs[@]}"; do [ -s "$output" ] || fail "the first build wrote no $output"; done
[ "$(stat -c %s app.sealed)" -eq $((slot)) ] || fail "app.sealed is not the $((slot)) bytes of the slot"
[ "$(head -c 3 app.sealed)" = abc ] || fail "app.sealed does not start with the linked bytes"
tailsum-check --quiet app.sealed || fail "app.sealed is not sealed"
grep -qF "app.sealed: $((slot)) bytes at $(printf '0x%08x' "$address")-" <<<"$out" || fail "no success line: $out"
echo "the linked ELF's rule writes app.sealed, app.hex and app.sealed.elf"
first_run=$(cat "${outputs[@]}" | od -An -tx1)

# up_to_date WHAT: a make that runs nothing.
up_to_date() {
    run_make
    [ "$status" -eq 0 ] && grep -q "Nothing to be done" <<<"$out" && ! grep -q tailsum-pack <<<"$out" ||
        fail "make $1 ran the rule again: status $status: $out $err"
}
up_to_date "after the first build"
for output in "${outputs[@]}"; do
    rm "$output"
    run_make
    [ "$status" -eq 0 ] || fail "make after rm $output: status $status: $err"
    [ -s "$output" ] || fail "rm $output; make did not make it again"
    [ "$(cat "${outputs[@]}" | od -An -tx1)" = "$first_run" ] || fail "rm $output; make wrote other bytes"
    up_to_date "after rm $output; make"
    echo "rm $output; make: made again, and a second make has nothing to do"
done
