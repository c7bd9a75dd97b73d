#!/usr/bin/env bash
# The reading client (tests/remote/remote_read) against qemu-system-arm's
# GDB server on the mps2-an385 board: a 1 MiB slot put in memory by qemu's
# loader, read byte for byte at reset (-S) and again while the core runs
# (qemu halts it for the connection and says so unasked), the core running
# again after each detach (QMP's status), an unmapped address refused
# naming it, and qemu's answer to qCRC (it has none). Then tailsum-check
# --remote on slots of 64 KiB beside it, one run after another on the same
# qemu, the core running after each: a sealed slot, its --json with
# crc32_mpeg2, a flipped byte, an erased trailer and a zlib-style trailer
# named in --json with the slot's address and size, --expect of the same
# image and of another (its first differing address), an unmapped address.
#
# usage: qemu_test.sh REMOTE_READ TAILSUM_CHECK
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
. "$root/tests/lib.sh"
. "$root/tests/remote/servers.sh"
remote_test qemu-system-arm socat
remote_read=$1 tailsum_check=$2

address=0x00100000
head -c 1048576 /dev/urandom >"$work/slot.bin"
# Slots of 64 KiB: sealed, a byte of it flipped, an erased trailer, the
# usual CRC-32 as the trailer.
/usr/bin/python3 - "$work" <<'PYTHON'
import os, sys, zlib
body = os.urandom(65532)
def trailer(crc):
    return crc.to_bytes(4, "little")
sealed = body + trailer(zlib.crc32(body, 0xFFFFFFFF) ^ 0xFFFFFFFF)
flipped = bytearray(sealed)
flipped[0x1234] ^= 0x01
for name, data in (("sealed", sealed), ("flipped", bytes(flipped)), ("erased", body + b"\xff" * 4),
                   ("zlib", body + trailer(zlib.crc32(body)))):
    open(os.path.join(sys.argv[1], name + ".bin"), "wb").write(data)
PYTHON
start_qemu "$work/slot.bin" "$address" "$work/sealed.bin" 0x00200000 "$work/flipped.bin" 0x00210000 \
    "$work/erased.bin" 0x00220000 "$work/zlib.bin" 0x00230000 ||
    { fail "qemu-system-arm did not start"; finish "qemu's GDB server"; }
target="127.0.0.1:$qemu_port"

# check NAME STATUS STATE OPTIONS ADDRESS LENGTH EXPECTED...: one session;
# its status, each EXPECTED line, the VM's status after it, and for status
# 0 with a read the bytes against the slot.
check() {
    local name=$1 want=$2 state=$3 options=$4 at=$5 length=$6 status=0
    shift 6
    rm -f "$work/read.bin"
    # shellcheck disable=SC2086 # the options are words
    timeout 30 "$remote_read" $options "$target" "$at" "$length" "$work/read.bin" >"$work/out" 2>&1 || status=$?
    local ok=yes line now
    [ "$status" -eq "$want" ] || { ok=no; echo "  status $status, not $want"; }
    for line in "$@"; do
        grep -qxF -- "$line" "$work/out" || { ok=no; echo "  no line: $line"; }
    done
    if [ "$want" -eq 0 ] && [[ " $options " != *" --no-read "* ]] && ! cmp -s "$work/read.bin" "$work/slot.bin"; then
        ok=no
        echo "  the bytes read differ from the slot"
    fi
    now=$(qemu_status)
    [ "$now" = "$state" ] || { ok=no; echo "  the VM is $now after the session, not $state"; }
    if [ "$ok" = yes ]; then
        pass "$name"
    else
        sed 's/^/  | /' "$work/out"
        fail "$name"
    fi
}

state=$(qemu_status)
[ "$state" = prelaunch ] || fail "the VM is $state before the first session, not halted at reset (prelaunch)"
check "1 MiB at reset, then detached: the core runs" 0 running "" "$address" 0x100000 \
    "packet-size: 4096" "read-size: 2048" "no-ack: no" "detach: detached"
check "1 MiB again while the core runs: halted, read, running again" 0 running "" "$address" 0x100000 \
    "detach: detached"
check "an unmapped address names it" 1 running "" 0xF0000000 16 \
    "error: error_reply request=m address=0xF0000000 length=16 code=20 system=0" "detach: detached"
check "no qCRC" 0 running "--crc --no-read" "$address" 0x100000 "crc: unsupported" "detach: detached"

# tailsum-check NAME STATUS "ARGS" EXPECTED...: slot_row on this qemu, and
# the VM running after it.
tailsum_check() {
    local name=$1 now ok=yes
    shift
    slot_row "$name" "$1" "$target" "$2" "${@:3}" || ok=no
    now=$(qemu_status)
    [ "$now" = running ] || { ok=no; echo "  the VM is $now after the check, not running"; }
    [ "$ok" = yes ] && pass "tailsum-check: $name" || fail "tailsum-check: $name"
}
slot() { echo "--address $1 --length 65536"; }
byte_at() { od -An -tx1 -j "$2" -N1 "$1" | tr -d ' ' | tr a-f A-F; }
tailsum_check "a sealed slot" 0 "$(slot 0x00200000)" "$target@0x00200000: OK"
tailsum_check "again, its --json with crc32_mpeg2" 0 "--json $(slot 0x00200000)" \
    'json: d["remote"] == "'"$target"'" and d["status"] == "OK" and d["address"] == "0x00200000" and d["size"] == 65536 and d["crc32_mpeg2"] == mpeg2("'"$work/sealed.bin"'") and d["diagnosis"] is None'
tailsum_check "a flipped byte" 1 "$(slot 0x00210000)" "$target@0x00210000: FAILED"
tailsum_check "an erased trailer" 1 "--json $(slot 0x00220000)" \
    'json: d["status"] == "FAILED" and d["diagnosis"]["code"] == "trailer-erased" and d["address"] == "0x00220000" and d["size"] == 65536 and d["crc32_mpeg2"] == mpeg2("'"$work/erased.bin"'")'
tailsum_check "a zlib-style trailer" 1 "--json $(slot 0x00230000)" \
    'json: d["status"] == "FAILED" and d["diagnosis"]["code"] == "crc32-iso-hdlc" and d["address"] == "0x00230000" and d["size"] == 65536'
tailsum_check "--expect of the image it holds" 0 "$(slot 0x00200000) --expect $work/sealed.bin" \
    "$target@0x00200000: OK"
tailsum_check "--expect of another image: the first differing address" 1 \
    "$(slot 0x00200000) --expect $work/flipped.bin" "$target@0x00200000: FAILED" \
    "tailsum-check: $target@0x00200000: the slot differs from the image of $work/flipped.bin first at 0x00201234: the device holds 0x$(byte_at "$work/sealed.bin" 0x1234) where the image holds 0x$(byte_at "$work/flipped.bin" 0x1234)"
tailsum_check "an unmapped address named" 1 "--address 0xF0000000 --length 16" \
    "$target@0xF0000000: FAILED open or read" \
    "tailsum-check: $target@0xF0000000: the server answered E14 to the read of 16 bytes at 0xF0000000: it cannot read memory there (is 0xF0000000 mapped on this target?)"

finish "qemu's GDB server"
