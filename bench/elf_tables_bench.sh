#!/usr/bin/env bash
# The time tailsum-check and tailsum-pack take to read an ELF file of many
# sections and program headers: N sections of 4 bytes at 0x08000000 on, and
# N PT_LOADs, either each over one section ("paired") or over no section
# ("apart"). Prints, for each shape, the median wall time of RUNS runs of
# tailsum-check on the file and of tailsum-pack --elf on it.
#
# usage: bench/elf_tables_bench.sh --build BUILD_DIR [N [RUNS]]   (N: 16000, RUNS: 5 by default)
set -euo pipefail
[ "${1:-}" = --build ] && [ $# -ge 2 ] || { echo "usage: $0 --build BUILD_DIR [N [RUNS]]" >&2; exit 2; }
build=$2
count=${3:-16000}
runs=${4:-5}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# make_elf SHAPE FILE: the ELF32 file of $count sections and PT_LOADs.
make_elf() {
    python3 - "$1" "$2" "$count" <<'PYTHON'
import struct, sys
shape, path, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
ehsize, phentsize, shentsize = 52, 32, 40
phoff = ehsize
data_offset = phoff + n * phentsize
names = b"\0" + b"".join(b".s%d\0" % i for i in range(n)) + b".shstrtab\0"
names_offset = data_offset + 4 * n
shoff = (names_offset + len(names) + 3) // 4 * 4
shnum = n + 2
out = bytearray(struct.pack("<4sBBBB8xHHIIIIIHHHHHH", b"\x7fELF", 1, 1, 1, 0, 2, 40, 1, 0x08000001, phoff, shoff,
                            0, ehsize, phentsize, n, shentsize, shnum, shnum - 1))
for i in range(n):
    address = 0x08000000 + 4 * i
    offset = data_offset + 4 * i if shape == "paired" else 0  # "apart": over the headers only
    size = 4 if shape == "paired" else 16
    out += struct.pack("<8I", 1, offset, address, address, size, size, 5, 4)
out += b"".join(struct.pack("<I", i) for i in range(n))
out += names
out += bytes(shoff - len(out))
out += bytes(shentsize)
name_at = 1
for i in range(n):
    out += struct.pack("<10I", name_at, 1, 6, 0x08000000 + 4 * i, data_offset + 4 * i, 4, 0, 0, 4, 0)
    name_at += len(b".s%d\0" % i)
out += struct.pack("<10I", name_at, 3, 0, 0, names_offset, len(names), 0, 0, 1, 0)
open(path, "wb").write(out)
PYTHON
}

# median_seconds COMMAND...: the median wall time of $runs runs (any status).
median_seconds() {
    local times=()
    for _ in $(seq "$runs"); do
        local start end
        start=$(date +%s.%N)
        "$@" >/dev/null 2>&1 || true
        end=$(date +%s.%N)
        times+=("$(echo "$end - $start" | bc)")
    done
    printf '%s\n' "${times[@]}" | sort -n | sed -n "$(((runs + 1) / 2))p"
}

printf '%-8s %10s %10s %22s %26s\n' shape sections segments "tailsum-check (s)" "tailsum-pack --elf (s)"
for shape in paired apart; do
    make_elf "$shape" "$work/$shape.elf"
    check=$(median_seconds "$build/tailsum-check" "$work/$shape.elf")
    pack=$(median_seconds "$build/tailsum-pack" -q --elf "$work/$shape.sealed.elf" "$work/$shape.elf" \
        "$work/$shape.sealed")
    printf '%-8s %10d %10d %22.3f %26.3f\n' "$shape" "$count" "$count" "$check" "$pack"
done
