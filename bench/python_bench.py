"""The Python module's CRC against zlib.crc32 in the same process: calls a
second on 64-byte buffers (where the call's own cost shows) and throughput
on 1 MiB. Prints the processor, the CRC implementation and, for each size,
both figures and their ratio; each figure is the best of --runs rounds,
the two functions' rounds interleaved.

usage: PYTHONPATH=build/python/python /usr/bin/python3 bench/python_bench.py [--runs N]
(or, after pip install ., without PYTHONPATH)
"""

import argparse
import platform
import random
import timeit
import zlib

import tailsum
import tailsum._tailsum


def processor():
    try:
        with open("/proc/cpuinfo") as cpuinfo:
            for line in cpuinfo:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or platform.machine()


def best_rate(function, data, number, runs):
    """The most calls a second of function(data) over runs rounds of number calls."""
    timer = timeit.Timer("f(d)", globals={"f": function, "d": data})
    return max(number / timer.timeit(number) for _ in range(runs))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=7)
    args = parser.parse_args()
    print(f"processor: {processor()}")
    print(f"tailsum {tailsum.__version__} from {tailsum.__file__}, CRC: {tailsum._tailsum.crc32_implementation}")
    print(f"zlib {zlib.ZLIB_RUNTIME_VERSION}, Python {platform.python_version()}")
    print(f"{'size':>9} {'zlib.crc32':>16} {'tailsum.crc32':>16} {'ratio':>7}")
    for size, number, unit, scale in ((64, 1_000_000, "M calls/s", 1e6), (1 << 20, 400, "GB/s", 1e9 / (1 << 20))):
        data = random.Random(size).randbytes(size)
        rates = {zlib.crc32: 0.0, tailsum.crc32: 0.0}
        for _ in range(args.runs):
            for function in rates:
                rates[function] = max(rates[function], best_rate(function, data, number, 1))
        zlib_rate, tailsum_rate = rates[zlib.crc32] / scale, rates[tailsum.crc32] / scale
        label = f"{size} B" if size < 1024 else f"{size >> 20} MiB"
        print(f"{label:>9} {zlib_rate:>6.2f} {unit:<9} {tailsum_rate:>6.2f} {unit:<9} {tailsum_rate / zlib_rate:>6.1f}x")


if __name__ == "__main__":
    main()
