#!/usr/bin/env bash
# The device image check where the host suites do not run it, and the
# Cortex-M example end to end:
# - the C test program tests/unit/image_test.c for each variant on big-endian
#   MIPS32 under qemu-mips, and bare metal on the example's Cortex-M3
#   (mps2-an385) under qemu-system-arm, built warning-free as strict C99;
# - the same bare metal on Cortex-M0 and RISC-V rv32 (bare_metal_test.sh),
#   and on AVR under simavr with images in flash (avr_test.sh);
# - the ATmega328P bootloader of doc/device.md under simavr (avr_boot_test.sh);
# - examples/cortex-m built against the installed package: its slot as raw
#   image, Intel HEX and ELF (for a debugger) checked against objcopy and the CRC, booted
#   from each, with one byte of the slot flipped, and with no application
#   in the slot.
#
# usage: device_test.sh --build BUILD_DIR   (installs it under a scratch folder)
#        device_test.sh --prefix PREFIX     (an installed package)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
. "$root/tests/lib.sh"
# Its own tools and those of bare_metal_test.sh, avr_test.sh and avr_boot_test.sh.
need_tools mips-linux-gnu-gcc qemu-mips arm-none-eabi-gcc qemu-system-arm arm-none-eabi-objcopy \
    riscv64-unknown-elf-gcc qemu-system-riscv32 avr-gcc avr-gdb simavr
scratch_folder
package_prefix stage "$@"

strict=(-std=c99 -pedantic-errors -Wall -Wextra -Wconversion -Werror -O2)
variants=("default|" "small|-DTAILSUM_IMAGE_SMALL" "fast|-DTAILSUM_IMAGE_FAST")
example="$root/examples/cortex-m"
qemu_m3=(qemu-system-arm -M mps2-an385 -nographic -semihosting-config enable=on,target=native)

# expect_run NAME STATUS TEXT COMMAND...: COMMAND exits with STATUS and
# prints a line holding TEXT.
expect_run() {
    local name=$1 want_status=$2 want_text=$3 status=0
    shift 3
    timeout 120 "$@" </dev/null >"$work/out" 2>&1 || status=$?
    if [ "$status" -eq "$want_status" ] && grep -qF -- "$want_text" "$work/out"; then
        pass "$name: $(grep -F -- "$want_text" "$work/out" | head -n 1)"
    else
        cat "$work/out"
        fail "$name: status $status, expected $want_status and a line with '$want_text'"
    fi
}

for variant in "${variants[@]}"; do
    IFS='|' read -r name definition <<<"$variant"
    # shellcheck disable=SC2086 # an empty definition is no word
    mips-linux-gnu-gcc "${strict[@]}" $definition -static -I "$root/src/device" -I "$root/tests/common" \
        "$root/tests/unit/image_test.c" "$root/src/device/tailsum_image.c" -o "$work/mips_$name"
    expect_run "MIPS32, $name" 0 " passed, 0 failed" qemu-mips "$work/mips_$name"

    # shellcheck disable=SC2086
    arm-none-eabi-gcc -mcpu=cortex-m3 -mthumb "${strict[@]}" $definition -I "$root/src/device" -I "$root/tests/common" \
        "$root/tests/unit/image_test.c" "$root/src/device/tailsum_image.c" "$example/startup.c" \
        --specs=rdimon.specs -nostartfiles -T "$example/image.ld" \
        -Wl,--defsym=FLASH_ORIGIN=0,--defsym=FLASH_LENGTH=4M -o "$work/m3_$name.elf"
    expect_run "Cortex-M3 bare metal, $name" 0 " passed, 0 failed" "${qemu_m3[@]}" -kernel "$work/m3_$name.elf"
done

bash "$root/tests/device/bare_metal_test.sh" || fail "the check bare metal on Cortex-M0 and RISC-V"
bash "$root/tests/device/avr_test.sh" "$prefix" || fail "the check on AVR"
bash "$root/tests/device/avr_boot_test.sh" --prefix "$prefix" || fail "the bootloader of doc/device.md on AVR"

# The example, with its toolchain file that finds packages only in the cross
# sysroot, so the package is named with tailsum_DIR.
build="$work/example"
cmake -S "$example" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$example/arm-none-eabi.cmake" \
    -Dtailsum_DIR="$prefix/share/tailsum/cmake" >"$work/configure.log" 2>&1 ||
    { cat "$work/configure.log"; fail "the example does not configure"; exit 1; }
cmake --build "$build" >"$work/build.log" 2>&1 || { cat "$work/build.log"; fail "the example does not build"; exit 1; }
# The bootloader asks for the small variant, without the other variants' tables.
if arm-none-eabi-nm "$build/boot.elf" | grep -qE ' (nibble|byte)_table$' ||
    ! arm-none-eabi-nm "$build/boot.elf" | grep -q ' tailsum_image_is_sealed$'; then
    fail "boot.elf does not link the small variant of the check"
