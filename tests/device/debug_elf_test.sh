#!/usr/bin/env bash
# The sealed ELF file for a debugger, with a Cortex-M application built
# with debug information (tests/device/debug_app: a length field in a
# header after the vector table, a local constant of another file under the
# same name, a gap before an aligned table, thread-local data and .data
# stored after the code, .bss), sealed in its slot of the example's
# mps2-an385 layout:
# - the sealed ELF keeps the symbols, the input's sections under their names
#   and addresses and the debug sections byte for byte, and gdb on it alone
#   answers as on the input;
# - objcopy's binary of it, and its PT_LOADs' file bytes at their physical
#   addresses on any background, are the slot;
# - gdb's load of it into qemu-system-arm writes exactly the slot; the debug
#   flow of doc/device.md, its gdb commands as they stand there, runs the
#   example's bootloader, which starts the application, stopped at main;
#   without the reset the application runs but the bootloader never does;
#   and the bootloader boots it from qemu's loader;
# - --length-symbol fills the global length field with the sealed size, with
#   and without --pad-to, and leaves its local namesake as it was; the slot,
#   its HEX and its ELF agree;
# - the thread-local data in a PT_TLS at its load address, as in the input;
# - a RISC-V program linked with picolibc (errno thread-local, .tdata run
#   from RAM and stored in flash): objcopy's binary of its sealed ELF is the
#   slot, and qemu runs the sealed ELF as the input.
#
# usage: debug_elf_test.sh BIN_DIR   (the folder of tailsum-pack and tailsum-check)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
. "$root/tests/lib.sh"
need_tools arm-none-eabi-gcc arm-none-eabi-objcopy arm-none-eabi-readelf arm-none-eabi-nm gdb-multiarch \
    qemu-system-arm /usr/bin/python3 riscv64-unknown-elf-gcc riscv64-unknown-elf-objcopy riscv64-unknown-elf-readelf \
    qemu-system-riscv32
