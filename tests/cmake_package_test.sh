#!/usr/bin/env bash
# The installed CMake package, used as a firmware project would: a consumer
# project seals its image, does nothing when nothing changed, seals again
# when the input changes, and a failing seal fails the build and leaves no
# output behind. tailsum::image compiles the device check into a program
# that checks what the tool sealed.
#
# usage: cmake_package_test.sh --build BUILD_DIR   (installs it to a scratch prefix)
#        cmake_package_test.sh --prefix PREFIX     (an installed package)
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
case ${1:-} in
--build)
    prefix="$work/prefix"
    cmake --install "$2" --prefix "$prefix" >/dev/null
    ;;
--prefix) prefix=$2 ;;
*) echo "usage: $0 --build BUILD_DIR | --prefix PREFIX" >&2; exit 2 ;;
esac
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok   $*"; }

cmake_dir="$prefix/share/tailsum/cmake"
for f in tailsumConfig.cmake tailsumConfigVersion.cmake tailsumTargets.cmake tailsum-seal.cmake; do
    [ -f "$cmake_dir/$f" ] || fail "installed package lacks $f"
done
for f in include/tailsum/tailsum_image.h share/tailsum/src/tailsum_image.c share/tailsum/src/tailsum_image.h; do
    [ -f "$prefix/$f" ] || fail "installed package lacks $f"
done
if find "$prefix" -iname '*gtest*' -o -iname '*gmock*' | grep -q .; then
    fail "GoogleTest files were installed"
fi

printf 'firmware v1' >"$work/fw.bin"
build="$work/consumer"
cmake -S "$here/consumer" -B "$build" -DCMAKE_PREFIX_PATH="$prefix" -DFIRMWARE_INPUT="$work/fw.bin" \
    >"$work/configure.log" 2>&1 || { cat "$work/configure.log"; fail "consumer does not configure"; exit 1; }

# expect_sealed BODY: the output is BODY followed by its trailer.
expect_sealed() {
    local want="$1" got
    got=$(head -c -4 "$build/firmware.sealed")
    [ "$got" = "$want" ] || fail "sealed body is '$got', expected '$want'"
    "$prefix/bin/tailsum-check" -q "$build/firmware.sealed" || fail "output is not a sealed image"
}

cmake --build "$build" >"$work/build1.log" 2>&1 && grep -q "Sealing firmware.sealed" "$work/build1.log" &&
    pass "first build seals" || { cat "$work/build1.log"; fail "first build did not seal"; }
expect_sealed 'firmware v1'

stamp=$(stat -c %Y.%y "$build/firmware.sealed")
cmake --build "$build" >"$work/build2.log" 2>&1
if grep -q "Sealing" "$work/build2.log" || [ "$(stat -c %Y.%y "$build/firmware.sealed")" != "$stamp" ]; then
    fail "second build sealed again though nothing changed"
else
    pass "second build does nothing"
fi

sleep 1 # a make-based build compares whole-second times on some file systems
printf 'firmware v2, longer' >"$work/fw.bin"
cmake --build "$build" >"$work/build3.log" 2>&1 && grep -q "Sealing" "$work/build3.log" &&
    pass "changed input is sealed again" || { cat "$work/build3.log"; fail "changed input was not sealed"; }
expect_sealed 'firmware v2, longer'

sleep 1
: >"$work/fw.bin" # an empty image cannot be sealed
if cmake --build "$build" >"$work/build4.log" 2>&1; then
    fail "a failing seal did not fail the build"
elif ! grep -q "map file fail" "$work/build4.log"; then
    cat "$work/build4.log"
    fail "the failed build does not show the tool's message"
elif [ -e "$build/firmware.sealed" ]; then
    fail "a failing seal left its output behind"
else
    pass "failing seal fails the build and removes the output"
fi

if cmake -S "$here/consumer" -B "$work/too_new" -DCMAKE_PREFIX_PATH="$prefix" -DFIRMWARE_INPUT="$work/fw.bin" \
    -DTAILSUM_WANTED_VERSION=2.0 >/dev/null 2>&1; then
    fail "find_package(tailsum 2.0) accepted version 1"
else
    pass "version file refuses 2.0"
fi

# The cases below under each generator there is: Ninja creates an output's
# folder by itself, make does not.
generators=("Unix Makefiles")
if command -v ninja >/dev/null; then generators+=(Ninja); else echo "skip: Ninja cases (ninja not found)"; fi

# log_says FILE TEXT: FILE holds TEXT, however CMake wrapped its lines.
log_says() { tr -s ' \n' '  ' <"$1" | grep -qF "$2"; }

# configure_case NAME GENERATOR CMAKE-ARGS...: a fresh consumer build folder.
configure_case() {
    local name=$1 generator=$2
    shift 2
    rm -rf "$work/$name"
    cmake -S "$here/consumer" -B "$work/$name" -G "$generator" -DCMAKE_PREFIX_PATH="$prefix" "$@" \
        >"$work/$name.configure.log" 2>&1
}

