#!/usr/bin/env bash
# The package script in a used tree: a copy of this checkout (the files git
# tracks, as they are, in a repository of its own) in which the in-tree
# `dpkg-buildpackage -us -uc -b` ran first. git must then see nothing of
# that build (.gitignore names what it leaves), and scripts/package.sh must
# still build and pass its checks, from a tracked file edited since the
# commit, without a file that git was never told of, and without a tracked
# file deleted since.
# The script's own build skips the test suite (nocheck): the package stage
# has run it already; what is checked here is which files go in.
#
# usage: tests/package/package_used_tree_test.sh
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
jobs=$(nproc 2>/dev/null || echo 2)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }
git -C "$root" rev-parse --git-dir >/dev/null 2>&1 || { echo "skipped: the tree is not a git checkout"; exit 0; }

tree="$work/tailsum"
mkdir "$tree"
(cd "$root" && git ls-files -z --cached | while IFS= read -r -d '' f; do
    if [ -e "$f" ] || [ -L "$f" ]; then printf '%s\0' "$f"; fi
done | xargs -0 -r cp -P --parents -t "$tree")
git -C "$tree" init -q
git -C "$tree" add -A -f
git -C "$tree" -c user.name=test -c user.email=test@example.invalid commit -q -m "the tree as checked out"

echo "=== in-tree dpkg-buildpackage -us -uc -b"
(cd "$tree" && DEB_BUILD_OPTIONS="parallel=$jobs" dpkg-buildpackage -us -uc -b >"$work/in-tree.log" 2>&1) || {
    tail -n 60 "$work/in-tree.log"
    fail "the in-tree package build"
}
for product in debian/.debhelper debian/tailsum debian/files debian/debhelper-build-stamp; do
    [ -e "$tree/$product" ] || fail "the in-tree build left no $product: this check no longer shows a used tree"
done
compgen -G "$tree/obj-*" >/dev/null || fail "the in-tree build left no obj-* folder"
left=$(git -C "$tree" status --porcelain)
[ -z "$left" ] || fail "git sees what the in-tree build left:"$'\n'"$left"
echo "git sees nothing of the in-tree build"

# A user's work in progress: an edit to a tracked file that the package
# installs, a file git does not know, a tracked file deleted.
mark='.\" edited after the commit'
echo "$mark" >>"$tree/doc/tailsum-check.1"
echo "notes" >"$tree/stray-notes.txt"
rm "$tree/bench/run.sh"

echo "=== scripts/package.sh in that tree"
DEB_BUILD_OPTIONS="nocheck parallel=$jobs" bash "$tree/scripts/package.sh" >"$work/package.log" 2>&1 || {
    tail -n 60 "$work/package.log"
    fail "scripts/package.sh after an in-tree package build"
}
version=$(dpkg-parsechangelog -l "$tree/debian/changelog" -S Version)
copy="$tree/build/package/src/tailsum-$version"
deb=$(compgen -G "$tree/build/package/tailsum_${version}_*.deb") || fail "no package in build/package"
dpkg-deb --fsys-tarfile "$deb" | tar -xOf - ./usr/share/man/man1/tailsum-check.1.gz | gzip -dc |
    grep -qxF "$mark" || fail "the packaged manual page lacks the uncommitted edit"
[ ! -e "$copy/stray-notes.txt" ] || fail "a file git does not track went into the package's source"
[ ! -e "$copy/bench/run.sh" ] || fail "a deleted file went into the package's source"
echo "package built from the tracked files with the uncommitted changes, nothing else"
