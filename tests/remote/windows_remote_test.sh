#!/usr/bin/env bash
# tailsum-check.exe --remote under wine against the fake GDB server of
# fake_gdb_server.py, run natively on 127.0.0.1: a table of rows over TCP
# (a sealed slot, its --json with crc32_mpeg2, a 4 MiB --expect through
# qCRC with 4 KiB read, E01 in the middle of the slot, a silent server,
# nothing listening), then through a COM port: wine's dosdevices link
# COMn to a pseudo-terminal that socat joins to the server. The Windows
# program prints what the Linux one does, byte for byte.
#
# usage: windows_remote_test.sh TAILSUM_CHECK_EXE
#   (in the wine prefix of WINEPREFIX, as the windows stage sets it)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
. "$root/tests/lib.sh"
. "$root/tests/remote/servers.sh"
remote_test wine socat
export WINEDEBUG=${WINEDEBUG:--all}
program=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")

# The prefix made, if it is new, and its wineserver started apart from the
# rows' output files.
wine cmd /c exit </dev/null >/dev/null 2>&1
# slot_row runs $tailsum_check: the Windows program under wine.
tailsum_check="$work/tailsum-check"
printf '#!/bin/sh\nexec wine "%s" "$@"\n' "$program" >"$tailsum_check"
chmod +x "$tailsum_check"

base=0x08000000
/usr/bin/python3 - "$work" <<'PYTHON'
import os, sys, zlib
def sealed(size):
    body = os.urandom(size - 4)
    return body + (zlib.crc32(body, 0xFFFFFFFF) ^ 0xFFFFFFFF).to_bytes(4, "little")
open(os.path.join(sys.argv[1], "slot.bin"), "wb").write(sealed(65536))
open(os.path.join(sys.argv[1], "big.bin"), "wb").write(sealed(4 << 20))
PYTHON

# row NAME STATUS MEMORY "SERVER FLAGS" "ARGS" EXPECTED...: one fake server
# serving MEMORY at base, and slot_row against it over TCP.
row() {
    local name=$1 want=$2 memory=$3 flags=$4 args=$5
    shift 5
    rm -f "$work/server.log"
    # shellcheck disable=SC2086 # the flags are words
    start_fake_server "$work/server.log" --memory "$work/$memory" --base "$base" --connections 1 $flags
    target="127.0.0.1:$fake_port"
    slot_row "$name" "$want" "$target" "$args" "${@//\{target\}/$target}" && pass "$name" || fail "$name"
    stop_server "$fake_pid"
}
bytes_read() { sed -n 's/^m[0-9a-f]*,\([0-9a-f]*\)$/\1/p' "$work/server.log" | while read -r n; do echo $((0x$n)); done |
    awk '{ s += $1 } END { print s + 0 }'; }
slot="--address $base --length 65536"
wine_path() { printf 'Z:%s' "${1//\//\\}"; }

row "a sealed slot" 0 slot.bin "" "$slot" "{target}@0x08000000: OK"
row "--json with crc32_mpeg2" 0 slot.bin "" "--json $slot" \
    'json: d["status"] == "OK" and d["address"] == "0x08000000" and d["size"] == 65536 and d["crc32_mpeg2"] == mpeg2("'"$work/slot.bin"'")'
row "a 4 MiB --expect through qCRC" 0 big.bin "" "--address $base --length 0x400000 --expect $(wine_path "$work/big.bin")" \
    "{target}@0x08000000: OK"
[ "$(bytes_read)" = 4096 ] && pass "  4096 bytes read" || fail "  $(bytes_read) bytes read, not 4096"
row "E01 in the middle of the slot" 1 slot.bin "--error-at 0x08008000" "$slot" \
    "{target}@0x08000000: FAILED open or read" \
    "tailsum-check: {target}@0x08000000: the server answered E01 to the read of 2048 bytes at 0x08008000: it cannot read memory there (is 0x08008000 mapped on this target?)"
row "a silent server" 1 slot.bin "--silent-at 0x08008000" "$slot --timeout 0.5" \
    "tailsum-check: {target}@0x08000000: the server did not answer the read of 2048 bytes at 0x08008000 within 0.5 s (--timeout)"
port=$(free_port)
slot_row "nothing listening" 1 "127.0.0.1:$port" "$slot" \
    "tailsum-check: 127.0.0.1:$port@0x08000000: cannot connect to 127.0.0.1:$port: Connection refused" &&
    pass "nothing listening" || fail "nothing listening"

# A COM port: dosdevices/comN leads to socat's pseudo-terminal.
prefix=${WINEPREFIX:-$HOME/.wine}
com=com$((20 + $$ % 200))
for flags in "" "--no-ack --rle"; do
    rm -f "$work/server.log" "$work/tty"
    # shellcheck disable=SC2086
    start_fake_server "$work/server.log" --memory "$work/slot.bin" --base "$base" --connections 1 $flags
    socat "PTY,link=$work/tty,raw,echo=0" "TCP:127.0.0.1:$fake_port,nodelay" 2>"$work/socat.err" &
    socat_pid=$!
    started_pids+=("$socat_pid")
    tries=0
    until [ -e "$work/tty" ]; do
        [ $((tries += 1)) -lt 200 ] || break
        sleep 0.02
    done
    ln -sfn "$work/tty" "$prefix/dosdevices/$com"
    remove_on_exit+=("$prefix/dosdevices/$com")
    name="${com^^}, server ${flags:-plain}"
    slot_row "$name" 0 "${com^^}" "$slot --expect $(wine_path "$work/slot.bin")" "${com^^}@0x08000000: OK" &&
        pass "$name" || fail "$name"
    rm -f "$prefix/dosdevices/$com"
    stop_server "$socat_pid"
    stop_server "$fake_pid"
done

finish "tailsum-check.exe --remote under wine"
