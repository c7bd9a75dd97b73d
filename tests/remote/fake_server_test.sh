#!/usr/bin/env bash
# The reading client (tests/remote/remote_read) against the fake GDB server
# of fake_gdb_server.py: one table of server behaviours over TCP, some of
# them again over a pseudo-terminal that socat joins to the server (the
# serial path), and two sessions in a row on one server. Each row checks
# the status, lines that remote_read prints, facts taken from the server's
# log of what it received, the bytes read against the served file, and that
# only reading packets were sent.
#
# usage: fake_server_test.sh REMOTE_READ
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
. "$root/tests/lib.sh"
. "$root/tests/remote/servers.sh"
remote_test socat
remote_read=$1

# 64 KiB at 0x08000000: random bytes, runs of every length up to 100, erased
# flash and zeros, as a slot holds.
base=$((0x08000000))
size=65536
/usr/bin/python3 -c '
import os, sys
runs = b"".join(bytes([n * 5 % 256]) * n + os.urandom(3) for n in range(1, 101))
memory = (os.urandom(24576) + runs + b"\xff" * 16384 + b"\0" * 32768)[:65536]
sys.stdout.buffer.write(memory)' >"$work/memory.bin"

# What the requests may be: the client reads and never writes, resumes,
# resets, sets a breakpoint or asks the monitor.
reading='^(qSupported|QStartNoAckMode|\?|m[0-9a-f]+,[0-9a-f]+|qCRC:[0-9a-f]+,[0-9a-f]+|D|D;[0-9a-f]+|\+|-|connection|closed|damaged .*)$'

# The facts of a session taken from the server's log and the client's lines.
facts() {
    local log=$1 out=$2
    echo "m-requests: $(grep -c '^m' "$log" || true)"
    echo "naks: $(grep -cx -- '-' "$log" || true)"
    echo "largest-read: $(sed -n 's/^m[0-9a-f]*,//p' "$log" | while read -r n; do echo $((0x$n)); done |
        sort -n | tail -n 1)"
    if grep -qx QStartNoAckMode "$log"; then
        echo "acks-after-no-ack: $(sed -n '/^?$/,$p' "$log" | grep -cx '+' || true)"
    fi
    if grep -vqE "$reading" "$log"; then
        echo "only-reading-packets: no ($(grep -vE "$reading" "$log" | head -n 3 | tr '\n' ' '))"
    else
        echo "only-reading-packets: yes"
    fi
    local crc read
    crc=$(sed -n 's/^crc: \(0x[0-9A-F]*\).*/\1/p' "$out")
    read=$(sed -n 's/^crc-of-read: //p' "$out")
    [ -z "$crc" ] || [ -z "$read" ] || { [ "$crc" = "$read" ] && echo "crc-agrees: yes" || echo "crc-agrees: no"; }
}

# row NAME VIA STATUS "SERVER FLAGS" "CLIENT OPTIONS" ADDRESS LENGTH EXPECTED...
# VIA is tcp, serial (a socat pseudo-terminal) or twice (two sessions on one
# server over TCP). Each EXPECTED is a line that the client's output or
# the facts must hold. A row with status 0 that reads compares the bytes
# with the memory file's.
row() {
    local name=$1 via=$2 want=$3 flags=$4 options=$5 address=$6 length=$7
    shift 7
    local log="$work/server.log" out="$work/client.out" target status=0 sessions=1
    rm -f "$log" "$out" "$work/read.bin" "$work/tty"
    [ "$via" = twice ] && sessions=2
    # shellcheck disable=SC2086 # the flags are words
    start_fake_server "$log" --memory "$work/memory.bin" --base "$base" --connections "$sessions" $flags
    target="127.0.0.1:$fake_port"
    if [ "$via" = serial ]; then
        socat "PTY,link=$work/tty,raw,echo=0" "TCP:127.0.0.1:$fake_port,nodelay" 2>"$work/socat.err" &
        started_pids+=($!)
        local tries=0
        until [ -e "$work/tty" ]; do
            [ $((tries += 1)) -lt 200 ] || break
            sleep 0.02
        done
        target="$work/tty"
    fi
    for _ in $(seq "$sessions"); do
        # shellcheck disable=SC2086
        timeout 30 "$remote_read" $options "$target" "$address" "$length" "$work/read.bin" >>"$out" 2>&1 || status=$?
    done
    stop_server "$fake_pid"
    facts "$log" "$out" >>"$out"
    local ok=yes line
    [ "$status" -eq "$want" ] || { ok=no; echo "  status $status, not $want"; }
    grep -qx 'only-reading-packets: yes' "$out" || { ok=no; grep '^only-reading-packets' "$out"; }
    for line in "$@"; do
        grep -qxF -- "$line" "$out" || { ok=no; echo "  no line: $line"; }
    done
    if [ "$want" -eq 0 ] && [[ " $options " != *" --no-read "* ]]; then
        local offset=$((address - base))
        if ! cmp -s "$work/read.bin" <(tail -c +$((offset + 1)) "$work/memory.bin" | head -c "$length"); then
            ok=no
            echo "  the bytes read differ from the memory file's"
        fi
    fi
    if [ "$ok" = yes ]; then
        pass "$via: $name"
    else
        sed 's/^/  | /' "$out"
        fail "$via: $name"
    fi
}

