# Helpers shared by the shell suites; sourced, never run.
#
#   scratch_folder        $work: a scratch folder, removed on exit
#   package_prefix MODE ARG...
#                         $prefix from "--build BUILD_DIR | --prefix PREFIX":
#                         --build installs BUILD_DIR into $work, at
#                         $work/prefix (MODE prefix) or for /usr under
#                         $work/stage (MODE stage, as an extracted package)
#   need_tools TOOL...    exits 77 (skipped), naming them, when any is missing
#   linked_elf ELF ADDRESS TEXT
#                         links, with this machine's as and ld, an executable
#                         ELF whose one loaded section (.text at ADDRESS)
#                         holds the bytes of TEXT
#   hold_simavr_port      waits for, then holds until the script ends, the
#                         lock that every script running simavr -g takes:
#                         its GDB server listens on port 1234 only
#   fail TEXT, pass TEXT  one result line; fail counts it
#   finish NAME           the verdict: "NAME: all checks passed", or the
#                         count of failures and status 1

scratch_folder() {
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
}

package_prefix() {
    local mode=$1
    shift
    case ${1:-} in
    --build)
        if [ "$mode" = stage ]; then
            # Installed for /usr but used from the scratch folder: the
            # package's paths must not depend on its prefix.
            DESTDIR="$work/stage" cmake --install "$2" --prefix /usr >/dev/null
            prefix="$work/stage/usr"
        else
            prefix="$work/prefix"
            cmake --install "$2" --prefix "$prefix" >/dev/null
        fi
        ;;
    --prefix) prefix=$2 ;;
    *) echo "usage: $0 --build BUILD_DIR | --prefix PREFIX" >&2; exit 2 ;;
    esac
}

need_tools() {
    local tool missing=()
    for tool in "$@"; do command -v "$tool" >/dev/null 2>&1 || missing+=("$tool"); done
    if [ ${#missing[@]} -gt 0 ]; then
        echo "skipped: ${missing[*]} not found"
        exit 77
    fi
}

linked_elf() {
    local elf=$1 address=$2 text=$3
    printf '.section .text\n.globl _start\n_start:\n.ascii "%s"\n' "$text" >"$elf.s"
    as -o "$elf.o" "$elf.s"
    ld -Ttext="$address" --build-id=none -o "$elf" "$elf.o"
    rm -f "$elf.s" "$elf.o"
}

hold_simavr_port() {
    exec {simavr_lock}>"${TMPDIR:-/tmp}/tailsum-simavr-port-1234.lock"
    flock "$simavr_lock"
}

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok   $*"; }

finish() {
    if [ "$failures" -eq 0 ]; then
        echo "$1: all checks passed"
    else
        echo "$1: $failures failed"
        exit 1
    fi
}
