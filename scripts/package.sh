#!/usr/bin/env bash
# Builds the Debian package from a clean copy of the tree, fails on any
# lintian error or warning, then checks the package: its fields, that its
# programs are built for its architecture with that architecture's CRC
# paths, and that they seal and check images.
#
# For this machine's architecture the package is built with its test suite,
# and its programs and CMake files are used from an extracted copy. For
# another architecture it is cross-built the Debian way
# (dpkg-buildpackage -a ARCH -Pcross,nocheck,nopython: without the Python
# module, whose build needs the host's Python) after installing what a
# cross-building chroot has: the architecture added to dpkg,
# crossbuild-essential-ARCH and ARCH's own C and C++ development files and
# libcrypto's (a build dependency).
# A package whose programs this machine runs (i386 on amd64) is then
# installed through multiarch, tested and removed again; any other is
# tested from an extracted copy under qemu-user.
# The native build also makes python3-tailsum, whose module is imported
# from an extracted copy and tested with the module's test suite.
# Leaves the packages in build/package (or build/package-ARCH).
#
# usage: scripts/package.sh [--twice] [ARCH]
#        scripts/package.sh --copy DIR
#   ARCH        a Debian architecture, e.g. i386 or arm64 (default: this machine's)
#   --twice     build again from a copy in another folder, later, under another
#               umask and time zone, and fail unless the .deb files are identical
#   --copy DIR  only write the copy of the tree that the package is built
#               from into DIR (which must not exist), and stop
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
usage() { echo "usage: scripts/package.sh [--twice] [ARCH] | --copy DIR" >&2; exit 2; }

twice=0
arch=
copy_to=
while [ $# -gt 0 ]; do
    case $1 in
    --twice) twice=1 ;;
    --copy) [ $# -ge 2 ] || usage; copy_to=$2; shift ;;
    -*) usage ;;
    *) [ -z "$arch" ] || usage; arch=$1 ;;
    esac
    shift
done
[ -z "$copy_to" ] || { [ $twice -eq 0 ] && [ -z "$arch" ]; } || usage
build_arch=$(dpkg --print-architecture)
arch=${arch:-$build_arch}
# host VARIABLE: dpkg-architecture's value of VARIABLE for ARCH.
host() { dpkg-architecture -a "$arch" -q"$1" 2>/dev/null; }
gnu_type=$(host DEB_HOST_GNU_TYPE) || { echo "unknown Debian architecture: $arch" >&2; exit 2; }
multiarch=$(host DEB_HOST_MULTIARCH)
cpu=$(host DEB_HOST_ARCH_CPU)

# How this machine runs the package's programs: as they are (its own
# architecture, or 32-bit x86 on x86_64) or under qemu-user.
if [ "$arch" = "$build_arch" ]; then
    out="$root/build/package"
    build_args=()
    runs=native
else
    out="$root/build/package-$arch"
    build_args=(-a "$arch" "-Pcross,nocheck,nopython")
    if [ "$build_arch" = amd64 ] && [ "$arch" = i386 ]; then
        runs=native
    else
        runs=emulated
        gnu_cpu=$(host DEB_HOST_GNU_CPU)
        case $gnu_cpu in
        i?86) qemu='qemu-i386' ;;
        powerpc64le) qemu='qemu-ppc64le' ;;
        powerpc) qemu='qemu-ppc' ;;
        *) qemu=qemu-$gnu_cpu ;;
        esac
    fi
fi