at() { printf '0x%X' $((base + $1)); }
whole=("$base" "$size")

row "a plain read, qCRC agreeing with it" tcp 0 "" "--crc" "${whole[@]}" \
    "read-size: 2048" "no-ack: no" "m-requests: 32" "crc-agrees: yes" "detach: detached"
row "the first answer to each m damaged: asked for again" tcp 0 "--bad-checksum" "" "${whole[@]}" \
    "m-requests: 32" "naks: 32" "detach: detached"
row "run-length encoded answers" tcp 0 "--rle" "" "${whole[@]}" "detach: detached"
row "E01 in the middle of the slot names the request" tcp 1 "--error-at $(at 0x8000)" "" "${whole[@]}" \
    "error: error_reply request=m address=$(at 0x8000) length=2048 code=1 system=0" "detach: detached"
row "an unmapped address" tcp 1 "" "" $((base - 0x10000)) 16 \
    "error: error_reply request=m address=$(printf '0x%X' $((base - 0x10000))) length=16 code=1 system=0"
row "the server closes the connection in the middle" tcp 1 "--close-at $(at 0x8000)" "" "${whole[@]}" \
    "error: closed request=m address=$(at 0x8000) length=2048 code=0 system=0" "detach: not_sent"
row "the server falls silent in the middle" tcp 1 "--silent-at $(at 0x8000)" "--timeout 300" "${whole[@]}" \
    "error: timed_out request=m address=$(at 0x8000) length=2048 code=0 system=0" "detach: not_sent"
row "PacketSize 0x100: reads of 0x80 bytes" tcp 0 "--packet-size 0x100" "" "${whole[@]}" \
    "packet-size: 256" "read-size: 128" "m-requests: 512" "largest-read: 128"
row "no PacketSize: reads of 256 bytes" tcp 0 "--packet-size 0" "" "${whole[@]}" \
    "packet-size: 0" "read-size: 256" "largest-read: 256"
row "no-ack mode offered: asked for and used" tcp 0 "--no-ack" "--crc" "${whole[@]}" \
    "no-ack: yes" "acks-after-no-ack: 0" "crc-agrees: yes" "detach: detached"
row "a stop notice on connect, console output and notifications before answers" tcp 0 \
    "--stop-on-connect --console --notification" "--crc" "${whole[@]}" "crc-agrees: yes" "detach: detached"
row "short answers: each next request starts after the last byte" tcp 0 "--short 100" "" "${whole[@]}" \
    "m-requests: 656"
row "a lying qCRC is reported as the server said it" tcp 0 "--crc wrong" "--crc" "${whole[@]}" "crc-agrees: no"
row "a qCRC that always answers 1" tcp 0 "--crc one" "--crc --no-read" "${whole[@]}" "crc: 0x00000001"
row "no qCRC" tcp 0 "--crc none" "--crc" "${whole[@]}" "crc: unsupported"
row "two sessions in a row" twice 0 "" "" "${whole[@]}" "m-requests: 64"
row "a plain read" serial 0 "" "--crc" "${whole[@]}" "crc-agrees: yes" "detach: detached"
row "damaged, run-length encoded answers" serial 0 "--bad-checksum --rle" "" "${whole[@]}" "naks: 32"
row "no-ack mode" serial 0 "--no-ack --packet-size 0x400" "" "${whole[@]}" "no-ack: yes" "acks-after-no-ack: 0" \
    "read-size: 512"

finish "fake GDB server"
