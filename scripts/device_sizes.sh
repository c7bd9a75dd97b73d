#!/usr/bin/env bash
# Prints the bytes of code and constants that the device image check costs
# on small cores, for each variant, compiled with -Os into sections of their
# own: what a bootloader that calls only tailsum_image_is_sealed links (the
# linker's --gc-sections drops the rest), and all five functions. Fails when
# the Cortex-M0+ goals are exceeded: 72 bytes small, 144 bytes default.
#
# usage: scripts/device_sizes.sh
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source_file="$root/src/device/tailsum_image.c"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# core|tool prefix|compiler options
cores=(
    "Cortex-M0+|arm-none-eabi-|-mcpu=cortex-m0plus -mthumb"
    "Cortex-M3|arm-none-eabi-|-mcpu=cortex-m3 -mthumb"
    "Cortex-M4|arm-none-eabi-|-mcpu=cortex-m4 -mthumb"
    "RISC-V rv32imc|riscv64-unknown-elf-|-march=rv32imc -mabi=ilp32"
    "Xtensa lx106|xtensa-lx106-elf-|"
    "MIPS32|mips-linux-gnu-|-march=mips32 -mno-abicalls -fno-pic"
)
# variant name|definition
variants=("small|-DTAILSUM_IMAGE_SMALL" "default|" "fast|-DTAILSUM_IMAGE_FAST")
goal_small=72
goal_default=144

# linked_bytes PREFIX OPTIONS OBJECT ROOT...: code and data in a program
# linked from OBJECT alone, keeping only what the ROOT functions reach.
linked_bytes() {
    local prefix=$1 options=$2 object=$3 entry=$4
    shift 4
    local keep=()
    for name in "$@"; do keep+=("-Wl,-u,$name"); done
    # shellcheck disable=SC2086 # options are words
    "${prefix}gcc" $options -nostdlib -static -Wl,--gc-sections -Wl,-e,"$entry" "${keep[@]}" "$object" -o "$work/linked.elf"
    # Literal pools (.literal on Xtensa) and small data count; ELF notes
    # and attributes do not.
    "${prefix}size" -A "$work/linked.elf" |
        awk '$1 ~ /^\.(text|rodata|data|bss|literal|sdata|srodata|sbss)/ { sum += $2 } END { print sum + 0 }'
}

echo "Bytes of code and constants, -Os; tailsum_image_is_sealed alone / all five functions:"
echo
echo "| core | small | default | fast |"
echo "|---|---|---|---|"
failures=()
for core in "${cores[@]}"; do
    IFS='|' read -r name prefix options <<<"$core"
    row="| $name |"
    for variant in "${variants[@]}"; do
        IFS='|' read -r vname definition <<<"$variant"
        object="$work/$vname.o"
        # shellcheck disable=SC2086 # options are words
        "${prefix}gcc" $options $definition -std=c99 -ffreestanding -Os -ffunction-sections -fdata-sections \
            -c "$source_file" -o "$object"
        sealed=$(linked_bytes "$prefix" "$options" "$object" tailsum_image_is_sealed)
        all=$(linked_bytes "$prefix" "$options" "$object" tailsum_image_is_sealed tailsum_crc32 tailsum_image_check_init \
            tailsum_image_check_update tailsum_image_check_final)
        row+=" $sealed / $all |"
        if [ "$name" = "Cortex-M0+" ]; then
            goal_var="goal_$vname"
            if [ -n "${!goal_var:-}" ] && [ "$sealed" -gt "${!goal_var}" ]; then
                failures+=("$name $vname: $sealed bytes, goal ${!goal_var}")
            fi
        fi
    done
    echo "$row"
done
compilers=()
for prefix in arm-none-eabi- riscv64-unknown-elf- xtensa-lx106-elf- mips-linux-gnu-; do
    compilers+=("${prefix}gcc $("${prefix}gcc" -dumpfullversion)")
done
echo
(IFS=,; echo "compilers: ${compilers[*]}" | sed 's/,/, /g')

if [ ${#failures[@]} -gt 0 ]; then
    printf 'over the size goal: %s\n' "${failures[@]}" >&2
    exit 1
fi
echo "Cortex-M0+ goals met: small <= $goal_small, default <= $goal_default bytes"
