#!/usr/bin/env bash
# The reading client's time for a 1 MiB slot from qemu-system-arm's GDB
# server (mps2-an385, the slot put in by qemu's loader) beside gdb's own
# "dump binary memory" of the same bytes, runs interleaved. Prints, for
# each, the median of the runs: the client's read alone (as remote_read
# times it) and its whole session (connect, read, detach); gdb's whole
# session, its connect and detach alone, and the difference, its dump.
# Both copies are checked against the slot.
#
# usage: bench/remote_bench.sh [--build BUILD_DIR] [--runs N]
#   (default build/native, 7 runs; pin it with taskset to compare like
#   with like). Needs qemu-system-arm, gdb-multiarch and socat.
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
need_tools qemu-system-arm gdb-multiarch socat
cmake --build "$build" --target remote_read >/dev/null
client="$build/tests/remote_read"
scratch_folder
stop_servers_on_exit

address=0x00100000
head -c 1048576 /dev/urandom >"$work/slot.bin"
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
: >"$work/client_read" >"$work/client_whole" >"$work/gdb_whole" >"$work/gdb_connect"
for _ in $(seq "$runs"); do
    seconds "$client" "$target" "$address" 0x100000 "$work/client.bin" >>"$work/client_whole"
    sed -n 's/^read: .* in \([0-9.]*\) s$/\1/p' "$work/out" >>"$work/client_read"
    cmp -s "$work/client.bin" "$work/slot.bin" || { echo "remote_read's bytes differ from the slot" >&2; exit 1; }
    seconds "${gdb_session[@]}" -ex "dump binary memory $work/gdb.bin $address $((address + 0x100000))" \
        -ex detach >>"$work/gdb_whole"
    cmp -s "$work/gdb.bin" "$work/slot.bin" || { echo "gdb's bytes differ from the slot" >&2; exit 1; }
    seconds "${gdb_session[@]}" -ex detach >>"$work/gdb_connect"
done

client_read=$(median <"$work/client_read")
client_whole=$(median <"$work/client_whole")
gdb_whole=$(median <"$work/gdb_whole")
gdb_connect=$(median <"$work/gdb_connect")
printf '1 MiB from qemu-system-arm mps2-an385, median of %d runs:\n' "$runs"
printf '  remote_read:   read %s s, whole session %s s\n' "$client_read" "$client_whole"
printf '  gdb-multiarch: dump binary memory %.3f s (whole session %s s, connect and detach alone %s s)\n' \
    "$(awk -v a="$gdb_whole" -v b="$gdb_connect" 'BEGIN { print a - b }')" "$gdb_whole" "$gdb_connect"
