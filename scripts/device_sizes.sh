#!/usr/bin/env bash
# Prints the bytes of code and constants that the device image check costs
# on small cores, for each variant, compiled with -Os into sections of their
# own: what a bootloader that calls only tailsum_image_is_sealed links (the
# linker's --gc-sections drops the rest), and all five functions; on AVR
# also tailsum_image_is_sealed_PF alone and all seven. Also the bytes of RAM
# (.data and .bss; on AVR the linker puts .rodata there too) that the most
# of any variant takes. Fails when the Cortex-M0+ goals are exceeded (72
# bytes small, 144 bytes default) or the check takes RAM anywhere.
#
# usage: scripts/device_sizes.sh
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source_file="$root/src/device/tailsum_image.c"
. "$root/tests/lib.sh"
need_tools arm-none-eabi-gcc riscv64-unknown-elf-gcc xtensa-lx106-elf-gcc mips-linux-gnu-gcc avr-gcc
scratch_folder

# The functions linked: the first alone, then all of them.
five="tailsum_image_is_sealed tailsum_crc32 tailsum_image_check_init tailsum_image_check_update tailsum_image_check_final"
seven="tailsum_image_is_sealed_PF tailsum_crc32_PF $five"
# core|tool prefix|compiler options|functions
cores=(
    "Cortex-M0+|arm-none-eabi-|-mcpu=cortex-m0plus -mthumb|$five"
    "Cortex-M3|arm-none-eabi-|-mcpu=cortex-m3 -mthumb|$five"
    "Cortex-M4|arm-none-eabi-|-mcpu=cortex-m4 -mthumb|$five"
    "RISC-V rv32imc|riscv64-unknown-elf-|-march=rv32imc -mabi=ilp32|$five"
    "Xtensa lx106|xtensa-lx106-elf-||$five"
    "MIPS32|mips-linux-gnu-|-march=mips32 -mno-abicalls -fno-pic|$five"
    "ATmega328P|avr-|-mmcu=atmega328p|$five"
    "ATmega328P, _PF|avr-|-mmcu=atmega328p|$seven"
)
# variant name|definition
variants=("small|-DTAILSUM_IMAGE_SMALL" "default|" "fast|-DTAILSUM_IMAGE_FAST")
goal_small=72
goal_default=144

# linked_bytes PREFIX OPTIONS OBJECT ROOT...: code and data in a program
# linked from OBJECT alone, keeping only what the ROOT functions reach, then
# its bytes of RAM.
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
        awk '$1 ~ /^\.(text|rodata|data|bss|literal|sdata|srodata|sbss)/ { sum += $2 }
             $1 ~ /^\.(data|bss|sdata|sbss|noinit)/ { ram += $2 } END { print sum + 0, ram + 0 }'
}

echo "Bytes of code and constants, -Os; tailsum_image_is_sealed alone / all five functions"
echo "(_PF: tailsum_image_is_sealed_PF alone / all seven); bytes of RAM of any variant:"
echo
echo "| core | small | default | fast | RAM |"
echo "|---|---|---|---|---|"
failures=()
for core in "${cores[@]}"; do
    IFS='|' read -r name prefix options functions <<<"$core"
    read -ra roots <<<"$functions"
    row="| $name |"
    most_ram=0
    for variant in "${variants[@]}"; do
        IFS='|' read -r vname definition <<<"$variant"
        object="$work/$vname.o"
        # shellcheck disable=SC2086 # options are words
        "${prefix}gcc" $options $definition -std=c99 -ffreestanding -Os -ffunction-sections -fdata-sections \
            -c "$source_file" -o "$object"
        read -r sealed ram <<<"$(linked_bytes "$prefix" "$options" "$object" "${roots[0]}")"
        read -r all all_ram <<<"$(linked_bytes "$prefix" "$options" "$object" "${roots[@]}")"
        row+=" $sealed / $all |"
        for bytes in "$ram" "$all_ram"; do [ "$bytes" -le "$most_ram" ] || most_ram=$bytes; done
        if [ "$name" = "Cortex-M0+" ]; then
            goal_var="goal_$vname"
            if [ -n "${!goal_var:-}" ] && [ "$sealed" -gt "${!goal_var}" ]; then
                failures+=("$name $vname: $sealed bytes, goal ${!goal_var}")
            fi
        fi
    done
    [ "$most_ram" -eq 0 ] || failures+=("$name: $most_ram bytes of RAM")
    echo "$row $most_ram |"
done
compilers=()
for prefix in arm-none-eabi- riscv64-unknown-elf- xtensa-lx106-elf- mips-linux-gnu- avr-; do
    compilers+=("${prefix}gcc $("${prefix}gcc" -dumpfullversion 2>/dev/null || "${prefix}gcc" -dumpversion)")
done
echo
(IFS=,; echo "compilers: ${compilers[*]}" | sed 's/,/, /g')

if [ ${#failures[@]} -gt 0 ]; then
    printf "over a goal: %s\n" "${failures[@]}" >&2
    exit 1
fi
echo "Cortex-M0+ goals met: small <= $goal_small, default <= $goal_default bytes; no RAM on any core"
