#!/usr/bin/env bash
# TAILSUM_CRC naming an implementation that the build lacks or the processor
# does not run: each program refuses to run with its failure status and a
# message that names the value and the implementations there are, and
# writes nothing. A name that the processor runs is accepted.
#
# usage: tests/cli/crc_choice_test.sh TAILSUM TAILSUM-CHECK TAILSUM-PACK [EMULATOR...]
#   EMULATOR  the command that runs the build's programs (a cross build)
set -euo pipefail
[ $# -ge 3 ] || { echo "usage: tests/cli/crc_choice_test.sh TAILSUM TAILSUM-CHECK TAILSUM-PACK [EMULATOR...]" >&2; exit 2; }
tailsum=$1 check=$2 pack=$3
shift 3
emulator=("$@")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }
printf 'firmware' >"$work/source.bin"

# expect STATUS OUTPUT VALUE PROGRAM ARGUMENT...: the program refuses VALUE.
expect_refusal() {
    local want=$1 output=$2 value=$3 status=0
    shift 3
    TAILSUM_CRC=$value "${emulator[@]}" "$@" >"$work/stdout" 2>"$work/stderr" || status=$?
    [ "$status" -eq "$want" ] || fail "$1 with TAILSUM_CRC=$value: status $status, not $want"
    grep -q "TAILSUM_CRC=$value: .* it runs: table slicing" "$work/stderr" ||
        fail "$1 with TAILSUM_CRC=$value: no such message: $(cat "$work/stderr")"
    [ ! -s "$work/stdout" ] || fail "$1 with TAILSUM_CRC=$value printed: $(cat "$work/stdout")"
    [ -z "$output" ] || [ ! -e "$output" ] || fail "$1 with TAILSUM_CRC=$value wrote $output"
}

# An unknown name, and one of another architecture's implementations.
for value in no_such_crc arm64_pmull pclmul; do
    status=0
    TAILSUM_CRC=$value "${emulator[@]}" "$check" "$work/source.bin" >/dev/null 2>&1 || status=$?
    [ "$value" = no_such_crc ] || [ "$status" -eq 2 ] || continue  # one that runs here
    expect_refusal 255 "$work/sealed.bin" "$value" "$tailsum" "$work/source.bin" "$work/sealed.bin"
    expect_refusal 2 "" "$value" "$check" "$work/source.bin"
    expect_refusal 2 "$work/packed.bin" "$value" "$pack" "$work/source.bin" "$work/packed.bin"
done

# The portable implementation is one that every processor runs.
TAILSUM_CRC=slicing "${emulator[@]}" "$tailsum" "$work/source.bin" "$work/sealed.bin" >/dev/null ||
    [ $? -eq 1 ] || fail "tailsum with TAILSUM_CRC=slicing failed"
TAILSUM_CRC=slicing "${emulator[@]}" "$check" -q "$work/sealed.bin" || fail "tailsum-check with TAILSUM_CRC=slicing failed"
echo "passed"
