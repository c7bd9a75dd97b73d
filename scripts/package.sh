#!/usr/bin/env bash
# Builds the Debian package from a clean copy of the tree, fails on any
# lintian error or warning, then exercises the built package's programs and
# CMake files from an extracted copy. Leaves the package in build/package.
#
# usage: scripts/package.sh
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
out="$root/build/package"
rm -rf "$out"
mkdir -p "$out/src"

# A copy of what git tracks (with any uncommitted edits), so that nothing
# built here ends up in the source package or next to the checkout.
version=$(dpkg-parsechangelog -l "$root/debian/changelog" -S Version)
src="$out/src/tailsum-$version"
mkdir -p "$src"
if git -C "$root" rev-parse --git-dir >/dev/null 2>&1; then
    (cd "$root" && git ls-files -z --cached --others --exclude-standard | xargs -0 cp --parents -t "$src")
else
    (cd "$root" && tar --exclude=./build -cf - .) | tar -xf - -C "$src"
fi

echo "=== dpkg-buildpackage"
(cd "$src" && dpkg-buildpackage -us -uc -b >"$out/build.log" 2>&1) || {
    tail -n 60 "$out/build.log"
    exit 1
}
grep -E '(tests passed|tests failed)' "$out/build.log" || true
deb=$(ls "$out/src"/tailsum_"$version"_*.deb)
changes=$(ls "$out/src"/tailsum_"$version"_*.changes)

echo "=== lintian"
lintian --fail-on error,warning --display-info "$changes"
echo "lintian: no errors or warnings"

echo "=== the packaged programs"
dpkg-deb -c "$deb"
dpkg-deb -x "$deb" "$out/root"
TAILSUM_BINDIR="$out/root/usr/bin" sh "$root/debian/tests/seal-and-check"
TAILSUM_PREFIX="$out/root/usr" sh "$root/debian/tests/cmake-package"
bash "$root/tests/cmake_package_test.sh" --prefix "$out/root/usr"
cp "$deb" "$out/"
echo "package: $(basename "$deb")"