# What a cross-building chroot has for ARCH. Nothing is touched when it is
# all there; otherwise root installs it and anyone else is told what to run.
if [ "$arch" != "$build_arch" ]; then
    gcc_major=$(g++ -dumpversion | cut -d. -f1)
    wanted=(crossbuild-essential-"$arch" libc6-dev:"$arch" libstdc++-"$gcc_major"-dev:"$arch" libssl-dev:"$arch")
    [ "$runs" = native ] || wanted+=(qemu-user)
    missing=()
    for pkg in "${wanted[@]}"; do
        [ "$(dpkg-query -W -f='${db:Status-Abbrev}' "$pkg" 2>/dev/null)" = "ii " ] || missing+=("$pkg")
    done
    add_arch=0
    grep -qxF "$arch" <<<"$(dpkg --print-foreign-architectures)" || add_arch=1
    if [ $add_arch -eq 1 ] || [ ${#missing[@]} -gt 0 ]; then
        if [ "$(id -u)" -ne 0 ]; then
            echo "missing for the $arch cross build; install it as root with:" >&2
            [ $add_arch -eq 0 ] || echo "  dpkg --add-architecture $arch" >&2
            echo "  apt-get update && apt-get install ${missing[*]}" >&2
            exit 1
        fi
        echo "installing for $arch: ${missing[*]}"
        [ $add_arch -eq 0 ] || dpkg --add-architecture "$arch"
        # Waits for another apt or dpkg that holds the lock rather than failing.
        apt-get update -qq -o DPkg::Lock::Timeout=600
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
            -o DPkg::Lock::Timeout=600 "${missing[@]}" </dev/null >/dev/null
    fi
fi

version=$(dpkg-parsechangelog -l "$root/debian/changelog" -S Version)
work=$(mktemp -d)
installed_here=
cleanup() {
    # A package installed for the check never stays, even when a check fails.
    if [ -n "$installed_here" ]; then
        DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq -o DPkg::Lock::Timeout=600 \
            "tailsum:$arch" </dev/null >/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

# tracked_files: the files git tracks, NUL-separated, that the working tree
# still has (a file deleted but not yet committed is left out).
tracked_files() {
    local f
    git ls-files -z --cached | while IFS= read -r -d '' f; do
        if [ -e "$f" ] || [ -L "$f" ]; then printf '%s\0' "$f"; fi
    done
}

# copy_tree DIR: copies into DIR (made here) the files a clean checkout
# has, as the working tree has them (uncommitted edits included), so that
# nothing built here ends up in the source package or next to the checkout,
# and nothing built in the tree (an in-tree dpkg-buildpackage's
# debian/.debhelper/, debian/tailsum/, obj-*/, a CMake build) gets into the
# copy. Outside git, the tree is copied without build/ and what debhelper
# leaves.
copy_tree() {
    local src=$1
    mkdir -p "$src"
    if git -C "$root" rev-parse --git-dir >/dev/null 2>&1; then
        (cd "$root" && tracked_files | xargs -0 -r cp -P --parents -t "$src")
    else
        (cd "$root" && tar --exclude=./build --exclude='./obj-*' --exclude=./debian/.debhelper \
            --exclude=./debian/tailsum --exclude=./debian/python3-tailsum --exclude=./debian/tmp \
            --exclude=./debian/files --exclude='./debian/*.substvars' \
            --exclude=./debian/debhelper-build-stamp -cf - .) | tar -xf - -C "$src"
    fi
}

if [ -n "$copy_to" ]; then
    [ ! -e "$copy_to" ] || { echo "$copy_to exists" >&2; exit 2; }
    copy_tree "$(realpath -m "$copy_to")"
    exit 0
fi

# build_in DIR: builds the package from a copy of the tree in DIR.
build_in() {
    local dir=$1 src="$1/tailsum-$version"
    rm -rf "$dir"
    copy_tree "$src"
    (cd "$src" && dpkg-buildpackage "${build_args[@]}" -us -uc -b >"$dir/build.log" 2>&1) || {
        tail -n 60 "$dir/build.log"
        exit 1
    }
}

rm -rf "$out"
mkdir -p "$out"
echo "=== dpkg-buildpackage${build_args[*]:+ ${build_args[*]}} -us -uc -b"
build_in "$out/src"
grep -E '(tests passed|tests failed)' "$out/src/build.log" || true
deb="$out/src/tailsum_${version}_$arch.deb"
changes="$out/src/tailsum_${version}_$arch.changes"
python_deb="$out/src/python3-tailsum_${version}_$arch.deb"

echo "=== lintian"
lintian --fail-on error,warning --display-info "$changes"
echo "lintian: no errors or warnings"

echo "=== the package's fields"
dpkg-deb -f "$deb" Architecture Multi-Arch Depends
[ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || { echo "Architecture is not $arch" >&2; exit 1; }
[ "$(dpkg-deb -f "$deb" Multi-Arch)" = foreign ] || { echo "Multi-Arch is not foreign" >&2; exit 1; }
# Its own architecture's C and C++ libraries, never the multilib builds of
# another architecture (what a cross build gets when ARCH's own
# development files are missing).
depends=$(dpkg-deb -f "$deb" Depends)
names=$(sed 's/(.*//; s/ //g' <<<"${depends//[,|]/$'\n'}")
for lib in libc6 libstdc++6 libgcc-s1; do
    grep -qxF "$lib" <<<"$names" || { echo "Depends lacks $lib" >&2; exit 1; }
done
if grep -Eq '^(lib32|libx32|lib64|libc6-(i386|amd64|x32))|-cross$|:' <<<"$names"; then
    echo "Depends names another architecture's libraries" >&2
    exit 1
fi

echo "=== the packaged programs"
dpkg-deb -c "$deb"
dpkg-deb -x "$deb" "$out/root"
bindir="$out/root/usr/bin"
# Every program is an ELF file of the same class and machine as ARCH's C library.
want=$(readelf -h "/lib/$multiarch/libc.so.6" | grep -E '^ *(Class|Machine):')
for prog in tailsum tailsum-check tailsum-pack; do
    [ "$(readelf -h "$bindir/$prog" | grep -E '^ *(Class|Machine):')" = "$want" ] || {
        echo "$prog is not built for $arch:" >&2
        readelf -h "$bindir/$prog" >&2
        exit 1
    }
done
echo "programs built for $arch: $(grep Machine <<<"$want" | sed 's/.*: *//')"
# The README and every page of doc/, uncompressed and as the copy that was
# built has them, in its layout, so that the links between them lead to
# each other.
docdir="$out/root/usr/share/doc/tailsum" built_tree="$out/src/tailsum-$version"
for page in README.md $(cd "$built_tree" && ls doc/*.md); do
    cmp -s "$built_tree/$page" "$docdir/$page" || {
        echo "the package lacks /usr/share/doc/tailsum/$page as the tree has it" >&2
        exit 1
    }
done
echo "pages in /usr/share/doc/tailsum: README.md $(cd "$docdir" && ls doc | tr '\n' ' ')"
# The fast CRC paths of ARCH's instruction set are compiled in: the compiler
# alone selects them, so a build with the wrong compiler shows here. The
# patterns are objdump's names (the carry-less multiply by its operand halves).
case $cpu in
amd64 | i386) insns=('pclmul[lh]q[lh]qdq' 'vpclmul[lh]q[lh]qdq') ;;
arm64) insns=(pmull crc32x) ;;
*) insns=() ;;
esac
[ ${#insns[@]} -eq 0 ] || for prog in tailsum tailsum-check tailsum-pack; do
    "$gnu_type-objdump" -d "$bindir/$prog" >"$work/$prog.dis"
    for insn in "${insns[@]}"; do
        grep -Eqw "$insn" "$work/$prog.dis" || {
            echo "$prog has no $insn: the $cpu CRC paths are missing" >&2
            exit 1
        }
    done
done
[ ${#insns[@]} -eq 0 ] || echo "CRC paths compiled in: ${insns[*]}"

# Under emulation the tests run the programs through wrappers. The libraries
# are the ones the package depends on, installed above through multiarch,
# loader and C library alike (-L /): never the cross sysroot's loader with
# the multiarch C library, a mix in which every program that forks hangs.
# -cpu max gives the emulated processor every instruction the fast paths use.
if [ "$runs" = emulated ]; then
    command -v "$qemu" >/dev/null || { echo "$qemu not found" >&2; exit 1; }
    mkdir "$work/emulated"
    for prog in tailsum tailsum-check tailsum-pack; do
        printf '#!/bin/sh\nexec %s -L / -cpu max "%s" "$@"\n' "$qemu" "$bindir/$prog" >"$work/emulated/$prog"
        chmod +x "$work/emulated/$prog"
    done
    bindir="$work/emulated"
fi

# seal_abc BINDIR: "abc" is sealed with its CRC, least significant byte first.
seal_abc() {
    local rc=0
    printf abc >"$work/abc"
    "$1/tailsum" "$work/abc" "$work/abc.sealed" >"$work/abc.out" || rc=$?
    [ "$rc" -eq 1 ] || { echo "sealing abc: status $rc" >&2; cat "$work/abc.out" >&2; exit 1; }
    [ "$(od -An -tx1 "$work/abc.sealed" | tr -s ' \n' ' ')" = " 61 62 63 d0 98 65 ca " ] || {
        echo "sealing abc gave:" >&2
        od -An -tx1 "$work/abc.sealed" >&2
        exit 1
    }
    echo "abc sealed: 61 62 63 d0 98 65 ca, status 1"
}
seal_abc "$bindir"
TAILSUM_BINDIR="$bindir" sh "$root/debian/tests/seal-and-check"
TAILSUM_BINDIR="$bindir" sh "$root/debian/tests/pack"
if [ "$arch" = "$build_arch" ]; then
    TAILSUM_PREFIX="$out/root/usr" sh "$root/debian/tests/cmake-package"
    bash "$root/tests/cmake/cmake_package_test.sh" --prefix "$out/root/usr"
    bash "$root/tests/cmake/cmake_firmware_test.sh" --prefix "$out/root/usr"
fi

# Installed through multiarch next to this machine's own packages, where a
# tailsum of ARCH would serve this machine's builds. It may replace nothing;
# a tailsum that is already installed is left as it is, and the check then
# says so instead of running.
if [ "$arch" != "$build_arch" ] && [ "$runs" = native ]; then
    echo "=== installed through multiarch"
    present=$(dpkg-query -W -f='${db:Status-Abbrev} ${binary:Package} ${Version}\n' tailsum 2>/dev/null |
        grep '^.[^n]' || true)
    sim=$(apt-get install -s "$deb" 2>&1) || { echo "$sim" >&2; exit 1; }
    grep -E '^(Inst|Remv)' <<<"$sim"
    if [ -n "$present" ]; then
        echo "SKIPPED: installing would replace the installed package: $present"
    else
        if grep -q '^Remv' <<<"$sim"; then
            echo "installing tailsum:$arch would remove packages" >&2
            exit 1
        fi
        installed_here=yes
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
            -o DPkg::Lock::Timeout=600 "$deb" </dev/null >/dev/null
        [ "$(dpkg-query -W -f='${Architecture}' tailsum)" = "$arch" ] || {
            echo "the installed tailsum is not tailsum:$arch" >&2
            exit 1
        }
        TAILSUM_BINDIR=/usr/bin sh "$root/debian/tests/seal-and-check"
        TAILSUM_BINDIR=/usr/bin sh "$root/debian/tests/pack"
        # A consumer project of this machine uses the CMake files and
        # programs of the other architecture's package.
        sh "$root/debian/tests/cmake-package"
        DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq -o DPkg::Lock::Timeout=600 \
            "tailsum:$arch" </dev/null >/dev/null
        installed_here=
        if grep -q '^.[^n]' <<<"$(dpkg-query -W -f='${db:Status-Abbrev}\n' tailsum 2>/dev/null)"; then
            echo "tailsum:$arch was not removed" >&2
            exit 1
        fi
        echo "tailsum:$arch installed, tested and removed"
    fi
fi

# The same tree built again elsewhere, later (the checks above take
# seconds), under another umask and time zone must give the same bytes: dpkg
# takes SOURCE_DATE_EPOCH from the changelog, and the build flags map the
# build folder away.
if [ $twice -eq 1 ]; then
    echo "=== reproducibility"
    (umask 0002 && TZ=UTC-14 build_in "$out/again/tree")
    identical=yes
    for first in "$out"/src/*.deb; do
        second="$out/again/tree/$(basename "$first")"
        if cmp -s "$first" "$second"; then
            echo "identical: $(basename "$first") $(sha256sum <"$first" | cut -c1-16)"
            continue
        fi
        identical=
        echo "DIFFERS: $(basename "$first")"
        diff <(dpkg-deb -I "$first") <(dpkg-deb -I "$second") || true
        diff <(dpkg-deb -c "$first") <(dpkg-deb -c "$second") || true
        rm -rf "$work/a" "$work/b"
        dpkg-deb -R "$first" "$work/a"
        dpkg-deb -R "$second" "$work/b"
        (cd "$work" && find a -type f -printf '%P\n' | sort | while read -r f; do
            cmp "a/$f" "b/$f" || true
        done)
    done
    [ -n "$identical" ] || { echo "the two builds differ" >&2; exit 1; }
fi

# The Python module: built natively, left out of cross builds.
if [ "$arch" = "$build_arch" ]; then
    echo "=== the Python module, imported from the extracted python3-tailsum"
    [ -f "$python_deb" ] || { echo "python3-tailsum was not built" >&2; exit 1; }
    dpkg-deb -f "$python_deb" Section Depends
    grep -q 'python3 (' <<<"$(dpkg-deb -f "$python_deb" Depends)" || {
        echo "python3-tailsum does not depend on python3" >&2
        exit 1
    }
    dpkg-deb -c "$python_deb"
    dpkg-deb -x "$python_deb" "$out/python-root"
    site="$out/python-root/usr/lib/python3/dist-packages"
    (cd "$work" && PYTHONPATH="$site" /usr/bin/python3 -c \
        'import sys, tailsum; assert tailsum.__file__.startswith(sys.argv[1]); print("tailsum", tailsum.__version__)' \
        "$site")
    (cd "$work" && PYTHONPATH="$site" TAILSUM_BINDIR="$bindir" /usr/bin/python3 -m pytest -q -p no:cacheprovider \
        "$root/tests/python")
    cp "$python_deb" "$out/"
elif [ -e "$python_deb" ]; then
    echo "the cross build made python3-tailsum: the nopython profile was not applied" >&2
    exit 1
fi

cp "$deb" "$out/"
echo "package: ${out#"$root"/}/$(basename "$deb")"
