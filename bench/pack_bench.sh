#!/usr/bin/env bash
# Builds a Release tailsum and tailsum-pack and prints the time tailsum-pack
# takes to make a 1 MiB slot with its HEX and ELF from a 1 MiB ELF, against
# tailsum plus objcopy -O ihex on the same bytes: interleaved runs, medians.
#
# usage: bench/pack_bench.sh [end_to_end.py options, e.g. --runs 21 --dir /dev/shm]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$root/build/bench-pack"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" -j 8 --target tailsum tailsum-pack >/dev/null
objcopy=objcopy
command -v arm-none-eabi-objcopy >/dev/null && objcopy=arm-none-eabi-objcopy
python3 "$root/bench/end_to_end.py" --tailsum "$build/tailsum" --pack "$build/tailsum-pack" \
    --objcopy "$objcopy" --runs 15 "$@"
