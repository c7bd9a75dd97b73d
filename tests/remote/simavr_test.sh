#!/usr/bin/env bash
# The reading client (tests/remote/remote_read) against simavr's GDB server
# (-g, port 1234 only) on an ATmega328P: its flash, at address 0 for the
# debugger, read byte for byte in reads of 256 bytes (simavr offers no
# PacketSize, and reads of much more end it), and its answer to qCRC (it
# has none). simavr prints nothing into a pipe, so the port is watched until
# it listens. Every script running simavr -g holds one lock, so that they
# take the port in turn. Then tailsum-check --remote on the flash, which
# holds a sealed image at 0: OK, its --json with crc32_mpeg2, --expect of
# the HEX file that simavr loaded, and a slot one byte short.
#
# usage: simavr_test.sh REMOTE_READ TAILSUM_CHECK
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
. "$root/tests/lib.sh"
. "$root/tests/remote/servers.sh"
remote_test simavr
remote_read=$1 tailsum_check=$2

# Flash: "rjmp ." at 0, so that the core spins after the detach, then
# random bytes, sealed (30000 bytes in all); as Intel HEX, which simavr
# loads with -m and -f.
/usr/bin/python3 -c '
import os, sys, zlib
body = b"\xff\xcf" + os.urandom(29994)
flash = body + (zlib.crc32(body, 0xFFFFFFFF) ^ 0xFFFFFFFF).to_bytes(4, "little")
open(sys.argv[1], "wb").write(flash)
with open(sys.argv[2], "w") as hex_file:
    for at in range(0, len(flash), 16):
        record = bytes([len(flash[at:at + 16]), at >> 8, at & 0xFF, 0]) + flash[at:at + 16]
        hex_file.write(":%s%02X\n" % (record.hex().upper(), -sum(record) & 0xFF))
    hex_file.write(":00000001FF\n")' "$work/flash.bin" "$work/flash.hex"
length=$(stat -c %s "$work/flash.bin")

hold_simavr_port
if listening 1234; then
    fail "port 1234 is taken by another program: simavr cannot listen"
    finish "simavr's GDB server"
fi
simavr -g -m atmega328p -f 16000000 "$work/flash.hex" </dev/null >"$work/simavr.out" 2>&1 &
simavr_pid=$!
started_pids+=("$simavr_pid")
wait_for_listener 1234 "$simavr_pid" || { cat "$work/simavr.out"; fail "simavr does not listen on 1234"; }

status=0
timeout 30 "$remote_read" --crc 127.0.0.1:1234 0 "$length" "$work/read.bin" >"$work/out" 2>&1 || status=$?
if [ "$status" -eq 0 ] && grep -qx "packet-size: 0" "$work/out" && grep -qx "read-size: 256" "$work/out" &&
    cmp -s "$work/read.bin" "$work/flash.bin"; then
    pass "the flash read byte for byte in reads of 256 bytes"
else
    sed 's/^/  | /' "$work/out"
    fail "the flash read: status $status"
fi
grep -qx "crc: unsupported" "$work/out" && pass "no qCRC" || fail "simavr's qCRC: $(grep '^crc' "$work/out")"
sed -n 's/^\(supported\|stop\|detach\): /simavr'"'"'s &/p' "$work/out"

target=127.0.0.1:1234
row() { slot_row "$@" && pass "tailsum-check: $1" || fail "tailsum-check: $1"; }
row "the sealed flash slot at 0" 0 "$target" "--address 0 --length $length" "$target@0x00000000: OK"
row "its --json with crc32_mpeg2" 0 "$target" "--json --address 0 --length $length" \
    'json: d["status"] == "OK" and d["address"] == "0x00000000" and d["size"] == '"$length"' and d["crc32_mpeg2"] == mpeg2("'"$work/flash.bin"'")'
row "--expect of the HEX file simavr loaded" 0 "$target" "--address 0 --length $length --expect $work/flash.hex" \
    "$target@0x00000000: OK"
row "a slot one byte short" 1 "$target" "--address 0 --length $((length - 1))" "$target@0x00000000: FAILED"
stop_server "$simavr_pid"

finish "simavr's GDB server"
