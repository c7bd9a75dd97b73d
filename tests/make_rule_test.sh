#!/usr/bin/env bash
# The makefile rule that the README shows under "In a build", taken from the
# README as it stands and run with GNU make against the built programs: a
# first seal, a build with nothing to do, a changed source over a stale
# image, and an empty source, which the tool refuses without touching the
# destination: the build must then fail with the tool's message and leave
# neither the old image nor a temporary file.
#
# usage: tests/make_rule_test.sh README TAILSUM TAILSUM-CHECK [EMULATOR...]
#   EMULATOR  the command that runs the build's programs (a cross build)
set -euo pipefail
[ $# -ge 3 ] || { echo "usage: tests/make_rule_test.sh README TAILSUM TAILSUM-CHECK [EMULATOR...]" >&2; exit 2; }
readme=$1 tool=$2 check=$3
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
wrap tailsum "$tool"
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

# An empty source: refused, with the tool's message, and no image left.
: >fw.bin
touch -d @1000000000 fw.sealed
run_make release
[ "$status" -ne 0 ] || fail "make with an empty source succeeded"
# (The number is the source's descriptor, which depends on what make passes on.)
grep -qE '^\[ERROR\]mmap [0-9]+map file fail $' <<<"$err" || fail "the tool's message is not shown: $err"
[ ! -e fw.sealed ] || fail "the old image was left after a failed seal"
no_temporary "a failed seal"
echo "an empty source fails the build, shows the tool's message and leaves no image"
