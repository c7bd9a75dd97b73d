#!/usr/bin/env bash
# Builds tailsum and runs the whole test suite, stage by stage. Each stage is
# declared once below: its name, what it covers, the Debian packages it
# needs and the function that runs it. Builds are configured through the
# presets of CMakePresets.json. Installs what is missing through apt-get when
# run as root; otherwise says what is missing and stops. Every stage prints
# its name, its time and a verdict; the run ends with "N passed, N failed"
# over the stages, and fails when any stage failed.
#
# usage: scripts/test.sh [--list] [STAGE...]
#   --list   print the stages, one line each, and exit
#   (default: every stage, in the order below; consumer and device bring
#   the native preset's build up to date first)
#   FUZZ_SECONDS sets the fuzzing time (default 60)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=$(nproc 2>/dev/null || echo 2)

# Debian package|a command that succeeds when it is installed
package_checks=(
    "cmake|command -v cmake"
    "make|command -v make"
    "g++|command -v g++"
    "googletest|test -f /usr/src/googletest/googletest/CMakeLists.txt"
    "libssl-dev|test -f /usr/include/openssl/evp.h"
    "srecord|command -v srec_cat"
    "dfu-util|command -v dfu-suffix"
    "ninja-build|command -v ninja"
    "valgrind|command -v valgrind"
    "e2fsprogs|command -v mkfs.ext4"
    "mount|command -v losetup"
    "bindfs|command -v bindfs"
    "fuse3|command -v fusermount"
    "g++-i686-linux-gnu|command -v i686-linux-gnu-g++"
    "libc6-i386|test -e /lib/ld-linux.so.2"
    "lib32stdc++6|test -e /usr/lib32/libstdc++.so.6"
    "g++-aarch64-linux-gnu|command -v aarch64-linux-gnu-g++"
    "g++-s390x-linux-gnu|command -v s390x-linux-gnu-g++"
    "qemu-user|command -v qemu-aarch64"
    "binutils|command -v readelf"
    "strace|command -v strace"
    "clang|command -v clang++"
    "libclang-rt-dev|have_fuzzer"
    "gcc-arm-none-eabi|command -v arm-none-eabi-gcc"
    "libnewlib-arm-none-eabi|test -f /usr/lib/arm-none-eabi/newlib/rdimon.specs"
    "qemu-system-arm|command -v qemu-system-arm"
    "gcc-mips-linux-gnu|command -v mips-linux-gnu-gcc"
    "libc6-dev-mips-cross|test -f /usr/mips-linux-gnu/lib/libc.a"
    "gcc-riscv64-unknown-elf|command -v riscv64-unknown-elf-gcc"
    "gcc-xtensa-lx106|command -v xtensa-lx106-elf-gcc"
    "gcc-avr|command -v avr-gcc"
    "avr-libc|test -f /usr/lib/avr/include/avr/pgmspace.h"
    "simavr|command -v simavr"
    "gdb-avr|command -v avr-gdb"
    "gdb-multiarch|command -v gdb-multiarch"
    "picolibc-riscv64-unknown-elf|test -f /usr/lib/picolibc/riscv64-unknown-elf/picolibc.specs"
    "qemu-system-misc|command -v qemu-system-riscv32"
    "debhelper|command -v dh"
    "dpkg-dev|command -v dpkg-buildpackage"
    "lintian|command -v lintian"
    "git|command -v git"
    "g++-mingw-w64-x86-64-posix|command -v x86_64-w64-mingw32-g++-posix"
    "g++-mingw-w64-i686-posix|command -v i686-w64-mingw32-g++-posix"
    "wine|command -v wine"
    "wine64|test -x /usr/lib/wine/wine64"
    "wine32:i386|test -x /usr/lib/wine/wine"
    "zip|command -v zip"
    "unzip|command -v unzip"
    "groff-base|command -v groff"
    "python3-dev|test -f /usr/include/python3*/Python.h"
    "python3-pytest|/usr/bin/python3 -m pytest --version"
    "python3-mypy|/usr/bin/python3 -m mypy --version"
    "python3-venv|/usr/bin/python3 -c 'import ensurepip'"
    "python3-setuptools|/usr/bin/python3 -c 'import setuptools'"
    "python3-wheel|/usr/bin/python3 -c 'import wheel'"
    "dh-python|command -v dh_python3"
    "socat|command -v socat"
    "python3|test -x /usr/bin/python3"
)
have_fuzzer() {
    local probe status=0
    probe=$(mktemp -d)
    echo 'extern "C" int LLVMFuzzerTestOneInput(const char*, unsigned long) { return 0; }' |
        clang++ -fsanitize=fuzzer -x c++ - -o "$probe/fuzzer" || status=$?
    rm -rf "$probe"
    return $status
}

