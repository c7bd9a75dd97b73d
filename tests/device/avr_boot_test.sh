#!/usr/bin/env bash
# The ATmega328P bootloader that doc/device.md shows under "On AVR", taken
# from the page as it stands: linked into the boot section at 0x7000, an
# application sealed into the application section by the installed
# tailsum-pack --pad-to 0x7000, both in one flash image under simavr. A good
# slot starts the application; a slot with one byte flipped and an erased
# slot keep the bootloader.
#
# simavr starts at address 0 and does not take the BOOTRST fuse, so avr-gdb
# sets the program counter to the boot section first, as a reset with
# BOOTRST programmed would (simavr's gdb port is 1234).
#
# usage: avr_boot_test.sh --build BUILD_DIR   (installs it under a scratch folder)
#        avr_boot_test.sh --prefix PREFIX     (an installed package)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
. "$root/tests/lib.sh"
need_tools avr-gcc avr-objcopy avr-size avr-gdb simavr
scratch_folder
package_prefix prefix "$@"
source_dir="$prefix/share/tailsum/src"
boot_address=$((0x7000))
flags=(-mmcu=atmega328p -std=c99 -Wall -Wextra -Werror -Os)

# The first C block after the heading.
awk '/^## On AVR/ { section = 1 } section && /^```c$/ { inside = 1; next }
     inside && /^```$/ { exit } inside { print }' "$root/doc/device.md" >"$work/boot.c"
grep -q 'tailsum_image_is_sealed_PF' "$work/boot.c" ||
    { fail "no bootloader in the C block under \"On AVR\" in doc/device.md"; finish "AVR bootloader"; }

# What the page leaves to the bootloader: here it reports and stops.
cat >"$work/stay.h" <<'END'
void stay_in_the_bootloader(void);
END
cat >"$work/stay.c" <<'END'
#include <stdio.h>
#include <stdlib.h>
#include "stay.h"
void stay_in_the_bootloader(void)
{
    puts("boot: no sealed application, staying");
    exit(0);
}
END
cat >"$work/app.c" <<'END'
#include <stdio.h>
int main(void)
{
    puts("app: running");
    return 0;
}
END

avr-gcc "${flags[@]}" -I "$source_dir" -include "$work/stay.h" -Wl,--section-start=.text=0x7000 \
    "$work/boot.c" "$work/stay.c" "$source_dir/tailsum_image.c" "$root/tests/device/avr_usart.c" -o "$work/boot.elf"
boot_size=$(avr-size -A "$work/boot.elf" | awk '$1 == ".text" || $1 == ".data" { sum += $2 } END { print sum }')
[ "$boot_size" -le 4096 ] && pass "the bootloader fits the 4 KiB boot section: $boot_size bytes" ||
    fail "the bootloader takes $boot_size bytes, the boot section 4096"
avr-gcc "${flags[@]}" "$work/app.c" "$root/tests/device/avr_usart.c" -o "$work/app.elf"
"$prefix/bin/tailsum-pack" --pad-to 0x7000 "$work/app.elf" "$work/app.sealed" >/dev/null ||
    fail "tailsum-pack does not seal app.elf"
size=$(stat -c %s "$work/app.sealed")
[ "$size" -eq "$boot_address" ] && pass "app.sealed fills the application section: $size bytes" ||
    fail "app.sealed is $size bytes, the application section $boot_address"
avr-objcopy -O binary "$work/boot.elf" "$work/boot.bin"

# boot NAME SLOT TEXT: flash holds SLOT at 0 and the bootloader at 0x7000;
# the run from the boot section prints a line holding TEXT.
boot() {
    local name=$1 slot=$2 text=$3 status=0
    cat "$slot" "$work/boot.bin" >"$work/flash.bin"
    avr-objcopy -I binary -O ihex "$work/flash.bin" "$work/flash.hex"
    timeout 60 simavr -g -m atmega328p -f 16000000 "$work/flash.hex" </dev/null >"$work/out" 2>&1 &
    local simulator=$! tries=0
    # gdb's status is 1 when the simulator ends the connection, as it does;
    # it tries again while the simulator is not listening yet.
    while :; do
        timeout 60 avr-gdb -batch -ex 'target remote :1234' -ex "set \$pc = $boot_address" -ex continue \
            </dev/null >"$work/gdb.out" 2>&1 || true
        grep -q 'Connection refused' "$work/gdb.out" && [ $((tries += 1)) -lt 50 ] || break
        sleep 0.1
    done
    wait "$simulator" || status=$?
    # Without its port (another simulator holds it) simavr would run from 0.
    if [ "$status" -eq 0 ] && grep -q 'listening on port 1234' "$work/out" && grep -qF -- "$text" "$work/out"; then
        pass "$name: $text"
    else
        cat "$work/out" "$work/gdb.out"
        fail "$name: status $status, no line with '$text'"
    fi
}

hold_simavr_port
boot "good slot" "$work/app.sealed" "app: running"
cp "$work/app.sealed" "$work/flipped.sealed"
printf '\x5a' | dd of="$work/flipped.sealed" bs=1 seek=300 conv=notrunc status=none
cmp -s "$work/app.sealed" "$work/flipped.sealed" && printf '\xa5' |
    dd of="$work/flipped.sealed" bs=1 seek=300 conv=notrunc status=none
boot "byte 300 of the slot changed" "$work/flipped.sealed" "boot: no sealed application, staying"
head -c "$boot_address" /dev/zero | tr '\0' '\377' >"$work/erased.sealed"
boot "erased slot" "$work/erased.sealed" "boot: no sealed application, staying"

finish "AVR bootloader"