mkdir -p "$work/real"
ln -s real "$work/linked"
printf 'firmware v3' >"$work/real/fw.bin"
for generator in "${generators[@]}"; do
    g=${generator// /_}
    for same in "$work/linked/fw.bin" "$work/real/fw.bin"; do
        if configure_case "same_$g" "$generator" -DFIRMWARE_INPUT="$work/real/fw.bin" -DFIRMWARE_OUTPUT="$same"; then
            cmake --build "$work/same_$g" >"$work/same_$g.build.log" 2>&1 || true
            fail "$generator: OUTPUT $same, the INPUT file, was accepted"
        elif ! log_says "$work/same_$g.configure.log" "is the INPUT file"; then
            cat "$work/same_$g.configure.log"
            fail "$generator: OUTPUT $same refused without saying why"
        else
            pass "$generator: OUTPUT $same, the INPUT file, is refused"
        fi
        [ "$(cat "$work/real/fw.bin" 2>/dev/null)" = 'firmware v3' ] || fail "$generator: the input was changed"
        printf 'firmware v3' >"$work/real/fw.bin"
    done

    configure_case "folder_$g" "$generator" -DFIRMWARE_INPUT="$work/real/fw.bin" -DFIRMWARE_OUTPUT=new/sub/fw.sealed
    if cmake --build "$work/folder_$g" >"$work/folder_$g.build.log" 2>&1 &&
        "$prefix/bin/tailsum-check" -q "$work/folder_$g/new/sub/fw.sealed"; then
        pass "$generator: OUTPUT in a folder that does not exist yet"
    else
        cat "$work/folder_$g.build.log"
        fail "$generator: OUTPUT in a new folder was not sealed"
    fi
    if find "$work/folder_$g/new/sub" -name '.*' | grep -q .; then
        fail "$generator: a temporary file was left beside OUTPUT"
    fi

    # The 11-byte input makes a 15-byte image.
    configure_case "fits_$g" "$generator" -DFIRMWARE_INPUT="$work/real/fw.bin" -DFIRMWARE_MAX_SIZE=15
    cmake --build "$work/fits_$g" >"$work/fits_$g.build.log" 2>&1 && [ -f "$work/fits_$g/firmware.sealed" ] &&
        pass "$generator: MAX_SIZE of exactly the image's size" ||
        { cat "$work/fits_$g.build.log"; fail "$generator: an image of exactly MAX_SIZE failed"; }
    configure_case "over_$g" "$generator" -DFIRMWARE_INPUT="$work/real/fw.bin" -DFIRMWARE_MAX_SIZE=14
    printf 'stale' >"$work/over_$g/firmware.sealed" # from an earlier build
    touch -d '2000-01-01' "$work/over_$g/firmware.sealed"
    if cmake --build "$work/over_$g" >"$work/over_$g.build.log" 2>&1; then
        fail "$generator: an image one byte over MAX_SIZE did not fail the build"
    elif ! log_says "$work/over_$g.build.log" "is 15 bytes, more than MAX_SIZE 14 bytes"; then
        cat "$work/over_$g.build.log"
        fail "$generator: the MAX_SIZE failure does not name both sizes"
    elif [ -e "$work/over_$g/firmware.sealed" ] || find "$work/over_$g" -maxdepth 1 -name '.*sealing' | grep -q .; then
        fail "$generator: an image over MAX_SIZE left OUTPUT or its temporary file"
    else
        pass "$generator: an image one byte over MAX_SIZE fails the build and leaves no OUTPUT"
    fi
done

# Should the input be reached through OUTPUT only once the build runs (a
# link made after configuring), the seal refuses it and removes nothing.
rm -f "$work/late_link" && ln -s real/fw.bin "$work/late_link"
if cmake -DTAILSUM="$prefix/bin/tailsum" -DINPUT="$work/real/fw.bin" -DOUTPUT="$work/late_link" \
    -P "$cmake_dir/tailsum-seal.cmake" >"$work/late.log" 2>&1; then
    fail "sealing onto a link to the input succeeded"
elif [ "$(cat "$work/real/fw.bin")" != 'firmware v3' ] || [ ! -L "$work/late_link" ]; then
    fail "a refused seal onto a link to the input removed or changed it"
else
    pass "sealing onto a link to the input is refused and removes nothing"
fi

# tailsum::image compiles the device check into a host program, in each
# variant, which accepts an image that the installed tool sealed.
printf 'image for the device check' >"$work/device.bin"
"$prefix/bin/tailsum" "$work/device.bin" "$work/device.sealed" >/dev/null || [ $? -eq 1 ]
for variant in "" TAILSUM_IMAGE_SMALL TAILSUM_IMAGE_FAST; do
    name=${variant:-default}
    image_build="$work/image_${name}"
    if ! cmake -S "$here/image_consumer" -B "$image_build" -DCMAKE_PREFIX_PATH="$prefix" -DIMAGE_VARIANT="$variant" \
        >"$work/image_$name.log" 2>&1 || ! cmake --build "$image_build" >>"$work/image_$name.log" 2>&1; then
        cat "$work/image_$name.log"
        fail "tailsum::image ($name) does not build"
        continue
    fi
    status=0
    "$image_build/check_image" "$work/device.bin" || status=$?
    if "$image_build/check_image" "$work/device.sealed" && [ "$status" -eq 1 ]; then
        pass "tailsum::image ($name) accepts a sealed image and rejects its source"
    else
        fail "tailsum::image ($name) gives the wrong verdicts"
    fi
done

# A cross-compiling firmware project whose toolchain file looks packages up
# only in its sysroot finds the package through tailsum_DIR.
toolchain="$here/../cmake/toolchains/aarch64-linux-gnu.cmake"
if cmake -S "$here/consumer" -B "$work/cross" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -Dtailsum_DIR="$cmake_dir" \
    -DFIRMWARE_INPUT="$work/real/fw.bin" >"$work/cross.log" 2>&1 && cmake --build "$work/cross" >>"$work/cross.log" 2>&1 &&
    "$prefix/bin/tailsum-check" -q "$work/cross/firmware.sealed"; then
    pass "a cross build with a sysroot-only toolchain file finds the package through tailsum_DIR"
else
    cat "$work/cross.log"
    fail "a cross build did not find the package through tailsum_DIR"
fi

[ "$failures" -eq 0 ] && echo "cmake package: all checks passed" || { echo "cmake package: $failures failed"; exit 1; }