# The stages. stage NAME "WHAT IT COVERS" PACKAGE...; the stage runs as
# run_NAME (with - as _). The 32-bit build uses Debian's i686 cross compiler
# rather than g++-multilib, which conflicts with every cross compiler. The
# fault tests of every build make a thin-provisioned ext4 on a loop device and
# a FUSE mirror (as root), and the CMake package test uses both generators.
stage_names=()
declare -A stage_about stage_packages
stage() {
    local name=$1 about=$2
    shift 2
    stage_names+=("$name")
    stage_about[$name]=$about
    stage_packages[$name]="$*"
}
# srecord and dfu-util check the S-record and DFU files against tools of
# their own (the tests skip those checks, saying so, without them).
build_tools=(cmake make g++ googletest ninja-build libssl-dev srecord dfu-util)
disk_tools=(e2fsprogs mount bindfs fuse3)
stage quick "the contributor's loop: the native build's unit and CLI suites, tailsum-pack built without SHA-256 refusing --manifest, and the Windows x64 build compiled (not run) where MinGW-w64 is installed" \
    "${build_tools[@]}"
stage native "the x86_64 build's fault injection, valgrind and documentation checks (and its unit and CLI suites unless quick passed in this run)" \
    "${build_tools[@]}" "${disk_tools[@]}" valgrind binutils
stage crc-paths "the native build's CLI suites once with each CRC-32 implementation that this processor runs forced (TAILSUM_CRC), but for the cases that test the files rather than the CRC" \
    "${build_tools[@]}"
stage i686 "the same suites on the 32-bit x86 build (Debian's i686 cross compiler, run natively)" \
    "${build_tools[@]}" "${disk_tools[@]}" g++-i686-linux-gnu libc6-i386 lib32stdc++6
stage aarch64 "the same suites cross-built for aarch64, under qemu-aarch64 -cpu max" \
    "${build_tools[@]}" "${disk_tools[@]}" g++-aarch64-linux-gnu qemu-user
stage s390x "the same suites cross-built for big-endian s390x, under qemu-s390x" \
    "${build_tools[@]}" "${disk_tools[@]}" g++-s390x-linux-gnu qemu-user
stage sanitize "the same suites with AddressSanitizer and UndefinedBehaviorSanitizer, but for the CMake tests" \
    "${build_tools[@]}" "${disk_tools[@]}"
stage python "the Python module's pytest suite (mypy included) against the module built for Debian's /usr/bin/python3, then against pip install . in a virtual environment" \
    cmake make g++ libssl-dev python3-dev python3-pytest python3-mypy python3-venv python3-setuptools python3-wheel
stage fuzz "the libFuzzer targets of the CRC and of the ELF, Intel HEX and S-record readers and writers, sharing FUZZ_SECONDS (default 60), from the seeds in tests/fuzz/fuzz_seeds and tests/fuzz/fuzz_format_seeds" \
    cmake make clang libclang-rt-dev libssl-dev
stage consumer "the CMake package and firmware tests: the consumer projects against the package installed from the native build" \
    "${build_tools[@]}" "${disk_tools[@]}" valgrind binutils strace
stage device "the device check's sizes, on MIPS32, bare metal (Cortex-M0, M3, RISC-V rv32), AVR under simavr, the Cortex-M example booted from its raw image, HEX and ELF, and the sealed ELF for a debugger under gdb and qemu" \
    "${build_tools[@]}" "${disk_tools[@]}" valgrind binutils gcc-arm-none-eabi libnewlib-arm-none-eabi gdb-multiarch \
    qemu-system-arm qemu-user gcc-mips-linux-gnu libc6-dev-mips-cross gcc-riscv64-unknown-elf gcc-xtensa-lx106 \
    gcc-avr avr-libc simavr gdb-avr picolibc-riscv64-unknown-elf qemu-system-misc
stage remote "the reading client of a debugger's GDB server and tailsum-check --remote against a fake server with faults on demand (over TCP and a socat pseudo-terminal), qemu-system-arm's (mps2-an385) and simavr's, each started and stopped by its script or test" \
    "${build_tools[@]}" python3 socat qemu-system-arm simavr
