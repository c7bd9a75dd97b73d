#!/usr/bin/env bash
# The reading client (tests/remote/remote_read) against qemu-system-arm's
# GDB server on the mps2-an385 board: a 1 MiB slot put in memory by qemu's
# loader, read byte for byte at reset (-S) and again while the core runs
# (qemu halts it for the connection and says so unasked), the core running
# again after each detach (QMP's status), an unmapped address refused
# naming it, and qemu's answer to qCRC (it has none).
#
# usage: qemu_test.sh REMOTE_READ
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
. "$root/tests/lib.sh"
. "$root/tests/remote/servers.sh"
remote_test qemu-system-arm socat
remote_read=$1

address=0x00100000
head -c 1048576 /dev/urandom >"$work/slot.bin"
start_qemu "$work/slot.bin" "$address" || { fail "qemu-system-arm did not start"; finish "qemu's GDB server"; }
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

finish "qemu's GDB server"
