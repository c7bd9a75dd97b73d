#!/usr/bin/env bash
# What a firmware build pays on every relink: a Ninja project seals a 1 MiB
# slot with HEX and ELF from its executable (tailsum_seal(... TARGET ...
# PAD_TO 0x100000 ADDRESS 0x08000000 HEX ... ELF ... MAX_SIZE 0x100000));
# the executable is touched, nothing is relinked, and the build's wall time
# to seal again is printed (goal: at most 0.5 s). Needs cc, ninja and the
# package: installed from BUILD_DIR to a scratch prefix, or at PREFIX.
#
# usage: bench/reseal_bench.sh --build BUILD_DIR | --prefix PREFIX [RUNS]
set -euo pipefail
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
case ${1:-} in
--build)
    prefix="$work/prefix"
    cmake --install "$2" --prefix "$prefix" >/dev/null
    ;;
--prefix) prefix=$2 ;;
*) echo "usage: $0 --build BUILD_DIR | --prefix PREFIX [RUNS]" >&2; exit 2 ;;
esac
runs=${3:-7}

# An executable laid out as firmware at 0x08000000 with about 1 MiB of
# random constants, so that the image nearly fills the slot.
mkdir "$work/src"
head -c $((1024 * 1024 - 4096)) /dev/urandom >"$work/src/blob.bin"
cat >"$work/src/app.c" <<'EOF'
__asm__(".section .rodata.blob,\"a\"\n.incbin \"blob.bin\"\n.previous");
void _start(void) { for (;;) { } }
EOF
cat >"$work/src/app.ld" <<'EOF'
ENTRY(_start)
SECTIONS
{
    .text 0x08000000 : { *(.text .text.*) }
    .rodata : { *(.rodata .rodata.*) }
    /DISCARD/ : { *(.eh_frame* .note* .comment .data* .bss* COMMON) }
}
EOF
cat >"$work/src/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.16)
project(reseal_bench C)
find_package(tailsum 1.0 CONFIG REQUIRED)
add_executable(app app.c)
target_compile_options(app PRIVATE -ffreestanding -fno-pic -fno-asynchronous-unwind-tables -fno-stack-protector
    "-Wa,-I${CMAKE_CURRENT_SOURCE_DIR}")
target_link_options(app PRIVATE -nostdlib -static -no-pie -Wl,--build-id=none -T "${CMAKE_CURRENT_SOURCE_DIR}/app.ld")
tailsum_seal(app_slot TARGET app OUTPUT app.sealed PAD_TO 0x100000 ADDRESS 0x08000000 HEX app.hex
    ELF app.sealed.elf MAX_SIZE 0x100000)
EOF
cmake -S "$work/src" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/build" >/dev/null
[ "$(stat -c %s "$work/build/app.sealed")" -eq $((1024 * 1024)) ] || { echo "app.sealed is not 1 MiB" >&2; exit 1; }

times=()
for _ in $(seq "$runs"); do
    touch "$work/build/app"
    start=$(date +%s%N)
    cmake --build "$work/build" >"$work/build.log"
    end=$(date +%s%N)
    grep -q 'tailsum_seal(app_slot): sealing' "$work/build.log" || { cat "$work/build.log"; exit 1; }
    grep -q 'Linking' "$work/build.log" && { echo "the executable was relinked" >&2; exit 1; }
    times+=($(((end - start) / 1000000)))
done
sorted=($(printf '%s\n' "${times[@]}" | sort -n))
median=${sorted[$((runs / 2))]}
printf 're-seal of a 1 MiB slot with HEX and ELF after touching the ELF (Ninja build): median %d.%03d s, min %d.%03d s over %d runs (goal at most 0.5 s)\n' \
    $((median / 1000)) $((median % 1000)) $((sorted[0] / 1000)) $((sorted[0] % 1000)) "$runs"
