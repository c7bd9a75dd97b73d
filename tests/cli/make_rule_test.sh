#!/usr/bin/env bash
# The makefile rule that the README shows under "In a build", taken from the
# README as it stands and run with GNU make against the built programs: a
# first seal, a build with nothing to do, a changed source over a stale
# image, an empty source and one too large for the slot, which must fail the
# build with tailsum-pack's message and leave neither the old image nor a
# temporary file.
#
# usage: tests/cli/make_rule_test.sh README TAILSUM-PACK TAILSUM-CHECK [EMULATOR...]
#   EMULATOR  the command that runs the build's programs (a cross build)
set -euo pipefail
[ $# -ge 3 ] || { echo "usage: tests/cli/make_rule_test.sh README TAILSUM-PACK TAILSUM-CHECK [EMULATOR...]" >&2; exit 2; }
readme=$1 pack=$2 check=$3
shift 3
emulator="$*"
command -v make >/dev/null || { echo "skipped: make is not installed"; exit 77; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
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

# The first make block after the heading.
awk '/^## In a build/ { section = 1 } section && /^```make$/ { inside = 1; next }
     inside && /^```$/ { exit } inside { print }' "$readme" >"$work/project/Makefile"
grep -q '^fw.sealed:' "$work/project/Makefile" || fail "no fw.sealed rule in the README's \"In a build\" section"

cd "$work/project"
# run_make TARGET: make's status, standard output and error in $status, $out, $err.
run_make() {
    status=0
    make "$1" >"$work/out" 2>"$work/err" || status=$?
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
grep -qxF "fw.sealed: 7 bytes at 0x00000000-0x00000006, crc 0xca6598d0" <<<"$out" || fail "no success line: $out"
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
