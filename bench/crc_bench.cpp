// Throughput of each CRC-32 implementation, and of a plain read of the same
// buffer as the memory floor. The GB/s column is decimal gigabytes.
#include "soft_crc32.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif
#include <random>
#include <vector>

namespace {

const unsigned char* buffer(size_t len)
{
    static std::vector<unsigned char> bytes;
    if (bytes.size() < len) {
        bytes.resize(len);
        std::mt19937_64 gen(1);
        for (size_t i = 0; i + 8 <= len; i += 8) {
            uint64_t v = gen();
            std::memcpy(&bytes[i], &v, 8);
        }
    }
    return bytes.data();
}

void report(benchmark::State& state, size_t len)
{
    state.counters["GB/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * len / 1e9,
                                                benchmark::Counter::kIsRate);
}

void crc(benchmark::State& state, unsigned int (*fn)(const void*, int, unsigned int), bool (*supported)())
{
    if (!supported()) {
        state.SkipWithError("not supported by this processor");
        return;
    }
    soft_crc32_init();
    size_t len = static_cast<size_t>(state.range(0));
    const unsigned char* p = buffer(len);
    for (auto _ : state)
        benchmark::DoNotOptimize(fn(p, static_cast<int>(len), 0));
    report(state, len);
}

#if defined(__x86_64__) || defined(__i386__)
// Reads every byte with 256-bit loads and XORs them together: the rate at
// which any checksum could at best see the data.
__attribute__((target("avx2"))) void memory_read(benchmark::State& state)
{
    if (!__builtin_cpu_supports("avx2")) {
        state.SkipWithError("needs AVX2");
        return;
    }
    size_t len = static_cast<size_t>(state.range(0));
    const unsigned char* p = buffer(len);
    for (auto _ : state) {
        __m256i a = _mm256_setzero_si256(), b = a, c = a, d = a;
        for (size_t i = 0; i + 128 <= len; i += 128) {
            a = _mm256_xor_si256(a, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i)));
            b = _mm256_xor_si256(b, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 32)));
            c = _mm256_xor_si256(c, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 64)));
            d = _mm256_xor_si256(d, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 96)));
        }
        benchmark::DoNotOptimize(_mm256_xor_si256(_mm256_xor_si256(a, b), _mm256_xor_si256(c, d)));
    }
    report(state, len);
}
#endif

bool always() { return true; }

void sizes(benchmark::internal::Benchmark* b)
{
    for (long len : {64L, 4096L, 65536L, 1L << 20, 256L << 20, 1L << 30})
        b->Arg(len);
}

// Where folding starts to pay: the dispatcher's threshold.
void short_sizes(benchmark::internal::Benchmark* b)
{
    for (long len : {4L, 8L, 15L, 16L, 24L, 32L, 48L, 63L})
        b->Arg(len);
}

}  // namespace

BENCHMARK_CAPTURE(crc, table, soft_crc32_by_table, always)->Apply(sizes);
BENCHMARK_CAPTURE(crc, slicing, soft_crc32_by_slicing, always)->Apply(sizes);
#if defined(__x86_64__) || defined(__i386__)
BENCHMARK_CAPTURE(crc, pclmul, soft_crc32_pclmul, soft_crc32_pclmul_supported)->Apply(sizes);
BENCHMARK_CAPTURE(crc, vpclmul, soft_crc32_vpclmul, soft_crc32_vpclmul_supported)->Apply(sizes);
#endif
#if defined(__aarch64__)
BENCHMARK_CAPTURE(crc, arm64_crc, soft_crc32_arm64_crc, soft_crc32_arm64_crc_supported)->Apply(sizes);
BENCHMARK_CAPTURE(crc, arm64_pmull, soft_crc32_arm64_pmull, soft_crc32_arm64_pmull_supported)->Apply(sizes);
#endif
BENCHMARK_CAPTURE(crc, dispatch, soft_crc32, always)->Apply(sizes);
#if defined(__x86_64__) || defined(__i386__)
BENCHMARK(memory_read)->Apply(sizes);
#endif
BENCHMARK_CAPTURE(crc, short_table, soft_crc32_by_table, always)->Apply(short_sizes);
BENCHMARK_CAPTURE(crc, short_slicing, soft_crc32_by_slicing, always)->Apply(short_sizes);
#if defined(__x86_64__) || defined(__i386__)
BENCHMARK_CAPTURE(crc, short_pclmul, soft_crc32_pclmul, soft_crc32_pclmul_supported)->Apply(short_sizes);
#endif
BENCHMARK_MAIN();
