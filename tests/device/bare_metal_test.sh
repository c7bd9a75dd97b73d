#!/usr/bin/env bash
# The C test program tests/unit/image_test.c for each variant bare metal on two
# more small cores, built warning-free as strict C99, with semihosting for
# its output and exit status:
# - Cortex-M0 on qemu-system-arm's microbit (256 KiB of flash at 0, 16 KiB
#   of RAM at 0x20000000), with the Cortex-M example's start-up code;
# - RISC-V rv32imac on qemu-system-riscv32's virt machine without firmware,
#   with picolibc's semihosting start-up and its linker script, flash at
#   0x80000000 and RAM at 0x80400000.
#
# usage: bare_metal_test.sh
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
. "$root/tests/lib.sh"
need_tools arm-none-eabi-gcc qemu-system-arm riscv64-unknown-elf-gcc qemu-system-riscv32
scratch_folder

strict=(-std=c99 -pedantic-errors -Wall -Wextra -Wconversion -Werror -O2)
variants=("default|" "small|-DTAILSUM_IMAGE_SMALL" "fast|-DTAILSUM_IMAGE_FAST")
sources=(-I "$root/src/device" -I "$root/tests/common" "$root/tests/unit/image_test.c" "$root/src/device/tailsum_image.c")
example="$root/examples/cortex-m"
semihosting=(-nographic -semihosting-config enable=on,target=native)

# expect_pass NAME COMMAND...: COMMAND exits with 0 and prints " passed, 0 failed".
expect_pass() {
    local name=$1 status=0
    shift
    timeout 120 "$@" </dev/null >"$work/out" 2>&1 || status=$?
    if [ "$status" -eq 0 ] && grep -q " passed, 0 failed" "$work/out"; then
        pass "$name: $(grep " passed, 0 failed" "$work/out")"
    else
        cat "$work/out"
        fail "$name: status $status, expected 0 and a line with ' passed, 0 failed'"
    fi
}

# The example's linker script with the microbit's 16 KiB of RAM, where the
# stack starts at its top.
sed 's/^\( *RAM (rwx) : ORIGIN = 0x20000000, LENGTH = \)4M$/\116K/' "$example/image.ld" >"$work/microbit.ld"
grep -q 'LENGTH = 16K$' "$work/microbit.ld" || { fail "no RAM region of 4M in $example/image.ld"; exit 1; }

for variant in "${variants[@]}"; do
    IFS='|' read -r name definition <<<"$variant"
    # shellcheck disable=SC2086 # an empty definition is no word
    arm-none-eabi-gcc -mcpu=cortex-m0 -mthumb "${strict[@]}" $definition "${sources[@]}" "$example/startup.c" \
        --specs=rdimon.specs -nostartfiles -T "$work/microbit.ld" \
        -Wl,--defsym=FLASH_ORIGIN=0,--defsym=FLASH_LENGTH=256K -o "$work/m0_$name.elf"
    expect_pass "Cortex-M0 bare metal, $name" \
        qemu-system-arm -M microbit "${semihosting[@]}" -kernel "$work/m0_$name.elf"

    # shellcheck disable=SC2086
    riscv64-unknown-elf-gcc -march=rv32imac -mabi=ilp32 --specs=picolibc.specs --oslib=semihost --crt0=semihost \
        "${strict[@]}" $definition "${sources[@]}" \
        -Wl,--defsym=__flash=0x80000000,--defsym=__flash_size=4M,--defsym=__ram=0x80400000,--defsym=__ram_size=4M \
        -o "$work/rv32_$name.elf"
    expect_pass "RISC-V rv32imac bare metal, $name" \
        qemu-system-riscv32 -M virt -bios none "${semihosting[@]}" -kernel "$work/rv32_$name.elf"
done

finish "bare metal"
