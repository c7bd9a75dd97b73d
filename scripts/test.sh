#!/usr/bin/env bash
# Builds tailsum and runs the whole test suite: the native x86_64 build (with
# the valgrind checks), the 32-bit x86 build, the aarch64 and the big-endian
# s390x cross builds under qemu-user, an AddressSanitizer and
# UndefinedBehaviorSanitizer build, bounded libFuzzer runs of the CRC and of
# the ELF and Intel HEX readers and writers, a
# consumer project against the installed CMake package, the device image
# check on MIPS32, bare metal (Cortex-M0 and M3, RISC-V rv32) and on AVR
# under simavr, with its sizes, and the Cortex-M example, the
# Debian package (built, checked by lintian, its programs exercised, built
# again from a tree that an in-tree package build has used), the
# same package cross-built for i386 and arm64 (each built twice,
# byte-identical), and the Windows programs for x86 and x64 (MinGW-w64,
# tested under wine) with their zip archives.
# Installs what is missing through apt-get when run as root; otherwise says
# what is missing and stops.
#
# usage: scripts/test.sh [STAGE...]
#   stages: native i686 aarch64 s390x sanitize fuzz consumer device package
#           package-cross windows
#   (default: all of them; consumer and device build native first if it is
#   not built)
#   FUZZ_SECONDS sets the fuzzing time, shared by the fuzz targets (default 60)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=$(nproc 2>/dev/null || echo 2)
stages=("$@")
all_stages=(native i686 aarch64 s390x sanitize fuzz consumer device package package-cross windows)
[ ${#stages[@]} -gt 0 ] || stages=("${all_stages[@]}")

# Debian packages each stage needs, each with a check that tells whether it is
# there. The 32-bit build uses Debian's i686 cross compiler rather than
# g++-multilib, which conflicts with every cross compiler.
have_fuzzer() {
    echo 'extern "C" int LLVMFuzzerTestOneInput(const char*, unsigned long) { return 0; }' |
        clang++ -fsanitize=fuzzer -x c++ - -o /dev/null
}
missing=()
need() { # need PACKAGE CHECK...
    local pkg=$1
    shift
    "$@" >/dev/null 2>&1 || missing+=("$pkg")
}
need cmake command -v cmake
need make command -v make
need g++ command -v g++
need googletest test -f /usr/src/googletest/googletest/CMakeLists.txt
need ninja-build command -v ninja # the CMake package test uses both generators
# The fault tests of every build make a thin-provisioned ext4 on a loop
# device and a FUSE mirror (as root).
need_disk_tools() {
    need e2fsprogs command -v mkfs.ext4
    need mount command -v losetup
    need bindfs command -v bindfs
    need fuse3 command -v fusermount
}
for stage in "${stages[@]}"; do
    case $stage in
    native)
        need valgrind command -v valgrind
        need_disk_tools
        ;;
    i686)
        need_disk_tools
        need g++-i686-linux-gnu command -v i686-linux-gnu-g++
        need libc6-i386 test -e /lib/ld-linux.so.2
        need lib32stdc++6 test -e /usr/lib32/libstdc++.so.6
        ;;
    aarch64 | s390x)
        need_disk_tools
        need g++-$stage-linux-gnu command -v $stage-linux-gnu-g++
        need qemu-user command -v qemu-$stage
        ;;
    sanitize) need_disk_tools ;;
    consumer) need binutils command -v readelf ;; # objcopy and readelf check the firmware files
    device)
        need gcc-arm-none-eabi command -v arm-none-eabi-gcc
        need libnewlib-arm-none-eabi test -f /usr/lib/arm-none-eabi/newlib/rdimon.specs
        need qemu-system-arm command -v qemu-system-arm
        need qemu-user command -v qemu-mips
        need gcc-mips-linux-gnu command -v mips-linux-gnu-gcc
        need libc6-dev-mips-cross test -f /usr/mips-linux-gnu/lib/libc.a
        need gcc-riscv64-unknown-elf command -v riscv64-unknown-elf-gcc
        need gcc-xtensa-lx106 command -v xtensa-lx106-elf-gcc
        need gcc-avr command -v avr-gcc
        need avr-libc test -f /usr/lib/avr/include/avr/pgmspace.h
        need simavr command -v simavr
        need picolibc-riscv64-unknown-elf test -f /usr/lib/picolibc/riscv64-unknown-elf/picolibc.specs
        need qemu-system-misc command -v qemu-system-riscv32
        ;;
    package | package-cross)
        need debhelper command -v dh
        need dpkg-dev command -v dpkg-buildpackage
        need lintian command -v lintian
        need git command -v git # the check in a used tree
        ;;
    fuzz) need clang command -v clang++ && need libclang-rt-dev have_fuzzer ;;
    windows)
        need g++-mingw-w64-x86-64-posix command -v x86_64-w64-mingw32-g++-posix
        need g++-mingw-w64-i686-posix command -v i686-w64-mingw32-g++-posix
        need wine command -v wine
        need wine64 test -x /usr/lib/wine/wine64
        need wine32:i386 test -x /usr/lib/wine/wine # runs the 32-bit programs
        need zip command -v zip
        need unzip command -v unzip
        need groff-base command -v groff # the manual pages as text
        ;;
    *) echo "unknown stage: $stage (stages: ${all_stages[*]})" >&2; exit 2 ;;
    esac
