#!/usr/bin/env bash
# A build without OpenSSL's libcrypto: configuring it as a default build
# stops, naming libssl-dev and the option that builds without it; built with
# -DTAILSUM_SHA256=OFF, tailsum-pack links no libcrypto and refuses
# --manifest with status 1, writing and removing nothing, and seals as ever
# without it. libcrypto is hidden from the default build's CMake with
# CMAKE_DISABLE_FIND_PACKAGE_OpenSSL, so the machine may have it installed.
#
# usage: tests/cli/no_sha256_test.sh SOURCE_DIR BUILD_DIR [JOBS]
#   BUILD_DIR  the build without SHA-256, configured and brought up to date
#              there (only tailsum-pack is built)
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
[ $# -ge 2 ] || { echo "usage: tests/cli/no_sha256_test.sh SOURCE_DIR BUILD_DIR [JOBS]" >&2; exit 2; }
source_dir=$1 build=$2 jobs=${3:-2}
scratch_folder

if cmake -S "$source_dir" -B "$work/default" -DBUILD_TESTING=OFF -DCMAKE_DISABLE_FIND_PACKAGE_OpenSSL=ON \
    >"$work/default.log" 2>&1; then
    fail "a default build without libcrypto configures"
elif tr -s ' \n' '  ' <"$work/default.log" | grep -q 'apt-get install libssl-dev.*-DTAILSUM_SHA256=OFF'; then
    pass "a default build without libcrypto stops when configuring, naming libssl-dev and -DTAILSUM_SHA256=OFF"
else
    cat "$work/default.log"
    fail "a default build without libcrypto does not name libssl-dev and -DTAILSUM_SHA256=OFF"
fi

cmake -S "$source_dir" -B "$build" -DBUILD_TESTING=OFF -DTAILSUM_SHA256=OFF -DTAILSUM_WARNINGS_AS_ERRORS=ON \
    >"$work/off.log"
grep -q 'SHA-256 for the manifest: none (TAILSUM_SHA256=OFF)' "$work/off.log" ||
    fail "configuring with -DTAILSUM_SHA256=OFF does not say that the build has no SHA-256"
cmake --build "$build" --target tailsum-pack -j "$jobs" >/dev/null
pack=$build/tailsum-pack
if ldd "$pack" | grep -q libcrypto; then fail "tailsum-pack without SHA-256 links libcrypto"; fi

printf 'raw firmware' >"$work/in.bin"
printf 'earlier' >"$work/out.sealed"
status=0
"$pack" --hex "$work/out.hex" --manifest "$work/out.json" "$work/in.bin" "$work/out.sealed" \
    >"$work/stdout" 2>"$work/stderr" || status=$?
want="tailsum-pack: MANIFEST $work/out.json: this tailsum-pack was built without SHA-256 (TAILSUM_SHA256=OFF), which the manifest holds for each output; build it with OpenSSL's libcrypto (libssl-dev), or leave out the manifest. Nothing was written or removed"
if [ "$status" -eq 1 ] && [ "$(cat "$work/stderr")" = "$want" ] && [ ! -s "$work/stdout" ] &&
    [ "$(cd "$work" && ls -A | grep -v '\.log$' | grep -v '^default$' | tr '\n' ' ')" = "in.bin out.sealed stderr stdout " ] &&
    [ "$(cat "$work/out.sealed")" = earlier ]; then
    pass "--manifest is refused with status 1, nothing written or removed"
else
    fail "--manifest without SHA-256: status $status, $(cat "$work/stderr"), files $(cd "$work" && ls -A | tr '\n' ' ')"
fi

if "$pack" -q --hex "$work/out.hex" "$work/in.bin" "$work/out.sealed" && [ -s "$work/out.hex" ] &&
    [ "$(head -c 12 "$work/out.sealed")" = "raw firmware" ]; then
    pass "without --manifest it seals as ever"
else
    fail "without --manifest it does not seal"
fi
finish "no_sha256"
