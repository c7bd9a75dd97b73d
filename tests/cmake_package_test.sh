#!/usr/bin/env bash
# The installed CMake package, used as a firmware project would: a consumer
# project seals its image, does nothing when nothing changed, seals again
# when the input changes, and a failing seal fails the build and leaves no
# output behind.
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

[ "$failures" -eq 0 ] && echo "cmake package: all checks passed" || { echo "cmake package: $failures failed"; exit 1; }