stage package "the Debian package: built (without its test suite when the native stage ran in this run), lintian, its programs and CMake files used from an extracted copy; after an in-tree build, what git sees and the copy it is built from" \
    cmake make g++ googletest ninja-build binutils strace debhelper dpkg-dev lintian git libssl-dev \
    python3-dev python3-pytest python3-mypy python3-setuptools dh-python
stage package-cross "the Debian package cross-built for i386 and arm64 (adds both to dpkg), each twice to prove it reproducible" \
    cmake make g++ debhelper dpkg-dev lintian git
stage windows "the suites cross-built for Windows x64 and x86 with MinGW-w64 under wine (wine32:i386 adds i386 to dpkg), and the zip archives of scripts/package-windows.sh made from those Release builds" \
    cmake make g++ googletest ninja-build g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix wine wine64 \
    wine32:i386 zip unzip groff-base

# build_and_test PRESET: configure, build and test one preset.
build_and_test() {
    cmake --preset "$1" -DTAILSUM_WARNINGS_AS_ERRORS=ON >/dev/null
    cmake --build --preset "$1" -j "$jobs" >/dev/null
    ctest --preset "$1" -j "$jobs"
}

# at_once COMMAND...: runs the commands (each a string of shell words) at
# the same time, each with its output in a file of its own, then prints the
# outputs in the order given; fails when any of them failed. For the
# stages' suites that are shell scripts, independent of one another and
# each mostly on one core.
at_once() {
    local dir i failed=0
    local -a commands=("$@") pids=()
    dir=$(mktemp -d)
    for i in "${!commands[@]}"; do
        (eval "${commands[$i]}") >"$dir/$i" 2>&1 &
        pids+=($!)
    done
    for i in "${!commands[@]}"; do
        local status=0
        wait "${pids[$i]}" || status=$?
        cat "$dir/$i"
        [ "$status" -eq 0 ] || { echo "FAILED (status $status): ${commands[$i]}" >&2; failed=1; }
    done
    rm -rf "$dir"
    return "$failed"
}

# The native build, brought up to date for the stages that use its
# programs (its tests are the native stage's).
native_built() {
    cmake --preset native -DTAILSUM_WARNINGS_AS_ERRORS=ON >/dev/null
    cmake --build --preset native -j "$jobs" >/dev/null
}

