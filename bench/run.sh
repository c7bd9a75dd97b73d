#!/usr/bin/env bash
# Builds a Release tailsum with the CRC benchmark and prints both sets of
# figures: kernel throughput per implementation, then end to end against cp
# and cksum on a 1 GiB image (tailsum-check too). Needs libbenchmark-dev and
# python3.
#
# usage: bench/run.sh [end_to_end.py options, e.g. --size-mib 256 --dir /dev/shm]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$root/build/bench"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DTAILSUM_BENCHMARKS=ON >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null
"$build/bench/crc_bench" --benchmark_counters_tabular=true
python3 "$root/bench/end_to_end.py" --tailsum "$build/tailsum" --tailsum-check "$build/tailsum-check" "$@"
