# What the memory benchmarks share; source it. memory_bench_start FOLDER
# PREFIX TARGET... -- ARGS: reads --build DIR and --dir DIR from ARGS, makes
# a Release build of the targets in build/FOLDER unless --build names one,
# and sets $build and $work (a new folder named PREFIX.XXXXXX in --dir or
# the system's temporary folder, removed at exit). memory_bench_program
# NAME: the path of the built program NAME.
memory_bench_start() {
    local folder=$1 prefix=$2 base=""
    shift 2
    local targets=()
    while [ "$1" != "--" ]; do
        targets+=("$1")
        shift
    done
    shift
    build=""
    while [ $# -gt 0 ]; do
        case "$1" in
            --build) build=$2; shift 2 ;;
            --dir) base=$2; shift 2 ;;
            *) echo "usage: $0 [--build DIR] [--dir DIR]" >&2; exit 2 ;;
        esac
    done
    local root
    root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
    if [ -z "$build" ]; then
        build="$root/build/$folder"
        cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
        cmake --build "$build" -j 6 --target "${targets[@]}" >/dev/null
    fi
    if [ -n "$base" ]; then
        work=$(mktemp -d "$base/$prefix.XXXXXX")
    else
        work=$(mktemp -d -t "$prefix.XXXXXX")
    fi
    trap 'rm -rf "$work"' EXIT
}

memory_bench_program() {
    local candidate
    for candidate in "$build/bin/$1" "$build/$1"; do
        [ -x "$candidate" ] && echo "$candidate" && return 0
    done
    echo "no $1 in $build" >&2
    exit 1
}