# The native stage leaves the unit and CLI suites to the quick stage when
# that passed in this run, and the CMake package and firmware tests to the
# consumer stage.
run_native() {
    native_built
    if [ -n "${passed_stages[quick]:-}" ]; then
        ctest --preset native -j "$jobs" -LE '^(unit|cli|cmake)$'
    else
        ctest --preset native -j "$jobs" -LE '^cmake$'
    fi
}
run_quick() {
    native_built
    ctest --preset native -j "$jobs" -L '^(unit|cli)$'
    bash "$root/tests/cli/no_sha256_test.sh" "$root" "$root/build/no-sha256" "$jobs"
    # Nothing runs under wine here: the Windows build's test programs are
    # CTest tests as they are, not listed case by case after each link.
    if command -v x86_64-w64-mingw32-g++-posix >/dev/null; then
        cmake --preset windows-x64 -DTAILSUM_WARNINGS_AS_ERRORS=ON >/dev/null
        cmake --build --preset windows-x64 -j "$jobs" >/dev/null
        echo "=== quick: windows-x64 compiled"
    else
        echo "=== quick: windows-x64 not compiled: MinGW-w64 (g++-mingw-w64-x86-64-posix) is not installed"
    fi
}
# Each implementation that the processor runs, as the programs list them
# when refusing one it does not. The cases below test the files, not the
# CRC: they run once, in quick (where crc_test gives each implementation its
# longest input).
crc_paths_leave_out=(
    'ToolLargestSource\.'               # a source of 2^31 - 1 bytes
    'CheckLarge\.'                      # a sparse image beyond 4 GiB
    'CheckMemory\.'                     # sparse images of 1 GiB under a limit of address space
    'Writers/ChangingSource\.'          # another process writing the source
    'Pack\.ConcurrentRunsOnOneOutput$'  # many runs at once onto one output
    'Streams/'                          # outputs that are streams: devices, FIFOs, sockets
)
run_crc_paths() {
    native_built
    local paths path
    paths=$(TAILSUM_CRC=none "$root/build/native/tailsum-check" 2>&1 >/dev/null | sed -n 's/.*it runs: //p' || true)
    [ -n "$paths" ] || { echo "tailsum-check did not list its CRC-32 implementations" >&2; return 1; }
    local log="$root/build/native/crc-paths.log" leave_out
    leave_out="^($(IFS='|'; echo "${crc_paths_leave_out[*]}"))"
    for path in $paths; do
        echo "=== crc-paths: TAILSUM_CRC=$path"
        if ! TAILSUM_CRC=$path ctest --preset native -j "$jobs" -L '^cli$' -E "$leave_out" >"$log" 2>&1; then
            grep -Ev '^ *Start |  Passed ' "$log"
            echo "the CLI suites failed with TAILSUM_CRC=$path" >&2
            return 1
        fi
        grep 'tests passed' "$log"
    done
}
run_i686() { build_and_test i686; }
run_aarch64() { build_and_test aarch64; }
run_s390x() { build_and_test s390x; }
run_sanitize() { build_and_test sanitize; }
run_fuzz() {
    local dir="$root/build/fuzz" target seeds
    cmake --preset fuzz >/dev/null
    cmake --build --preset fuzz -j "$jobs" >/dev/null
    # The two targets share the fuzzing time. New inputs go to scratch
    # corpora; the committed seeds stay as they are.
    local seconds=$(( (${FUZZ_SECONDS:-60} + 1) / 2 ))
    for target in crc formats; do
        seeds="$root/tests/fuzz/fuzz_seeds"
        [ "$target" = formats ] && seeds="$root/tests/fuzz/fuzz_format_seeds"
        rm -rf "$dir/corpus_$target" && mkdir -p "$dir/corpus_$target"
        echo "--- fuzz_$target"
        "$dir/fuzz_$target" -max_total_time="$seconds" -max_len=8192 -print_final_stats=1 \
            -artifact_prefix="$dir/" "$dir/corpus_$target" "$seeds" 2>&1 | tail -n 12
    done
}
# The files of the tree that git neither tracks nor ignores (none outside git).
untracked_files() { git -C "$root" ls-files --others --exclude-standard 2>/dev/null || true; }
# Debian's python3, never the first python3 on PATH. The CTest preset fails
# when it finds no test; pytest's own status 5 (no test collected) fails
# the stage as any status but 0 does. pip and pytest work in the tree, so
# the stage also checks that .gitignore names what they leave there.
run_python() {
    local before left
    before=$(untracked_files)
    cmake --preset python -DTAILSUM_WARNINGS_AS_ERRORS=ON >/dev/null
    cmake --build --preset python -j "$jobs" >/dev/null
    ctest --preset python
    # The README's steps: a virtual environment that sees Debian's packages
    # (python3-wheel among them), and pip offline.
    echo "=== pip install . into a virtual environment"
    local venv="$root/build/python-venv"
    rm -rf "$venv"
    /usr/bin/python3 -m venv --system-site-packages "$venv"
    (cd "$root" && CMAKE_BUILD_PARALLEL_LEVEL=$jobs "$venv/bin/pip" install -q --no-build-isolation --no-index .)
    (cd "$venv" && TAILSUM_BINDIR="$root/build/python" "$venv/bin/python" -m pytest -q -p no:cacheprovider \
        "$root/tests/python")
    left=$(comm -13 <(sort <<<"$before") <(untracked_files | sort))
    [ -z "$left" ] || { echo "git sees what the module's build, pip and pytest left in the tree:" >&2; echo "$left" >&2; return 1; }
}
run_consumer() {
    native_built
    at_once 'bash "$root/tests/cmake/cmake_package_test.sh" --build "$root/build/native"' \
        'bash "$root/tests/cmake/cmake_firmware_test.sh" --build "$root/build/native"'
}
run_device() {
    native_built
    at_once 'bash "$root/scripts/device_sizes.sh"' \
        'bash "$root/tests/device/device_test.sh" --build "$root/build/native"' \
        'bash "$root/tests/device/debug_elf_test.sh" "$root/build/native"'
}
# Only the client's command, tailsum-check and the table of its remote
# cases are built: the stage stays short on a small machine.
run_remote() {
    cmake --preset native -DTAILSUM_WARNINGS_AS_ERRORS=ON >/dev/null
    cmake --build --preset native -j "$jobs" --target remote_read tailsum-check check_remote_test >/dev/null
    local build="$root/build/native" server
    for server in fake_server qemu simavr; do
        bash "$root/tests/remote/${server}_test.sh" "$build/tests/remote_read" "$build/tailsum-check"
    done
    "$build/tests/check_remote_test"
}
run_package() {
    # When the native stage passed in this run, the package build's test
    # suite has run on the native build (its unit and CLI suites in quick or
    # native), and package.sh runs the CMake and Python suites against the
    # package itself: the build need not run them again.
    if [ -n "${passed_stages[native]:-}" ]; then
        DEB_BUILD_OPTIONS="nocheck ${DEB_BUILD_OPTIONS:-}" bash "$root/scripts/package.sh"
    else
        bash "$root/scripts/package.sh"
    fi
    echo "=== package after an in-tree build"
    bash "$root/tests/package/package_used_tree_test.sh"
}
# The Windows builds under wine, in a prefix of their own (made afresh when
# it lacks the 32-bit system, as one made before wine32 was installed does),
# then the zip archives of the programs that the suites ran. The prefix is
# made once, while the programs build: tests that start wine at once on a
# prefix not yet made race to make it, and one of them fails ("chdir to
# .../server-...: No such file or directory"). One wineserver serves every
# test, so more than a few at once gain nothing.
run_windows() {
    export WINEPREFIX="$root/build/wine" WINEDEBUG=-all
    [ -f "$WINEPREFIX/drive_c/windows/syswow64/kernel32.dll" ] || rm -rf "$WINEPREFIX"
    local preset prefix_maker="" test_jobs=$((jobs < 4 ? jobs : 4))
    if [ ! -d "$WINEPREFIX" ]; then
        (wineboot -i >/dev/null 2>&1; wineserver -w) &
        prefix_maker=$!
    fi
    for preset in windows-x64 windows-x86; do
        cmake --preset "$preset" -DTAILSUM_WARNINGS_AS_ERRORS=ON >/dev/null
        cmake --build --preset "$preset" -j "$jobs" >/dev/null
    done
    [ -z "$prefix_maker" ] || wait "$prefix_maker"
    if [ ! -f "$WINEPREFIX/drive_c/windows/syswow64/kernel32.dll" ]; then
        echo "wineboot made no prefix with a 32-bit system in $WINEPREFIX" >&2
        return 1
    fi
    for preset in windows-x64 windows-x86; do
        echo "=== $preset"
        ctest --preset "$preset" -j "$test_jobs"
    done
    bash "$root/scripts/package-windows.sh" --from-presets
}
run_package_cross() {
    # package.sh adds what each cross build needs (the architecture,
    # crossbuild-essential and its libraries, qemu-user).
    local arch
    for arch in i386 arm64; do
        echo "=== package-cross $arch"
        bash "$root/scripts/package.sh" --twice "$arch"
    done
}

