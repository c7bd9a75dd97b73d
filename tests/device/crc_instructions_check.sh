#!/usr/bin/env bash
# Whether the device check's compiled code holds ARMv8 CRC32 instructions:
# it must where the compiler targets the CRC extension (else the default
# variant silently fell back to its table), and must not without it (else
# it would fault on a core that lacks them).
#
# usage: crc_instructions_check.sh OBJDUMP {yes|no} ARCHIVE [{yes|no} ARCHIVE]...
set -euo pipefail
objdump=$1
shift
failures=0
while [ $# -ge 2 ]; do
    want=$1 archive=$2
    shift 2
    count=$("$objdump" -d "$archive" | grep -cE '[[:space:]]crc32c?[bhwx][[:space:]]' || true)
    if { [ "$want" = yes ] && [ "$count" -gt 0 ]; } || { [ "$want" = no ] && [ "$count" -eq 0 ]; }; then
        echo "ok   $(basename "$archive"): $count CRC32 instructions"
    else
        echo "FAIL $(basename "$archive"): $count CRC32 instructions, expected $([ "$want" = yes ] && echo some || echo none)"
        failures=$((failures + 1))
    fi
done
[ $# -eq 0 ] || { echo "usage: $0 OBJDUMP {yes|no} ARCHIVE..." >&2; exit 2; }
[ "$failures" -eq 0 ]
