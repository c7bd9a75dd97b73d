#!/usr/bin/env bash
# The package script in a used tree: a copy of this checkout (the files git
# tracks, as they are, in a repository of its own) in which the in-tree
# `dpkg-buildpackage -us -uc -b` ran first. git must then see nothing of
# that build (.gitignore names what it leaves), and the copy that
# scripts/package.sh builds from (`--copy`) must hold a tracked file edited
# since the commit, and neither a file that git was never told of nor a
# tracked file deleted since. A package built from that copy is any other
# package build: the package stage builds and checks one.
# The in-tree build skips the test suite (nocheck): the native stage runs
# it, and the python stage checks what the suites leave in the tree.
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
(cd "$tree" && DEB_BUILD_OPTIONS="nocheck parallel=$jobs" dpkg-buildpackage -us -uc -b >"$work/in-tree.log" 2>&1) || {
    tail -n 60 "$work/in-tree.log"
    fail "the in-tree package build"
}
for product in debian/.debhelper debian/tailsum debian/python3-tailsum debian/files debian/debhelper-build-stamp; do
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

echo "=== scripts/package.sh --copy in that tree"
copy="$work/copy"
bash "$tree/scripts/package.sh" --copy "$copy" || fail "scripts/package.sh --copy after an in-tree package build"
# Exactly the files git tracks, as the working tree has them: nothing that
# the in-tree build left, no stray file, no deleted file, the edit kept.
want=$(cd "$tree" && git ls-files --cached | grep -vxF bench/run.sh | sort)
got=$(cd "$copy" && find . \( -type f -o -type l \) -printf '%P\n' | sort)
[ "$got" = "$want" ] || fail "the copy is not the tracked files (< tracked, > in the copy):"$'\n'"$(diff <(echo "$want") <(echo "$got") || true)"
tail -n 1 "$copy/doc/tailsum-check.1" | grep -qxF "$mark" || fail "the copy lacks the uncommitted edit"
cmp -s "$tree/doc/tailsum-check.1" "$copy/doc/tailsum-check.1" || fail "the copy's manual page is not the tree's"
echo "the copy holds the tracked files with the uncommitted changes, nothing else"
