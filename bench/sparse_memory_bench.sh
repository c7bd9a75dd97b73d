#!/usr/bin/env bash
# Prints the peak resident memory, as /usr/bin/time -v reports it, and the
# time of tailsum-check on sealed HEX, S-record and UF2 files whose image
# spans 1 GiB with 48 bytes of data (16 at the start, 28 and the trailer at
# the end, the gap 0xFF): checked as they are (OK), with --fill 0x00
# (FAILED, with the hint of 0xFF), that again under ulimit -v 600000, and
# their first 1 GiB - 1 bytes (FAILED, the diagnosis reading them all); and
# of tailsum-pack building the 1 GiB slot of the HEX with --max-size, and
# refusing it without.
#
# usage: bench/sparse_memory_bench.sh [--build DIR] [--dir DIR]
#   --build DIR  take DIR's tailsum-check and tailsum-pack (such as
#                build/i686) instead of a Release build made in
#                build/bench-sparse
#   --dir DIR    where the files go (default: a new folder in the system's
#                temporary folder, as mktemp makes it)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/memory_lib.sh"
memory_bench_start bench-sparse sparse-memory tailsum-check tailsum-pack -- "$@"
check=$(memory_bench_program tailsum-check)
pack=$(memory_bench_program tailsum-pack)

# The files, with zlib's CRC turned into tailsum's (register from 0, no
# final XOR): crc32(b, ~0) ^ ~0 is the register after b from 0.
python3 - "$work" <<'EOF'
import sys, zlib
work = sys.argv[1]
span, first, last = 1 << 30, bytes(range(16)), bytes(range(100, 128))
far = span - 32
crc, block = zlib.crc32(first, 0xFFFFFFFF), b"\xff" * (1 << 20)
for left in range(far - len(first), 0, -len(block)):
    crc = zlib.crc32(block[:min(left, len(block))], crc)
tail = last + (zlib.crc32(last, crc) ^ 0xFFFFFFFF).to_bytes(4, "little")

def hex_record(kind, offset, data):
    raw = bytes([len(data), offset >> 8 & 0xFF, offset & 0xFF, kind]) + data
    return ":" + (raw + bytes([-sum(raw) & 0xFF])).hex().upper() + "\n"

def s3(address, data):
    raw = bytes([len(data) + 5]) + address.to_bytes(4, "big") + data
    return "S3" + (raw + bytes([~sum(raw) & 0xFF])).hex().upper() + "\n"

def uf2_block(address, data, number, count):
    words = [0x0A324655, 0x9E5D5157, 0, address, len(data), number, count, 0]
    head = b"".join(w.to_bytes(4, "little") for w in words)
    return head + data + bytes(476 - len(data)) + (0x0AB16F30).to_bytes(4, "little")

open(f"{work}/sparse.hex", "w").write(hex_record(0, 0, first) + hex_record(4, 0, bytes([far >> 24, far >> 16 & 0xFF]))
                                      + hex_record(0, far & 0xFFFF, tail) + hex_record(1, 0, b""))
open(f"{work}/sparse.srec", "w").write(s3(0, first) + s3(far, tail) + "S70500000000FA\n")
open(f"{work}/sparse.uf2", "wb").write(uf2_block(0, first, 0, 2) + uf2_block(far, tail, 1, 2))
EOF

echo "processor: $(grep -m1 "model name" /proc/cpuinfo | cut -d: -f2- | sed "s/^ *//")"
echo "tailsum-check: $check ($(file -b "$check" | cut -d, -f1-2))"
printf '%-52s %8s %14s %10s\n' run status "peak RSS KiB" seconds

# measure NAME COMMAND...: one run under /usr/bin/time -v (the command may
# be a shell that limits itself first).
measure() {
    local name=$1
    shift
    rm -f "$work"/out.*
    local status=0
    /usr/bin/time -v -o "$work/time.txt" "$@" >"$work/out.txt" 2>"$work/err.txt" || status=$?
    local rss seconds
    rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time.txt")
    seconds=$(awk -F': ' '/Elapsed \(wall clock\)/ {print $2}' "$work/time.txt" |
        awk -F: '{ s = 0; for (i = 1; i <= NF; i++) s = s * 60 + $i; print s }')
    printf '%-52s %8s %14s %10s\n' "$name" "$status" "$rss" "$seconds"
}

for format in hex srec uf2; do
    measure "$format, checked" "$check" "$work/sparse.$format"
    measure "$format, --fill 0x00" "$check" --fill 0x00 "$work/sparse.$format"
    measure "$format, --fill 0x00 under ulimit -v 600000" \
        sh -c 'ulimit -v 600000 && exec "$0" "$@"' "$check" --fill 0x00 "$work/sparse.$format"
    measure "$format, --length 1 GiB - 1 (diagnosed)" "$check" --length 1073741823 "$work/sparse.$format"
done
measure "pack hex, --max-size 0x40000004 (a 1 GiB slot)" "$pack" -q --max-size 0x40000004 "$work/sparse.hex" \
    "$work/out.sealed"
measure "pack hex, no slot's size (refused: a 1 GiB gap)" "$pack" -q "$work/sparse.hex" "$work/out.sealed"
