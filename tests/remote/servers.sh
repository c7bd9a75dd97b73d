# Helpers of the remote tests and the remote benchmark: the GDB servers they
# start and stop themselves. Sourced after tests/lib.sh (which gives $work
# through scratch_folder); never run.
#
#   remote_test TOOL...   a test's start: skipped (77) without Debian's
#                         python3 or any TOOL, then the scratch folder and
#                         stop_servers_on_exit
#   stop_servers_on_exit  ends every server started below when the script
#                         exits, then removes $work and each path that
#                         remove_on_exit names
#   wait_for_listener PORT [PID]
#                         waits (at most 10 s, or while process PID lives)
#                         until a TCP socket of this machine listens on
#                         PORT, read from /proc/net/tcp and tcp6: no
#                         connection is made, which a server would take
#                         for a debugger's
#   free_port             prints a port that nothing listens on now
#   start_fake_server LOG ARGS...
#                         tests/remote/fake_gdb_server.py with ARGS, its log
#                         in LOG; sets fake_port and fake_pid
#   start_qemu SLOT ADDRESS [SLOT ADDRESS]...
#                         qemu-system-arm's mps2-an385 halted at reset (-S),
#                         with a vector table whose reset handler spins at
#                         0 and each SLOT loaded at its ADDRESS, its GDB
#                         server on 127.0.0.1:$qemu_port and QMP on
#                         $work/qmp.sock; sets qemu_pid
#   qemu_status           prints the VM's status by QMP (running, paused)
#   stop_server PID       ends one of them and waits for it
#   slot_row NAME STATUS TARGET "ARGS" EXPECTED...
#                         $tailsum_check --remote TARGET ARGS (words, with
#                         --json before any other); true when its status is
#                         STATUS and its output (standard output, then
#                         standard error) holds each EXPECTED line, or for
#                         "json: EXPRESSION" a JSON line d for which the
#                         Python EXPRESSION holds (mpeg2(FILE): the
#                         CRC-32/MPEG-2 of a file, as 0x and 8 capital
#                         digits); else false after saying what differs.
#                         The output stays in $work/slot.out

started_pids=()
remove_on_exit=()

stop_servers_on_exit() {
    trap 'for pid in "${started_pids[@]}"; do kill "$pid" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work" "${remove_on_exit[@]}"' EXIT
}

remote_test() {
    [ -x /usr/bin/python3 ] || { echo "skipped: /usr/bin/python3 not found"; exit 77; }
    need_tools "$@"
    scratch_folder
    stop_servers_on_exit
}

stop_server() {
    kill "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
}

# True when a socket in /proc/net/tcp or tcp6 listens (state 0A) on port.
listening() {
    local hex
    hex=$(printf '%04X' "$1")
    cat /proc/net/tcp /proc/net/tcp6 2>/dev/null | awk -v port=":$hex" \
        '$4 == "0A" && substr($2, length($2) - 4) == port { found = 1 } END { exit !found }'
}

wait_for_listener() {
    local tries=0
    until listening "$1"; do
        [ $((tries += 1)) -lt 200 ] || return 1
        [ -z "${2:-}" ] || kill -0 "$2" 2>/dev/null || return 1
        sleep 0.05
    done
}

free_port() {
    /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

start_fake_server() {
    local log=$1
    shift
    rm -f "$work/fake.port"
    /usr/bin/python3 "$root/tests/remote/fake_gdb_server.py" --log "$log" "$@" >"$work/fake.port" &
    fake_pid=$!
    started_pids+=("$fake_pid")
    local tries=0
    until [ -s "$work/fake.port" ]; do
        [ $((tries += 1)) -lt 200 ] || { echo "the fake server did not start" >&2; return 1; }
        sleep 0.02
    done
    fake_port=$(cut -d' ' -f2 "$work/fake.port")
}

start_qemu() {
    local tries=0 loaders=()
    while [ $# -ge 2 ]; do
        loaders+=(-device "loader,file=$1,addr=$2")
        shift 2
    done
    # The initial stack pointer, the reset handler at 8 (Thumb), and there
    # "b ." so that the core runs on after a detach.
    printf '\x00\x10\x00\x20\x09\x00\x00\x00\xfe\xe7' >"$work/vectors.bin"
    rm -f "$work/qmp.sock"
    while :; do
        qemu_port=$(free_port)
        qemu-system-arm -M mps2-an385 -S -nographic -monitor none -serial none \
            -gdb "tcp:127.0.0.1:$qemu_port" -qmp "unix:$work/qmp.sock,server=on,wait=off" \
            -device "loader,file=$work/vectors.bin,addr=0" "${loaders[@]}" \
            </dev/null >"$work/qemu.out" 2>&1 &
        qemu_pid=$!
        started_pids+=("$qemu_pid")
        wait_for_listener "$qemu_port" "$qemu_pid" && return 0
        # Another program took the port first: try another.
        stop_server "$qemu_pid"
        [ $((tries += 1)) -lt 5 ] || { cat "$work/qemu.out" >&2; return 1; }
    done
}

qemu_status() {
    printf '%s\n' '{"execute":"qmp_capabilities"}' '{"execute":"query-status"}' |
        socat -t 2 - "UNIX-CONNECT:$work/qmp.sock" | sed -n 's/.*"status": "\([a-z-]*\)".*/\1/p'
}

slot_row() {
    local name=$1 want=$2 target=$3 args=$4 status=0 ok=yes line
    shift 4
    # shellcheck disable=SC2086 # the arguments are words
    timeout 60 "$tailsum_check" --remote "$target" $args >"$work/slot.out" 2>"$work/slot.err" || status=$?
    cat "$work/slot.err" >>"$work/slot.out"
    [ "$status" -eq "$want" ] || { ok=no; echo "  status $status, not $want"; }
    for line in "$@"; do
        if [[ $line == "json: "* ]]; then
            /usr/bin/python3 - "$root/tests/remote" "$work/slot.out" "${line#json: }" <<'PYTHON' || { ok=no; echo "  JSON without: ${line#json: }"; }
import json, sys
sys.path.insert(0, sys.argv[1])
from fake_gdb_server import crc_mpeg2
def mpeg2(path):
    return "0x%08X" % crc_mpeg2(open(path, "rb").read())
objects = [json.loads(l) for l in open(sys.argv[2]) if l.startswith("{")]
sys.exit(0 if objects and all(eval(sys.argv[3], {"d": d, "mpeg2": mpeg2}) for d in objects) else 1)
PYTHON
        else
            grep -qxF -- "$line" "$work/slot.out" || { ok=no; echo "  no line: $line"; }
        fi
    done
    [ "$ok" = yes ] || { sed 's/^/  | /' "$work/slot.out"; return 1; }
}
