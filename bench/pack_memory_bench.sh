#!/usr/bin/env bash
# Prints tailsum-pack's peak resident memory, as /usr/bin/time -v reports
# it, and its time for a 256 MiB slot from a raw image that fills it: OUTPUT
# alone, then with HEX and ELF; and for a sparse raw input of 6 GiB refused
# by --max-size. Each figure is also given against the slot's size.
#
# usage: bench/pack_memory_bench.sh [--build DIR] [--dir DIR]
#   --build DIR  take DIR/tailsum-pack (such as build/i686) instead of a
#                Release build made in build/bench-pack
#   --dir DIR    where the files go (default: a new folder in the system's
#                temporary folder, as mktemp makes it)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/memory_lib.sh"
memory_bench_start bench-pack pack-memory tailsum-pack -- "$@"
pack=$(memory_bench_program tailsum-pack)

slot=$((256 << 20))
head -c $((slot - 4)) /dev/urandom >"$work/full.bin"
truncate -s 6G "$work/sparse.bin"

echo "processor: $(grep -m1 "model name" /proc/cpuinfo | cut -d: -f2- | sed "s/^ *//"), family $(grep -m1 "cpu family" /proc/cpuinfo | cut -d: -f2 | tr -d " "), model $(grep -m1 "^model\s*:" /proc/cpuinfo | cut -d: -f2 | tr -d " ")"
echo "tailsum-pack: $pack ($(file -b "$pack" | cut -d, -f1-2))"
echo "slot: $slot bytes"
printf '%-40s %8s %14s %8s %10s\n' run status "peak RSS KiB" "x slot" seconds

# measure NAME ARGS...: one run under /usr/bin/time -v.
measure() {
    local name=$1
    shift
    rm -f "$work"/out.*
    local status=0
    /usr/bin/time -v -o "$work/time.txt" "$pack" -q "$@" 2>"$work/err.txt" || status=$?
    local rss seconds
    rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time.txt")
    seconds=$(awk -F': ' '/Elapsed \(wall clock\)/ {print $2}' "$work/time.txt" |
        awk -F: '{ s = 0; for (i = 1; i <= NF; i++) s = s * 60 + $i; print s }')
    printf '%-40s %8s %14s %8.3f %10s\n' "$name" "$status" "$rss" "$(echo "$rss * 1024 / $slot" | bc -l)" \
        "$seconds"
    if [ "$status" -ne 0 ] && [ "$name" != "6 GiB sparse raw, --max-size 256 MiB" ]; then
        sed 's/^/    /' "$work/err.txt"
    fi
}

measure "256 MiB slot, OUTPUT" --pad-to $slot "$work/full.bin" "$work/out.sealed"
measure "256 MiB slot, OUTPUT, HEX and ELF" --pad-to $slot --hex "$work/out.hex" --elf "$work/out.elf" \
    "$work/full.bin" "$work/out.sealed"
measure "6 GiB sparse raw, --max-size 256 MiB" --max-size $slot "$work/sparse.bin" "$work/out.sealed"
