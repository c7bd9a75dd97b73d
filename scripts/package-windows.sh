#!/usr/bin/env bash
# Builds the Windows programs for 32-bit x86 and x64 with Debian's MinGW-w64
# cross compilers and writes dist/tailsum-VERSION-windows-x86.zip and
# dist/tailsum-VERSION-windows-x64.zip. Each holds one folder, tailsum (so
# that unpacking into C:\Tools gives the C:\Tools\tailsum of the pages'
# examples), with the three programs (statically linked: no DLL beside them,
# which is checked), the README and the licence, doc\ with the manual pages
# as text and the Markdown pages, and device\ with the device check's source
# and header; every text file has Windows line ends. Each archive's contents
# are then checked from the unpacked archive: the files are all there and no
# other, the device check compiles as it stands, and the programs seal, pack
# and check an image under wine.
# Installs what is missing through apt-get when run as root (wine32:i386,
# for the 32-bit programs, adds the i386 architecture to dpkg); otherwise
# says what is missing and stops.
#
# usage: scripts/package-windows.sh [--from-presets]
#   --from-presets  take the programs from the builds of the windows-x86 and
#                   windows-x64 presets (Release builds, as here), brought up
#                   to date, rather than from builds of their own: the
#                   programs that their test suites ran
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
from_presets=0
case ${1:-} in
'') ;;
--from-presets) from_presets=1 ;;
*) echo "usage: scripts/package-windows.sh [--from-presets]" >&2; exit 2 ;;
esac
version=$(sed -n 's/^project(tailsum VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
[ -n "$version" ] || { echo "no version in CMakeLists.txt" >&2; exit 1; }
jobs=$(nproc 2>/dev/null || echo 2)
programs=(tailsum tailsum-check tailsum-pack)
pages=(tailsum tailsum-check tailsum-pack)
# The Markdown pages, as the tree has them (README.md links to them as doc/...).
mapfile -t markdown_pages < <(cd "$root/doc" && ls -- *.md)
device_files=(tailsum_image.c tailsum_image.h)

missing=()
need() { # need PACKAGE CHECK...
    local pkg=$1
    shift
    "$@" >/dev/null 2>&1 || missing+=("$pkg")
}
need cmake command -v cmake
need g++-mingw-w64-x86-64-posix command -v x86_64-w64-mingw32-g++-posix
need g++-mingw-w64-i686-posix command -v i686-w64-mingw32-g++-posix
need zip command -v zip
need unzip command -v unzip
need groff-base command -v groff
need wine command -v wine
need wine64 test -x /usr/lib/wine/wine64
need wine32:i386 test -x /usr/lib/wine/wine
if [ ${#missing[@]} -gt 0 ]; then
    if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null; then
        echo "installing: ${missing[*]}"
        if [[ " ${missing[*]} " == *" wine32:i386 "* ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
            dpkg --add-architecture i386
        fi
        # Waits for another apt or dpkg that holds the lock rather than failing.
        apt-get update -qq -o DPkg::Lock::Timeout=600
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
            -o DPkg::Lock::Timeout=600 "${missing[@]}" </dev/null >/dev/null
    else
        echo "missing Debian packages: ${missing[*]}" >&2
        echo "install them as root with: dpkg --add-architecture i386 && apt-get update &&" \
            "apt-get install ${missing[*]}" >&2
        exit 1
    fi
fi

generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
dist="$root/dist"
mkdir -p "$dist"
# A wine prefix of its own (or WINEPREFIX's), made afresh when it lacks the
# 32-bit system, as a prefix made before wine32 was installed does.
export WINEPREFIX=${WINEPREFIX:-$root/build/wine}
export WINEDEBUG=-all
[ -f "$WINEPREFIX/drive_c/windows/syswow64/kernel32.dll" ] || rm -rf "$WINEPREFIX"

# package ARCH TRIPLET
package() {
    local arch=$1 triplet=$2
    local name="tailsum-$version-windows-$arch"
    local build="$root/build/package-windows/$arch"
    local stage="$root/build/package-windows/stage-$arch/tailsum"
    echo "=== $name.zip"
    if [ $from_presets -eq 1 ]; then
        build="$root/build/windows-$arch"
        (cd "$root" && cmake --preset "windows-$arch" >/dev/null &&
            cmake --build --preset "windows-$arch" -j "$jobs" --target "${programs[@]}" >/dev/null)
    else
        cmake -S "$root" -B "$build" "${generator[@]}" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/$triplet.cmake" \
            -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DTAILSUM_WARNINGS_AS_ERRORS=ON >/dev/null
        cmake --build "$build" -j "$jobs" --target "${programs[@]}" >/dev/null
    fi

    rm -rf "$(dirname "$stage")"
    mkdir -p "$stage"
    for program in "${programs[@]}"; do
        "$triplet-strip" -o "$stage/$program.exe" "$build/$program.exe"
        # Only DLLs that every Windows has: the C runtime and the system's (Winsock for
        # tailsum-check --remote's TCP).
        local dlls
        dlls=$("$triplet-objdump" -p "$stage/$program.exe" | sed -n 's/^\s*DLL Name: //p' | tr '[:upper:]' '[:lower:]')
        local dll
        for dll in $dlls; do
            case $dll in
            kernel32.dll | msvcrt.dll | advapi32.dll | shell32.dll | user32.dll | ntdll.dll | bcrypt.dll | ws2_32.dll) ;;
            *) echo "$program.exe imports $dll, which is not part of Windows" >&2; exit 1 ;;
            esac
        done
    done
    # Text files with Windows line ends, so that any editor shows them; the
    # pages keep the tree's layout, so that the links between them lead to
    # each other.
    mkdir "$stage/doc" "$stage/device"
    for page in "${pages[@]}"; do
        groff -man -Tascii -P-cbou "$root/doc/$page.1" | sed 's/$/\r/' >"$stage/doc/$page.txt"
    done
    local file
    for file in "${markdown_pages[@]}"; do
        sed 's/$/\r/' "$root/doc/$file" >"$stage/doc/$file"
    done
    for file in "${device_files[@]}"; do
        sed 's/$/\r/' "$root/src/device/$file" >"$stage/device/$file"
    done
    sed 's/$/\r/' "$root/LICENSE" >"$stage/LICENSE.txt"
    sed 's/$/\r/' "$root/README.md" >"$stage/README.md"

    # The same archive from the same tree: fixed times, no extra attributes.
    local epoch
    epoch=$(git -C "$root" log -1 --format=%ct 2>/dev/null || echo 0)
    find "$stage" -exec touch -h -d "@$epoch" {} +
    rm -f "$dist/$name.zip"
    (cd "$(dirname "$stage")" && TZ=UTC zip -q -X -r "$dist/$name.zip" tailsum)

    contents_test "$arch" "$triplet" "$dist/$name.zip" "$name"
    smoke_test "$arch" "$dist/$name.zip" "$name"
}

# contents_test ARCH TRIPLET ZIP NAME: the archive holds the folder tailsum
# with exactly the files listed above; every text file has Windows line ends
# and, those removed, the bytes of its source in the tree; and the device
# check compiles from the unpacked folder with nothing else.
contents_test() {
    local arch=$1 triplet=$2 zip=$3 name=$4
    local dir="$root/build/package-windows/contents-$arch"
    rm -rf "$dir" && mkdir -p "$dir"
    unzip -q "$zip" -d "$dir"
    local expected=() file
    for file in "${programs[@]}"; do expected+=("tailsum/$file.exe"); done
    for file in "${pages[@]}"; do expected+=("tailsum/doc/$file.txt"); done
    for file in "${markdown_pages[@]}"; do expected+=("tailsum/doc/$file"); done
    for file in "${device_files[@]}"; do expected+=("tailsum/device/$file"); done
    expected+=(tailsum/LICENSE.txt tailsum/README.md)
    local unexpected
    unexpected=$(diff <(printf '%s\n' "${expected[@]}" | sort) <(cd "$dir" && find . -type f | sed 's|^\./||' | sort)) ||
        { echo "$name: the archive's files differ from the list (< missing, > extra):" >&2; echo "$unexpected" >&2; exit 1; }
    # source-in-tree|file in the archive
    local pairs=("LICENSE|LICENSE.txt" "README.md|README.md") pair
    for file in "${markdown_pages[@]}"; do pairs+=("doc/$file|doc/$file"); done
    for file in "${device_files[@]}"; do pairs+=("src/device/$file|device/$file"); done
    for file in "${pages[@]}"; do pairs+=("|doc/$file.txt"); done
    for pair in "${pairs[@]}"; do
        local source=${pair%%|*} packed="$dir/tailsum/${pair#*|}"
        [ -s "$packed" ] || { echo "$name: ${pair#*|} is empty" >&2; exit 1; }
        if grep -qv $'\r$' "$packed"; then
            echo "$name: ${pair#*|} has a line without a Windows line end" >&2
            exit 1
        fi
        [ -z "$source" ] || tr -d '\r' <"$packed" | cmp -s - "$root/$source" ||
            { echo "$name: ${pair#*|} is not $source" >&2; exit 1; }
    done
    "$triplet-gcc-posix" -std=c99 -Wall -Wextra -Werror -pedantic -c "$dir/tailsum/device/tailsum_image.c" \
        -o "$dir/tailsum_image.o" || { echo "$name: device/tailsum_image.c does not compile as unpacked" >&2; exit 1; }
    echo "$name: ${#expected[@]} files, text with Windows line ends, the device check compiles"
}

# smoke_test ARCH ZIP NAME: the unpacked programs seal an image, pack it with
# its HEX (CRLF line ends), and check both sealed images.
smoke_test() {
    local arch=$1 zip=$2 name=$3
    local dir="$root/build/package-windows/smoke-$arch"
    rm -rf "$dir" && mkdir -p "$dir"
    unzip -q "$zip" -d "$dir"
    printf 'abc' >"$dir/app image.bin"
    local out status=0
    out=$(wine "$dir/tailsum/tailsum.exe" "$dir/app image.bin" "$dir/app image.sealed" </dev/null) || status=$?
    [ "$status" -eq 1 ] && [[ "$out" == *"crc is 3395655888"* ]] ||
        { echo "$name: tailsum.exe did not seal (status $status): $out" >&2; exit 1; }
    [ "$(od -An -tx1 "$dir/app image.sealed" | tr -d ' \n')" = 616263d09865ca ] ||
        { echo "$name: wrong sealed image" >&2; exit 1; }
    wine "$dir/tailsum/tailsum-pack.exe" --quiet --raw --address 0x08000000 --hex "$dir/app image.hex" \
        "$dir/app image.bin" "$dir/app image.packed" </dev/null ||
        { echo "$name: tailsum-pack.exe did not pack" >&2; exit 1; }
    cmp -s "$dir/app image.sealed" "$dir/app image.packed" ||
        { echo "$name: tailsum-pack.exe sealed other bytes than tailsum.exe" >&2; exit 1; }
    [ "$(head -c 17 "$dir/app image.hex" | od -An -c | tr -d ' \n')" = ':020000040800F2\r\n' ] ||
        { echo "$name: the HEX does not start with its address record and CRLF" >&2; exit 1; }
    wine "$dir/tailsum/tailsum-check.exe" -q "$dir/app image.sealed" "$dir/app image.packed" </dev/null ||
        { echo "$name: tailsum-check.exe did not accept the images" >&2; exit 1; }
    echo "$name: $(cd "$dir/tailsum" && ls | tr '\n' ' ')"
}

package x86 i686-w64-mingw32
package x64 x86_64-w64-mingw32
ls -l "$dist"/tailsum-"$version"-windows-*.zip
