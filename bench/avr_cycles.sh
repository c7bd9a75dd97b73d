#!/usr/bin/env bash
# Cycles per byte of the device check on AVR, for each variant, from RAM
# (tailsum_crc32) and from flash (tailsum_crc32_PF), on an ATmega328P and an
# ATmega2560 (far reads), built with -Os and counted under simavr, whose
# timers follow its count of instruction cycles.
#
# usage: bench/avr_cycles.sh   (needs gcc-avr, avr-libc, simavr)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$root/tests/lib.sh"
need_tools avr-gcc simavr
scratch_folder
variants=("small|-DTAILSUM_IMAGE_SMALL" "default|" "fast|-DTAILSUM_IMAGE_FAST")
echo "| part | variant | cycles per byte, RAM | cycles per byte, flash (_PF) |"
echo "|---|---|---|---|"
for mcu in atmega328p atmega2560; do
    for variant in "${variants[@]}"; do
        IFS='|' read -r name definition <<<"$variant"
        # shellcheck disable=SC2086 # an empty definition is no word
        avr-gcc -mmcu="$mcu" -std=c99 -Os $definition -I "$root/src/device" "$root/bench/avr_cycles.c" \
            "$root/src/device/tailsum_image.c" "$root/tests/device/avr_usart.c" -o "$work/$name.elf"
        line=$(timeout 120 simavr -m "$mcu" -f 16000000 "$work/$name.elf" </dev/null 2>&1 | grep -o 'RAM [0-9]*\.[0-9]*, flash [0-9]*\.[0-9]*')
        read -r _ ram _ flash <<<"${line//,/}"
        echo "| $mcu | $name | $ram | $flash |"
    done
done