else
    pass "boot.elf links the small variant of the check"
fi
# The slot as examples/cortex-m/CMakeLists.txt lays out flash.
slot_address=0x00010000
slot_size=65536
size=$(stat -c %s "$build/app.sealed")
[ "$size" -eq "$slot_size" ] && pass "app.sealed fills its slot: $size bytes" ||
    fail "app.sealed is $size bytes, the slot $slot_size"
"$prefix/bin/tailsum-check" -q "$build/app.sealed" && pass "tailsum-check accepts app.sealed" ||
    fail "tailsum-check rejects app.sealed"

# flipped_copy OFFSET: app.sealed with the byte at OFFSET inverted.
flipped_copy() {
    local copy="$work/flipped_$1.sealed" byte
    cp "$build/app.sealed" "$copy"
    byte=$(od -An -tu1 -j "$1" -N1 "$copy" | tr -d ' ')
    # shellcheck disable=SC2059 # the format is the byte
    printf "$(printf '\\%03o' $((byte ^ 0xFF)))" | dd of="$copy" bs=1 seek="$1" conv=notrunc status=none
    echo "$copy"
}

# The three files of the slot against what objcopy and the CRC give: the
# application's binary, gaps and the rest of the slot 0xFF, sealed; the
# same bytes at the slot's address as Intel HEX and in the ELF.
arm-none-eabi-objcopy -O binary --gap-fill 0xFF --pad-to $((slot_address + slot_size - 4)) "$build/app.elf" "$work/app.bin"
"$prefix/bin/tailsum" "$work/app.bin" "$work/app.expected" >/dev/null || [ $? -eq 1 ]
cmp -s "$build/app.sealed" "$work/app.expected" && pass "app.sealed is the padded binary, sealed" ||
    fail "app.sealed is not the padded binary of app.elf, sealed"
arm-none-eabi-objcopy -I ihex -O binary "$build/app.hex" "$work/hex.bin"
[ "$(head -n 1 "$build/app.hex" | tr -d '\r')" = ":020000040001F9" ] && cmp -s "$work/hex.bin" "$build/app.sealed" &&
    pass "app.hex holds app.sealed at $slot_address" || fail "app.hex does not hold app.sealed at $slot_address"
# The ELF keeps app.elf's symbols for a debugger, and holds the slot in its
# loadable sections and segments, the first at the slot's address:
# tests/device/debug_elf_test.sh checks it further.
read -r _ elf_offset elf_vaddr _ < <(arm-none-eabi-readelf -lW "$build/app.sealed.elf" | grep -E '^ +LOAD')
arm-none-eabi-objcopy -O binary "$build/app.sealed.elf" "$work/elf.bin"
if [ $((elf_vaddr)) -eq $((slot_address)) ] && cmp -s "$work/elf.bin" "$build/app.sealed" &&
    cmp -s <(arm-none-eabi-nm "$build/app.elf") <(arm-none-eabi-nm "$build/app.sealed.elf") &&
    dd if="$build/app.sealed.elf" iflag=skip_bytes,count_bytes skip=$((elf_offset)) count="$slot_size" status=none |
    cmp -s - "$build/app.sealed"; then
    pass "app.sealed.elf holds app.sealed at $slot_address and the symbols of app.elf"
else
    fail "app.sealed.elf does not hold app.sealed at $slot_address with the symbols of app.elf"
fi

boot=("${qemu_m3[@]}" -kernel "$build/boot.elf")
expect_run "good boot" 0 "app: running from the slot at $slot_address" \
    "${boot[@]}" -device loader,file="$build/app.sealed",addr=$slot_address
expect_run "good boot from app.hex" 0 "app: running from the slot at $slot_address" \
    "${boot[@]}" -device loader,file="$build/app.hex"
expect_run "good boot from app.sealed.elf" 0 "app: running from the slot at $slot_address" \
    "${boot[@]}" -device loader,file="$build/app.sealed.elf"
# One byte of the slot flipped in the ELF's segment.
cp "$build/app.sealed.elf" "$work/flipped.elf"
dd if="$(flipped_copy 300)" of="$work/flipped.elf" bs=1 skip=300 seek=$((elf_offset + 300)) count=1 conv=notrunc status=none
expect_run "byte 300 of the slot flipped in app.sealed.elf" 1 "is not a sealed image" \
    "${boot[@]}" -device loader,file="$work/flipped.elf"
for offset in 4 300 $((slot_size / 2)) $((slot_size - 5)) $((slot_size - 1)); do
    expect_run "byte $offset of the slot flipped" 1 "is not a sealed image" \
        "${boot[@]}" -device loader,file="$(flipped_copy $offset)",addr=$slot_address
done
# An empty slot reads as zeros here, whose CRC is 0 too.
expect_run "empty slot" 2 "reset vector 0x00000000 is outside it" "${boot[@]}"

finish device