done

if [ ${#missing[@]} -gt 0 ]; then
    if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null; then
        echo "installing: ${missing[*]}"
        if [[ " ${missing[*]} " == *":i386 "* ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
            dpkg --add-architecture i386
        fi
        # Waits for another apt or dpkg that holds the lock rather than failing.
        apt-get update -qq -o DPkg::Lock::Timeout=600
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq -o DPkg::Lock::Timeout=600 "${missing[@]}" \
            </dev/null >/dev/null
    else
        echo "missing Debian packages: ${missing[*]}" >&2
        echo "install them as root with: apt-get install ${missing[*]}" >&2
        exit 1
    fi
fi

# configure_build_test NAME CMAKE-ARGS...; TEST_JOBS caps the tests run at once.
configure_build_test() {
    local name=$1
    shift
    local dir="$root/build/test-$name"
    echo "=== $name"
    cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAILSUM_WARNINGS_AS_ERRORS=ON "$@" >/dev/null
    cmake --build "$dir" -j "$jobs" >/dev/null
    (cd "$dir" && ctest --output-on-failure --no-tests=error -j "${TEST_JOBS:-$jobs}")
}

# The Windows builds under wine, in a prefix of their own (made afresh when
# it lacks the 32-bit system, as one made before wine32 was installed does),
# then the zip archives. One wineserver serves every test, so more than a
# few at once gain nothing.
windows() {
    export WINEPREFIX="$root/build/wine" WINEDEBUG=-all
    [ -f "$WINEPREFIX/drive_c/windows/syswow64/kernel32.dll" ] || rm -rf "$WINEPREFIX"
    local test_jobs=$((jobs < 4 ? jobs : 4))
    TEST_JOBS=$test_jobs configure_build_test windows-x64 \
        -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/x86_64-w64-mingw32.cmake"
    TEST_JOBS=$test_jobs configure_build_test windows-x86 \
        -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/i686-w64-mingw32.cmake"
    bash "$root/scripts/package-windows.sh"
}

fuzz() {
    local dir="$root/build/test-fuzz"
    echo "=== fuzz"
    CC=clang CXX=clang++ cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DBUILD_TESTING=OFF -DTAILSUM_FUZZ=ON >/dev/null
    cmake --build "$dir" -j "$jobs" --target fuzz_crc fuzz_formats >/dev/null
    # The two targets share the fuzzing time. New inputs go to scratch
    # corpora; the committed seeds stay as they are.
    local seconds=$(( (${FUZZ_SECONDS:-60} + 1) / 2 ))
    local target seeds
    for target in crc formats; do
        seeds="$root/tests/fuzz_seeds"
        [ "$target" = formats ] && seeds="$root/tests/fuzz_format_seeds"
        rm -rf "$dir/corpus_$target" && mkdir -p "$dir/corpus_$target"
        echo "--- fuzz_$target"
        "$dir/fuzz_$target" -max_total_time="$seconds" -max_len=8192 -print_final_stats=1 \
            -artifact_prefix="$dir/" "$dir/corpus_$target" "$seeds" 2>&1 | tail -n 12
    done
}

for stage in "${stages[@]}"; do
    case $stage in
    native) configure_build_test native ;;
    i686 | aarch64 | s390x)
        configure_build_test "$stage" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/$stage-linux-gnu.cmake" ;;
    sanitize) configure_build_test sanitize -DTAILSUM_SANITIZE=address,undefined ;;
    fuzz) fuzz ;;
    consumer)
        echo "=== consumer"
        [ -x "$root/build/test-native/tailsum" ] || configure_build_test native
        bash "$root/tests/cmake_package_test.sh" --build "$root/build/test-native"
        bash "$root/tests/cmake_firmware_test.sh" --build "$root/build/test-native"
        ;;
    device)
        echo "=== device"
        [ -x "$root/build/test-native/tailsum" ] || configure_build_test native
        bash "$root/scripts/device_sizes.sh"
        bash "$root/tests/device_test.sh" --build "$root/build/test-native"
        ;;
    package)
        bash "$root/scripts/package.sh"
        echo "=== package after an in-tree build"
        bash "$root/tests/package_used_tree_test.sh"
        ;;
    package-cross)
        # package.sh adds what each cross build needs (the architecture,
        # crossbuild-essential and its libraries, qemu-user).
        for arch in i386 arm64; do
            echo "=== package-cross $arch"
            bash "$root/scripts/package.sh" --twice "$arch"
        done
        ;;
    windows) windows ;;
    esac
done
