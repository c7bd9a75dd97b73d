#!/usr/bin/env bash
# The reading client's time for a 1 MiB slot from qemu-system-arm's GDB
# server (mps2-an385, the slot put in by qemu's loader, sealed) beside
# gdb's own "dump binary memory" of the same bytes, runs interleaved.
# Prints, for each, the median of the runs: the client's read alone (as
# remote_read times it) and its whole session (connect, read, detach);
# tailsum-check --remote's whole run (connect, read, judge, detach), which
# must say OK; gdb's whole session, its connect and detach alone, and the
# difference, its dump. Both copies are checked against the slot. Then,
# against the fake server of tests/remote/ (which answers qCRC), a 4 MiB
# --expect, raw and as Intel HEX (objcopy's records of 16 bytes: 262144
# pieces): the bytes read (from the server's log) and the time, by qCRC
# and with qCRC refused.
#
# usage: bench/remote_bench.sh [--build BUILD_DIR] [--runs N]
#   (default build/native, 7 runs; pin it with taskset to compare like
#   with like). Needs qemu-system-arm, gdb-multiarch, socat, objcopy and
#   Debian's python3.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$root/build/native"
runs=7
while [ $# -gt 0 ]; do
    case $1 in
    --build) build=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    *) echo "usage: $0 [--build BUILD_DIR] [--runs N]" >&2; exit 2 ;;
    esac
done
. "$root/tests/lib.sh"
. "$root/tests/remote/servers.sh"
need_tools qemu-system-arm gdb-multiarch socat objcopy
cmake --build "$build" --target remote_read tailsum-check >/dev/null
client="$build/tests/remote_read"
check="$build/tailsum-check"
scratch_folder
stop_servers_on_exit

address=0x00100000
# A sealed slot: random bytes and their CRC from 0, least significant byte first.
/usr/bin/python3 -c '
import os, sys, zlib
body = os.urandom(1048572)
sys.stdout.buffer.write(body + (zlib.crc32(body, 0xFFFFFFFF) ^ 0xFFFFFFFF).to_bytes(4, "little"))' >"$work/slot.bin"
start_qemu "$work/slot.bin" "$address"
target="127.0.0.1:$qemu_port"

# seconds COMMAND...: runs it, its output to $work/out, and prints its wall time.
seconds() {
    local start=$EPOCHREALTIME
    "$@" >"$work/out" 2>&1
    awk -v end="$EPOCHREALTIME" -v start="$start" 'BEGIN { printf "%.6f\n", end - start }'
}
median() { sort -n | awk '{ v[NR] = $1 } END { printf "%.3f", v[int((NR + 1) / 2)] }'; }

gdb_session=(gdb-multiarch -nx -batch -ex "target remote $target")
: >"$work/client_read" >"$work/client_whole" >"$work/check_whole" >"$work/gdb_whole" >"$work/gdb_connect"
for _ in $(seq "$runs"); do
    seconds "$client" "$target" "$address" 0x100000 "$work/client.bin" >>"$work/client_whole"
    sed -n 's/^read: .* in \([0-9.]*\) s$/\1/p' "$work/out" >>"$work/client_read"
    cmp -s "$work/client.bin" "$work/slot.bin" || { echo "remote_read's bytes differ from the slot" >&2; exit 1; }
    seconds "$check" --remote "$target" --address "$address" --length 0x100000 >>"$work/check_whole"
    grep -qx "$target@0x00100000: OK" "$work/out" || { cat "$work/out" >&2; exit 1; }
    seconds "${gdb_session[@]}" -ex "dump binary memory $work/gdb.bin $address $((address + 0x100000))" \
        -ex detach >>"$work/gdb_whole"
    cmp -s "$work/gdb.bin" "$work/slot.bin" || { echo "gdb's bytes differ from the slot" >&2; exit 1; }
    seconds "${gdb_session[@]}" -ex detach >>"$work/gdb_connect"
done

client_read=$(median <"$work/client_read")
client_whole=$(median <"$work/client_whole")
check_whole=$(median <"$work/check_whole")
gdb_whole=$(median <"$work/gdb_whole")
gdb_connect=$(median <"$work/gdb_connect")
printf '1 MiB from qemu-system-arm mps2-an385, median of %d runs:\n' "$runs"
printf '  remote_read:   read %s s, whole session %s s\n' "$client_read" "$client_whole"
printf '  tailsum-check --remote: whole run %s s (connect, read, judge, detach)\n' "$check_whole"
printf '  gdb-multiarch: dump binary memory %.3f s (whole session %s s, connect and detach alone %s s)\n' \
    "$(awk -v a="$gdb_whole" -v b="$gdb_connect" 'BEGIN { print a - b }')" "$gdb_whole" "$gdb_connect"
stop_server "$qemu_pid"

# A 4 MiB --expect against the fake server: by qCRC after a sample, and read
# where the server has no qCRC.
/usr/bin/python3 -c '
import os, sys, zlib
body = os.urandom(4194300)
sys.stdout.buffer.write(body + (zlib.crc32(body, 0xFFFFFFFF) ^ 0xFFFFFFFF).to_bytes(4, "little"))' >"$work/big.bin"
objcopy -I binary -O ihex --change-addresses 0x08000000 "$work/big.bin" "$work/big.hex"
printf '4 MiB --expect against tests/remote/fake_gdb_server.py, median of %d runs:\n' "$runs"
for crc in right none; do
    for expect in big.bin big.hex; do
        : >"$work/expect_whole"
        for _ in $(seq "$runs"); do
            rm -f "$work/fake.log"
            start_fake_server "$work/fake.log" --memory "$work/big.bin" --base 0x08000000 --connections 1 --crc "$crc"
            seconds "$check" --remote "127.0.0.1:$fake_port" --address 0x08000000 --length 0x400000 \
                --expect "$work/$expect" >>"$work/expect_whole"
            grep -qx "127.0.0.1:$fake_port@0x08000000: OK" "$work/out" || { cat "$work/out" >&2; exit 1; }
            stop_server "$fake_pid"
        done
        read_bytes=$(sed -n 's/^m[0-9a-f]*,\([0-9a-f]*\)$/\1/p' "$work/fake.log" | while read -r n; do echo $((0x$n)); done |
            awk '{ s += $1 } END { print s + 0 }')
        printf '  qCRC %s, %s: %s s, %s bytes read, %s qCRC requests\n' \
            "$([ "$crc" = right ] && echo answered || echo refused)" "$expect" \
            "$(median <"$work/expect_whole")" "$read_bytes" "$(grep -c '^qCRC:' "$work/fake.log" || true)"
    done
done
