#!/usr/bin/env bash
# Runs the tool under valgrind memcheck on its success path and its failure
# paths: each run must end with the tool's own status, no memory error, and
# no descriptor left open beyond the standard three.
#
# usage: valgrind_check.sh TAILSUM FAULT_INJECT_LIB
set -u
tailsum=$1
injector=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Only what this script opens itself may be inherited.
for fd in $(ls /proc/$$/fd); do
    [ "$fd" -gt 2 ] && eval "exec $fd>&-" 2>/dev/null
done

head -c 65536 /dev/urandom >"$work/src"
: >"$work/empty"
cp "$work/src" "$work/victim" # for the cases that change their source
failures=0
checks=0

# check NAME EXPECTED-STATUS [env NAME=VALUE...] -- ARGS...
check() {
    local name=$1 expected=$2
    shift 2
    local env=()
    while [ "$1" != -- ]; do env+=("$1"); shift; done
    shift
    local log="$work/$name.log"
    checks=$((checks + 1))
    env "${env[@]}" valgrind --tool=memcheck --track-fds=yes --leak-check=full \
        --error-exitcode=99 --log-file="$log" "$tailsum" "$@" </dev/null >"$work/$name.out" 2>&1
    local status=$?
    local problems=""
    grep -q "ERROR SUMMARY: 0 errors" "$log" || problems+=" memory errors or valgrind did not run;"
    [ "$status" -eq "$expected" ] || problems+=" status $status, expected $expected;"
    local leaked
    leaked=$(grep -E 'Open (file )?descriptor [0-9]+' "$log" | grep -v "$log" |
        grep -vE 'descriptor [012]:' || true)
    [ -z "$leaked" ] || problems+=" left open: $leaked;"
    if [ -n "$problems" ]; then
        echo "FAIL $name:$problems"
        sed 's/^/    /' "$log"
        failures=$((failures + 1))
    else
        echo "ok   $name"
    fi
    rm -f "$work/dest"
    cp "$work/src" "$work/victim"
}

check success 1 -- "$work/src" "$work/dest"
check usage 255 -- "$work/src"
check missing_source 255 -- "$work/none" "$work/dest"
check empty_source 255 -- "$work/empty" "$work/dest"
check missing_directory 255 -- "$work/src" "$work/none/dest"
# A node made like /dev/full in the scratch folder, never the system's.
if [ "$(id -u)" -eq 0 ] && mknod "$work/full" c 1 7; then
    check full_device 255 -- "$work/src" "$work/full"
else
    echo "skip full_device: needs root, to make a device node"
fi
check same_file 255 -- "$work/src" "$work/src"
check trailer_write_fails 255 LD_PRELOAD="$injector" TAILSUM_FAULTS=write:2:EIO -- "$work/src" "$work/dest"
check copy_close_fails 255 LD_PRELOAD="$injector" TAILSUM_FAULTS=close:1:EIO -- "$work/src" "$work/dest"
check mapping_fails 255 LD_PRELOAD="$injector" TAILSUM_FAULTS=mmap:1:ENOMEM -- "$work/src" "$work/dest"
check source_truncated_under_checksum 255 LD_PRELOAD="$injector" TAILSUM_FAULTS=sigaction:2:truncate=0 \
    TAILSUM_FAULT_SOURCE="$work/victim" -- "$work/victim" "$work/dest"
check read_back_cannot_open 255 LD_PRELOAD="$injector" TAILSUM_FAULTS=open:3:EACCES -- "$work/src" "$work/dest"
check destination_cut_before_trailer 255 LD_PRELOAD="$injector" TAILSUM_FAULTS=open:2:cut_dest=100 \
    TAILSUM_FAULT_DEST="$work/dest" -- "$work/src" "$work/dest"
check source_changed_before_copy 255 LD_PRELOAD="$injector" TAILSUM_FAULTS=write:1:flip \
    TAILSUM_FAULT_SOURCE="$work/victim" -- "$work/victim" "$work/dest"

echo "$((checks - failures)) passed, $failures failed"
[ "$failures" -eq 0 ]
