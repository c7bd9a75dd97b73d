#!/usr/bin/env bash
# The device image check on 8-bit AVR, under simavr:
# - the installed source for an ATmega328P and an ATmega2560, each variant:
#   warning-free as strict C99 and as C++11, and its object holds no byte
#   for RAM (no .data, .rodata or .bss);
# - the C test program tests/unit/image_test.c for each variant on an ATmega2560,
#   with the tables in the first 64 KiB of flash and above it;
# - an image sealed by the installed tailsum kept in flash and checked there
#   through tailsum_image_is_sealed_PF and tailsum_crc32_PF, above 64 KiB on
#   an ATmega2560 and in the first 64 KiB on an ATmega328P.
#
# usage: avr_test.sh PREFIX   (an installed package)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
. "$root/tests/lib.sh"
need_tools avr-gcc avr-objcopy avr-nm avr-size simavr
prefix=$1
source_dir="$prefix/share/tailsum/src"
scratch_folder

strict=(-std=c99 -pedantic-errors -Wall -Wextra -Wconversion -Werror -Os)
strict_cxx=(-x c++ -std=c++11 -pedantic-errors -Wall -Wextra -Werror -Os)
variants=("default|" "small|-DTAILSUM_IMAGE_SMALL" "fast|-DTAILSUM_IMAGE_FAST")
parts=(atmega328p atmega2560)

# run_simavr NAME MCU ELF: the program prints " passed, 0 failed" on USART0
# before it stops. Each simulation takes seconds on one core, so the runs
# are only listed here; run_simulations makes them at the end, as many at a
# time as there are processors, and judges them in the order listed.
simulations=()
run_simavr() { simulations+=("$1|$2|$3"); }

run_simulations() {
    local run name mcu elf status running=0
    for run in "${simulations[@]}"; do
        IFS='|' read -r name mcu elf <<<"$run"
        (
            status=0
            timeout 300 simavr -m "$mcu" -f 16000000 "$elf" </dev/null >"$elf.out" 2>&1 || status=$?
            echo "$status" >"$elf.status"
        ) &
        running=$((running + 1))
        if [ "$running" -ge "$(nproc)" ]; then
            wait -n
            running=$((running - 1))
        fi
    done
    wait
    for run in "${simulations[@]}"; do
        IFS='|' read -r name mcu elf <<<"$run"
        status=$(cat "$elf.status")
        if [ "$status" -eq 0 ] && grep -q " passed, 0 failed" "$elf.out"; then
            pass "$name: $(grep -o '[0-9]* passed, 0 failed' "$elf.out")"
        else
            cat "$elf.out"
            fail "$name: status $status, no line with ' passed, 0 failed'"
        fi
    done
}

# symbol_address ELF NAME: the address of NAME in flash, in decimal.
symbol_address() {
    echo $((0x$(avr-nm "$1" | awk -v name="$2" '$3 == name { print $1; exit }')))
}

# A filler that pushes what follows it in program memory above 64 KiB; not
# zeros, whose CRC is 0, so that reading it instead passes no check.
head -c 65536 /dev/urandom >"$work/filler"
(cd "$work" && avr-objcopy -I binary -O elf32-avr -B avr:6 --rename-section .data=.progmem.filler,alloc,load,readonly,data,contents \
    filler filler.o)

for mcu in "${parts[@]}"; do
    for variant in "${variants[@]}"; do
        IFS='|' read -r name definition <<<"$variant"
        object="$work/check_${mcu}_$name.o"
        # shellcheck disable=SC2086 # an empty definition is no word
        if avr-gcc -mmcu="$mcu" "${strict[@]}" $definition -c "$source_dir/tailsum_image.c" -o "$object" &&
            avr-g++ -mmcu="$mcu" "${strict_cxx[@]}" $definition -c "$source_dir/tailsum_image.c" -o "$object.cxx"; then
            pass "$mcu, $name: warning-free as C99 and as C++11"
        else
            fail "$mcu, $name: warnings"
            continue
        fi
        ram=$(avr-size -A "$object" | awk '$1 ~ /^\.(data|rodata|bss)/ { sum += $2 } END { print sum + 0 }')
        [ "$ram" -eq 0 ] && pass "$mcu, $name: no byte in .data, .rodata or .bss" ||
            fail "$mcu, $name: $ram bytes in .data, .rodata and .bss"
    done
done

for variant in "${variants[@]}"; do
    IFS='|' read -r name definition <<<"$variant"
    for placement in low high; do
        elf="$work/harness_${name}_$placement.elf"
        filler=()
        [ "$placement" = high ] && filler=("$work/filler.o")
        # shellcheck disable=SC2086
        avr-gcc -mmcu=atmega2560 "${strict[@]}" $definition -I "$source_dir" -I "$root/tests/common" "${filler[@]}" \
            "$source_dir/tailsum_image.c" "$root/tests/unit/image_test.c" "$root/tests/device/avr_usart.c" -o "$elf"
        where="tables in the first 64 KiB"
        [ "$placement" = high ] && where="tables above 64 KiB"
        table=$(avr-nm "$elf" | awk '$3 ~ /^(nibble|byte)_table$/ { print $3 }')
        if [ -n "$table" ]; then
            address=$(symbol_address "$elf" "$table")
            if { [ "$placement" = high ] && [ "$address" -lt 65536 ]; } ||
                { [ "$placement" = low ] && [ "$address" -ge 65536 ]; }; then
                fail "ATmega2560, $name: $table at $address, wanted $where"
            fi
            where+=", $table at $(printf '0x%x' "$address")"
        fi
        run_simavr "ATmega2560, $name, $where" atmega2560 "$elf"
    done
done

# A sealed image in flash: a random body sealed by tailsum (status 1 is
# success), linked in as .progmem.image between image_start and image_end.
# part|its architecture|body bytes|RAM for its copy|filler
images=("atmega2560|avr:6|3000|4096|$work/filler.o" "atmega328p|avr:5|1000|1024|")
for image in "${images[@]}"; do
    IFS='|' read -r mcu arch body capacity filler <<<"$image"
    head -c "$body" /dev/urandom >"$work/body"
    status=0
    "$prefix/bin/tailsum" "$work/body" "$work/image.sealed" >/dev/null || status=$?
    [ "$status" -eq 1 ] || { fail "tailsum exits with $status sealing the image"; continue; }
    (cd "$work" && avr-objcopy -I binary -O elf32-avr -B "$arch" \
        --rename-section .data=.progmem.image,alloc,load,readonly,data,contents \
        --redefine-sym _binary_image_sealed_start=image_start --redefine-sym _binary_image_sealed_end=image_end \
        image.sealed image.o)
    for variant in "${variants[@]}"; do
        IFS='|' read -r name definition <<<"$variant"
        elf="$work/flash_${mcu}_$name.elf"
        # shellcheck disable=SC2086
        avr-gcc -mmcu="$mcu" -std=gnu99 -Wall -Wextra -Werror -Os $definition -DIMAGE_CAPACITY="$capacity" \
            -I "$source_dir" $filler "$work/image.o" "$source_dir/tailsum_image.c" "$root/tests/device/avr_flash_test.c" \
            "$root/tests/device/avr_usart.c" -o "$elf"
        address=$(symbol_address "$elf" image_start)
        if [ -n "$filler" ] && [ "$address" -lt 65536 ]; then
            fail "$mcu, $name: the image is at $address, not above 64 KiB"
        fi
        run_simavr "$mcu, $name, a sealed image of $((body + 4)) bytes in flash at $(printf '0x%x' "$address")" \
            "$mcu" "$elf"
    done
done

run_simulations
finish AVR