if [ "${1:-}" = --list ]; then
    for name in "${stage_names[@]}"; do printf '%-14s %s\n' "$name" "${stage_about[$name]}"; done
    exit 0
fi
stages=("$@")
[ ${#stages[@]} -gt 0 ] || stages=("${stage_names[@]}")
for name in "${stages[@]}"; do
    [ -n "${stage_about[$name]:-}" ] || { echo "unknown stage: $name (stages: ${stage_names[*]})" >&2; exit 2; }
done

# The packages of the stages asked for that are not installed.
declare -A check_of
for entry in "${package_checks[@]}"; do check_of[${entry%%|*}]=${entry#*|}; done
declare -A wanted
missing=()
for name in "${stages[@]}"; do
    for pkg in ${stage_packages[$name]}; do
        [ -z "${wanted[$pkg]:-}" ] || continue
        wanted[$pkg]=yes
        eval "${check_of[$pkg]}" >/dev/null 2>&1 || missing+=("$pkg")
    done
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

declare -A passed_stages
passed=0
failed=0
failed_names=()
for name in "${stages[@]}"; do
    echo "=== $name"
    start=$SECONDS
    # A stage runs in a subshell of its own, which its first error ends
    # (not on the left of || or &&, where bash would ignore set -e).
    set +e
    (set -e; "run_${name//-/_}")
    status=$?
    set -e
    elapsed=$((SECONDS - start))
    if [ "$status" -eq 0 ]; then
        passed=$((passed + 1))
        passed_stages[$name]=yes
        echo "=== $name: passed in ${elapsed} s"
    else
        failed=$((failed + 1))
        failed_names+=("$name")
        echo "=== $name: FAILED (status $status) in ${elapsed} s"
    fi
done
[ "$failed" -eq 0 ] || echo "failed stages: ${failed_names[*]}"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