[ $# -eq 1 ] || { echo "usage: $0 BIN_DIR" >&2; exit 2; }
pack=$1/tailsum-pack
check=$1/tailsum-check
scratch_folder

example="$root/examples/cortex-m"
app="$root/tests/device/debug_app"
slot_address=0x00010000
slot_size=0x10000
cortex_m3=(arm-none-eabi-gcc -mcpu=cortex-m3 -mthumb -Wall -Wextra -Werror --specs=rdimon.specs -nostartfiles)
qemu_m3=(qemu-system-arm -M mps2-an385 -nographic -semihosting-config enable=on,target=native)

"${cortex_m3[@]}" -g -O1 -T "$app/app.ld" "$app/app.c" "$app/other.c" "$example/startup.c" -o "$work/app.elf"
"${cortex_m3[@]}" -Os -DTAILSUM_IMAGE_SMALL -DSLOT_ADDRESS=${slot_address}u -DSLOT_SIZE=${slot_size}u \
    -I "$root/src/device" "$example/boot.c" "$root/src/device/tailsum_image.c" "$example/startup.c" \
    -T "$example/image.ld" -Wl,--defsym=FLASH_ORIGIN=0,--defsym=FLASH_LENGTH=0x10000 -o "$work/boot.elf"

# Index, name, type, address, size and flags of each section.
section_list() { arm-none-eabi-readelf -SW "$1" | sed -n 's/^ *\[ *\([0-9]*\)\] /\1 /p' | awk '{ print $1, $2, $3, $4, $6, $8 }'; }
# The layout that the checks are about: a gap before the table.
sections=$(section_list "$work/app.elf")
read -r _ _ _ text text_size _ < <(grep ' \.text ' <<<"$sections")
read -r _ _ _ table _ < <(grep ' \.table ' <<<"$sections")
grep -q ' \.image_header ' <<<"$sections" && [ $((0x$table % 256)) -eq 0 ] &&
    [ $((0x$text + 0x$text_size)) -lt $((0x$table)) ] ||
    { echo "$sections"; fail "app.elf lacks the header section or a gap before the aligned table"; exit 1; }

"$pack" "$work/app.elf" "$work/app.sealed" --pad-to $slot_size --fill 0xFF --length-symbol image_length \
    --elf "$work/app.sealed.elf" --hex "$work/app.hex" >"$work/pack.out"
elf="$work/app.sealed.elf"
grep -qE '^.*app.sealed: 65536 bytes at 0x00010000-0x0001FFFF, crc 0x[0-9A-F]{8}, image [0-9]+ bytes, [0-9.]+% of the slot$' \
    "$work/pack.out" && pass "tailsum-pack: $(cat "$work/pack.out")" || fail "tailsum-pack's line: $(cat "$work/pack.out")"

# The length field, at its global symbol's place, holds the sealed size,
# with and without --pad-to, and the local namesake (in .data, stored in
# flash) its own value; the slot checks, and its HEX and ELF hold it.
symbol_address=$(arm-none-eabi-nm "$work/app.elf" | awk '$3 == "image_length" && $2 ~ /^[A-Z]$/ { print $1 }')
local_address=$(arm-none-eabi-nm "$work/app.elf" | awk '$3 == "image_length" && $2 ~ /^[a-z]$/ { print $1 }')
# Its load address: its segment's physical address plus its distance into it.
local_load=$(arm-none-eabi-readelf -lW "$work/app.elf" | /usr/bin/python3 -c '
import sys
address = int(sys.argv[1], 16)
for fields in (line.split() for line in sys.stdin):
    if fields[:1] == ["LOAD"] and int(fields[2], 16) <= address < int(fields[2], 16) + int(fields[5], 16):
        print(int(fields[3], 16) + address - int(fields[2], 16))' "$local_address")
[ -n "$symbol_address" ] && [ -n "$local_load" ] ||
    { arm-none-eabi-nm "$work/app.elf" | grep image_length; fail "app.elf lacks a global and a local image_length"; exit 1; }
"$pack" -q "$work/app.elf" "$work/image.sealed" --length-symbol image_length --elf "$work/image.sealed.elf" \
    --hex "$work/image.hex"
for sealed in app image; do
    size=$(stat -c %s "$work/$sealed.sealed")
    field=$(od -An -tu4 -j $((0x$symbol_address - slot_address)) -N 4 "$work/$sealed.sealed" | tr -d ' ')
    namesake=$(od -An -tx4 -j $((local_load - slot_address)) -N 4 "$work/$sealed.sealed" | tr -d ' ')
    arm-none-eabi-objcopy -I ihex -O binary "$work/$sealed.hex" "$work/$sealed.hex.bin"
    arm-none-eabi-objcopy -O binary "$work/$sealed.sealed.elf" "$work/$sealed.elf.bin"
    if [ "$field" -eq "$size" ] && [ "$namesake" = 12345678 ] && "$check" -q "$work/$sealed.sealed" &&
        cmp -s "$work/$sealed.hex.bin" "$work/$sealed.sealed" && cmp -s "$work/$sealed.elf.bin" "$work/$sealed.sealed"; then
        pass "$sealed.sealed: the length field holds its $size bytes, its local namesake 0x$namesake; it checks, its HEX and ELF hold it"
    else
        fail "$sealed.sealed: the length field holds $field of its $size bytes, its local namesake 0x$namesake; or it fails its check, or HEX or ELF differ"
    fi
done

# Symbols, sections and debug information as in the input.
cmp -s <(arm-none-eabi-nm -n "$work/app.elf") <(arm-none-eabi-nm -n "$elf") &&
    pass "every symbol at its address ($(arm-none-eabi-nm "$elf" | wc -l) symbols)" || fail "the symbols differ"
n=$(section_list "$work/app.elf" | wc -l)
if cmp -s <(section_list "$work/app.elf" | grep -v ' \.shstrtab ') <(section_list "$elf" | head -n "$n" | grep -v ' \.shstrtab '); then
    pass "the input's $n sections under their names, addresses, sizes and flags"
else
    diff <(section_list "$work/app.elf") <(section_list "$elf") || true
    fail "the input's sections differ"
fi
for section in .debug_info .debug_line .debug_abbrev .debug_str .symtab .strtab .ARM.attributes .comment; do
    arm-none-eabi-readelf -x "$section" "$work/app.elf" >"$work/in$section"
    arm-none-eabi-readelf -x "$section" "$elf" >"$work/out$section"
    grep -q "^Hex dump of section '$section':" "$work/in$section" && cmp -s "$work/in$section" "$work/out$section" &&
        pass "$section unchanged ($(grep -c '^  0x' "$work/out$section") lines of its hex dump)" || fail "$section differs"
done
if arm-none-eabi-readelf -aW "$elf" 2>&1 >/dev/null | grep -q .; then
    arm-none-eabi-readelf -aW "$elf" 2>&1 >/dev/null
    fail "readelf warns about app.sealed.elf"
else
    pass "readelf reads app.sealed.elf without a warning"
fi

# The thread-local data's PT_TLS: run and load address and sizes as the
# linker gave them.
tls_segment() { arm-none-eabi-readelf -lW "$1" | awk '$1 == "TLS" { print $3, $4, $5, $6 }'; }
tls=$(tls_segment "$work/app.elf")
[ -n "$tls" ] && [ "$(tls_segment "$elf")" = "$tls" ] && pass "its PT_TLS as the input's (address, load address, sizes): $tls" ||
    fail "its PT_TLS ($(tls_segment "$elf")) is not the input's ($tls)"

# The slot, by sections and by segments.
arm-none-eabi-objcopy -O binary "$elf" "$work/objcopy.bin"
cmp -s "$work/objcopy.bin" "$work/app.sealed" && pass "objcopy's binary of app.sealed.elf is app.sealed" ||
    fail "objcopy's binary of app.sealed.elf is not app.sealed"
segments=$(/usr/bin/python3 - "$elf" "$work/app.sealed" $slot_address <<'EOF'
import struct, sys
elf = open(sys.argv[1], "rb").read()
slot = open(sys.argv[2], "rb").read()
base = int(sys.argv[3], 0)
phoff, = struct.unpack_from("<I", elf, 28)
phentsize, phnum = struct.unpack_from("<HH", elf, 42)
for background in (0x00, 0xA5):
    memory = bytearray([background]) * len(slot)
    loads = 0
    for i in range(phnum):
        kind, offset, vaddr, paddr, filesz, memsz = struct.unpack_from("<6I", elf, phoff + i * phentsize)
        if kind != 1:
            continue
        loads += 1
        if filesz != memsz or paddr < base or paddr + memsz > base + len(slot):
            sys.exit("segment %d: 0x%x file and 0x%x memory bytes at 0x%08x" % (i, filesz, memsz, paddr))
        memory[paddr - base:paddr - base + filesz] = elf[offset:offset + filesz]
    if memory != slot:
        sys.exit("the segments on a background of 0x%02x are not the slot" % background)
print(loads)
EOF
) && pass "its $segments PT_LOADs at their physical addresses are app.sealed, file bytes as many as memory bytes" ||
    fail "its PT_LOADs are not app.sealed: $segments"

# gdb on the sealed ELF alone answers as on the input.
questions=(-ex "info line main" -ex "info address main" -ex "info address counter" -ex "info address lookup_table"
    -ex "info address image_length" -ex "info scope main" -ex "ptype lookup_table")
gdb-multiarch -nx -batch "${questions[@]}" "$work/app.elf" >"$work/gdb.in" 2>&1
gdb-multiarch -nx -batch "${questions[@]}" "$elf" >"$work/gdb.out" 2>&1
if grep -q '^Line [0-9]* of ".*app.c" starts at address' "$work/gdb.out" && cmp -s "$work/gdb.in" "$work/gdb.out"; then
    pass "gdb on app.sealed.elf: $(head -n 1 "$work/gdb.out")"
else
    diff "$work/gdb.in" "$work/gdb.out" || cat "$work/gdb.out"
    fail "gdb answers otherwise on app.sealed.elf"
fi

# A free TCP port for qemu's gdb server.
port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
# gdb_session NAME GDB-COMMAND... : qemu halted at reset with boot.elf and
# the gdb server, gdb on app.sealed.elf connected with the commands;
# qemu's output in $work/qemu.out.
gdb_session() {
    local name=$1
    shift
    "${qemu_m3[@]}" -kernel "$work/boot.elf" -S -gdb tcp:127.0.0.1:$port </dev/null >"$work/qemu.out" 2>&1 &
    local qemu=$!
    sleep 1
    timeout 120 gdb-multiarch -nx -batch -ex "target remote 127.0.0.1:$port" "$@" "$elf" >"$work/gdb.$name" 2>&1 || true
    # qemu ends with the program, or when gdb kills it.
    for _ in $(seq 50); do kill -0 $qemu 2>/dev/null || break; sleep 0.1; done
    kill $qemu 2>/dev/null || true
    wait $qemu 2>/dev/null || true
}
gdb_session load -ex "load" -ex "dump binary memory $work/slot.bin $slot_address $((slot_address + slot_size))" -ex "kill"
cmp -s "$work/slot.bin" "$work/app.sealed" && pass "gdb's load of app.sealed.elf into qemu writes app.sealed exactly" ||
    { cat "$work/gdb.load"; fail "gdb's load of app.sealed.elf into qemu does not write app.sealed"; }

# The debug flow of doc/device.md: the -ex commands of its gdb command line
# as they stand there, but for the target, which gdb_session connects.
commands=()
while IFS= read -r command; do commands+=("$command"); done < <(/usr/bin/python3 - "$root/doc/device.md" <<'EOF_PY'
import shlex, sys
text = open(sys.argv[1]).read()
line = ""
for part in text[text.index("$ gdb-multiarch ") + 2:].splitlines():
    line += part.rstrip("\\") + " "
    if not part.endswith("\\"):
        break
words = shlex.split(line)
print("\n".join(words[i + 1] for i, word in enumerate(words[:-1]) if word == "-ex" and
                not words[i + 1].startswith("target ")))
EOF_PY
)
documented=() without_reset=()
for command in "${commands[@]}"; do
    documented+=(-ex "$command")
    [ "$command" = "monitor system_reset" ] || without_reset+=(-ex "$command")
done
booted="^boot: slot at 0x00010000 is sealed, starting the application$"
ran="^app: running, scratch 42, length field $((slot_size))$"
gdb_session documented "${documented[@]}"
if [ ${#without_reset[@]} -lt ${#documented[@]} ] && grep -q "$booted" "$work/qemu.out" &&
    grep -q "$ran" "$work/qemu.out" && grep -q "^Breakpoint 1, main () at" "$work/gdb.documented"; then
    pass "doc/device.md's gdb commands (${commands[*]}): the bootloader checks the slot and starts the application, stopped at main"
else
    cat "$work/gdb.documented" "$work/qemu.out"
    fail "doc/device.md's gdb commands (${commands[*]}) do not run the bootloader and stop the application at main"
fi
gdb_session without_reset "${without_reset[@]}"
if ! grep -q "^boot:" "$work/qemu.out" && grep -q "$ran" "$work/qemu.out"; then
    pass "without the reset after load (${without_reset[*]}) the application runs and the bootloader never does"
else
    cat "$work/gdb.without_reset" "$work/qemu.out"
    fail "without the reset after load, the bootloader ran or the application did not"
fi
timeout 120 "${qemu_m3[@]}" -kernel "$work/boot.elf" -device loader,file="$elf" </dev/null >"$work/qemu.out" 2>&1 || true
grep -q "^app: running" "$work/qemu.out" && pass "the bootloader boots it from qemu's loader" ||
    { cat "$work/qemu.out"; fail "the bootloader does not boot app.sealed.elf from qemu's loader"; }

# A RISC-V program linked with picolibc, whose errno is thread-local: .tdata
# run from RAM and stored in flash after the code, and .tbss.
cat >"$work/errno.c" <<'EOF'
#include <errno.h>
#include <stdio.h>

__thread int calls = 5;

int main(void)
{
    errno = 0;
    calls++;
    printf("calls %d, errno %d\n", calls, errno);
    return 0;
}
EOF
riscv64-unknown-elf-gcc -march=rv32imac -mabi=ilp32 --specs=picolibc.specs --oslib=semihost --crt0=semihost -O2 \
    "$work/errno.c" -Wl,--defsym=__flash=0x80000000,--defsym=__flash_size=4M,--defsym=__ram=0x80400000,--defsym=__ram_size=4M \
    -o "$work/errno.elf"
riscv64-unknown-elf-readelf -SW "$work/errno.elf" | grep -q ' \.tdata .* 80[4-7][0-9a-f]* ' ||
    { riscv64-unknown-elf-readelf -SW "$work/errno.elf"; fail "errno.elf has no .tdata in RAM"; exit 1; }
"$pack" -q --pad-to 0x8000 --elf "$work/errno.sealed.elf" "$work/errno.elf" "$work/errno.sealed"
riscv64-unknown-elf-objcopy -O binary "$work/errno.sealed.elf" "$work/errno.bin"
cmp -s "$work/errno.bin" "$work/errno.sealed" &&
    pass "picolibc's thread-local errno: objcopy's binary of errno.sealed.elf is errno.sealed" ||
    fail "picolibc's thread-local errno: objcopy's binary of errno.sealed.elf ($(stat -c %s "$work/errno.bin") bytes) is not errno.sealed"
riscv_run=(qemu-system-riscv32 -M virt -bios none -nographic -semihosting-config enable=on,target=native -kernel)
timeout 60 "${riscv_run[@]}" "$work/errno.sealed.elf" </dev/null >"$work/errno.out" 2>&1 || true
grep -q "^calls 6, errno 0" "$work/errno.out" && pass "qemu runs errno.sealed.elf: $(head -n 1 "$work/errno.out")" ||
    { cat "$work/errno.out"; fail "qemu does not run errno.sealed.elf as it runs errno.elf"; }

finish "sealed ELF for a debugger"
