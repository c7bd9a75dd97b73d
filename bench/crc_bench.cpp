// Throughput of each CRC-32 implementation and of the other CRC-32s, as
// crc/NAME/SIZE, and of a plain read of the same buffer as the memory floor.
// The GB/s column is decimal gigabytes.
#include "crc/crc_kernels.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#endif
#include <random>
#include <string>
#include <vector>

namespace {

// Gives at least len pseudo-random bytes from one static vector that all the benchmarks share and
// that only grows. A call that grows it can move the storage, so a pointer from an earlier call
// must not be used after it.
const unsigned char* buffer(size_t len)
{
    static std::vector<unsigned char> bytes;
    if (bytes.size() < len) {
        // Growth refills from the start with a fixed seed, so whole words are the same in each
        // run. A tail under 8 bytes is not written: a first request for 15 bytes gets one random
        // word and seven zeros from resize.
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
    // kIsRate divides the total by the measured time: 1000 rounds of 1,000,000 bytes are 1 GB,
    // which in 0.1 s shows as 10. The iteration count is complete only after the timing loop, so
    // this is called last.
    state.counters["GB/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * len / 1e9,
                                                benchmark::Counter::kIsRate);
}

// The GB/s of fn on a buffer of state.range(0) bytes, fed from a zero
// register in every round.
void crc_throughput(benchmark::State& state, unsigned int (*fn)(const void*, int, unsigned int), bool (*supported)())
{
    // This must come before any call of fn, whose instructions the processor may lack.
    // SkipWithError does not leave the function, hence the return.
    if (!supported()) {
        state.SkipWithError("not supported by this processor");
        return;
    }
    // The dispatcher's choice and the filling of the buffer happen before the loop, so neither is
    // timed.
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
        // Four separate accumulators keep the loads from waiting on one chain of XORs.
        __m256i a = _mm256_setzero_si256(), b = a, c = a, d = a;
        for (size_t i = 0; i + 128 <= len; i += 128) {
            a = _mm256_xor_si256(a, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i)));
            b = _mm256_xor_si256(b, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 32)));
            c = _mm256_xor_si256(c, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 64)));
            d = _mm256_xor_si256(d, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 96)));
        }
        // Joining all four makes every load count towards a used result, so the compiler cannot
        // drop any.
        benchmark::DoNotOptimize(_mm256_xor_si256(_mm256_xor_si256(a, b), _mm256_xor_si256(c, d)));
    }
    report(state, len);
}
#endif

// The check for rows that need no particular instruction set, soft_crc32 included, since it picks
// a supported path itself.
bool always() { return true; }

// The processor the figures belong to: its name, and on x86 the CPUID
// family and model that the AVX-512 choice depends on.
std::string processor()
{
    std::string name;
#if defined(__x86_64__) || defined(__i386__)
    unsigned r[12] = {};
    // The brand string fills leaves 0x80000002 to 0x80000004, 16 bytes each, which is exactly the
    // 48 bytes of r.
    if (__get_cpuid_max(0x80000000, nullptr) >= 0x80000004) {
        for (unsigned i = 0; i < 3; i++)
            __get_cpuid(0x80000002 + i, &r[4 * i], &r[4 * i + 1], &r[4 * i + 2], &r[4 * i + 3]);
        name.assign(reinterpret_cast<const char*>(r), sizeof r);
        name = name.substr(0, name.find('\0'));
    }
    unsigned a = 0, b, c, d;
    __get_cpuid(1, &a, &b, &c, &d);
    // The extended family counts only for base family 0xF, the extended model for 0x6 and 0xF. For
    // example, 0x00A20F10 gives family 0xF + 0xA = 25 and model 0x21 = 33.
    unsigned base_family = (a >> 8) & 0xF, family = base_family, model = (a >> 4) & 0xF;
    if (base_family == 0xF)
        family += (a >> 20) & 0xFF;
    if (base_family == 0x6 || base_family == 0xF)
        model |= ((a >> 16) & 0xF) << 4;
    name += " (family " + std::to_string(family) + ", model " + std::to_string(model) + ")";
#else
    std::ifstream cpuinfo("/proc/cpuinfo");
    // Stops at the first matching line, as the cores repeat them; without a match the name stays
    // empty.
    for (std::string line; name.empty() && std::getline(cpuinfo, line);)
        if (line.rfind("model name", 0) == 0 || line.rfind("CPU part", 0) == 0)
            name = line.substr(line.find(':') + 2);
#endif
    // Drops leading blanks, including the one before the parenthesis when there is no brand
    // string.
    return name.erase(0, name.find_first_not_of(' '));
}

void sizes(benchmark::internal::Benchmark* b)
{
    // The kernels take the length as an int, so 1 << 30 is the largest power of two that fits.
    for (long len : {64L, 256L, 4096L, 65536L, 1L << 20, 256L << 20, 1L << 30})
        b->Arg(len);
}

// Short inputs: the table below 4 bytes, then the x86 paths' words, single
// blocks and all-at-once blocks up to 256 bytes, and just past them.
void short_sizes(benchmark::internal::Benchmark* b)
{
    for (long len : {4L, 8L, 15L, 16L, 24L, 32L, 48L, 63L, 96L, 128L, 192L, 255L, 257L, 300L})
        b->Arg(len);
}

// The other CRC-32s, which tailsum-check runs over a failed image.
void other_sizes(benchmark::internal::Benchmark* b)
{
    // The larger size equals kBlockBytes, the block in which files are read.
    for (long len : {4096L, 256L * 1024})
        b->Arg(len);
}

using CrcFunction = unsigned int (*)(const void*, int, unsigned int);

// One row of benchmarks: crc/NAME/SIZE for each of the sizes.
struct Kernel {
    const char* name;
    CrcFunction crc;
    // Asked when the benchmark runs, not when it is registered, so an unsupported row is still
    // listed and reports an error.
    bool (*supported)();
    void (*sizes)(benchmark::internal::Benchmark*);
};

// The dispatch rows follow TAILSUM_CRC; the others call their function directly. Some rows for the
// other CRCs borrow the check of the CRC-32 path that uses the same instructions.
const Kernel kKernels[] = {
    {"table", soft_crc32_by_table, always, sizes},
    {"slicing", soft_crc32_by_slicing, always, sizes},
#if defined(__x86_64__) || defined(__i386__)
    {"pclmul", soft_crc32_pclmul, soft_crc32_pclmul_supported, sizes},
    {"vpclmul", soft_crc32_vpclmul, soft_crc32_vpclmul_supported, sizes},
    {"avx512_ymm", soft_crc32_avx512_ymm, soft_crc32_avx512_ymm_supported, sizes},
    {"avx512", soft_crc32_avx512, soft_crc32_avx512_supported, sizes},
#endif
#if defined(__x86_64__)
    {"avx512_gfni", soft_crc32_avx512_gfni, soft_crc32_avx512_gfni_supported, sizes},
#endif
#if defined(__aarch64__)
    {"arm64_crc", soft_crc32_arm64_crc, soft_crc32_arm64_crc_supported, sizes},
    {"arm64_pmull", soft_crc32_arm64_pmull, soft_crc32_arm64_pmull_supported, sizes},
#endif
    {"dispatch", soft_crc32, always, sizes},
    {"mpeg2_table", crc32_mpeg2_by_table, always, other_sizes},
    {"crc32c_table", crc32c_by_table, always, other_sizes},
    {"mpeg2_slicing", crc32_mpeg2_by_slicing, always, other_sizes},
    {"crc32c_slicing", crc32c_by_slicing, always, other_sizes},
#if defined(__x86_64__) || defined(__i386__)
    {"mpeg2_pclmul", crc32_mpeg2_pclmul, soft_crc32_pclmul_supported, other_sizes},
    {"mpeg2_vpclmul", crc32_mpeg2_vpclmul, soft_crc32_vpclmul_supported, other_sizes},
    {"mpeg2_words_vpclmul", crc32_mpeg2_words_vpclmul, soft_crc32_vpclmul_supported, other_sizes},
    {"crc32c_sse42", crc32c_sse42, crc32c_sse42_supported, other_sizes},
#endif
#if defined(__aarch64__)
    {"crc32c_arm64", crc32c_arm64, soft_crc32_arm64_crc_supported, other_sizes},
#endif
    {"short_table", soft_crc32_by_table, always, short_sizes},
    {"short_slicing", soft_crc32_by_slicing, always, short_sizes},
#if defined(__x86_64__) || defined(__i386__)
    {"short_pclmul", soft_crc32_pclmul, soft_crc32_pclmul_supported, short_sizes},
    {"short_vpclmul", soft_crc32_vpclmul, soft_crc32_vpclmul_supported, short_sizes},
    {"short_avx512", soft_crc32_avx512, soft_crc32_avx512_supported, short_sizes},
#endif
    {"short_dispatch", soft_crc32, always, short_sizes},
};

}  // namespace

int main(int argc, char** argv)
{
    soft_crc32_init();
    benchmark::AddCustomContext("processor", processor());
    // Shows what the dispatch rows really measure, also when TAILSUM_CRC was refused and the
    // fastest was taken instead.
    benchmark::AddCustomContext("soft_crc32 uses", soft_crc32_implementation());
    for (const Kernel& k : kKernels)
        benchmark::RegisterBenchmark((std::string("crc/") + k.name).c_str(), crc_throughput, k.crc, k.supported)
            ->Apply(k.sizes);
#if defined(__x86_64__) || defined(__i386__)
    benchmark::RegisterBenchmark("memory_read", memory_read)->Apply(sizes);
#endif
    // Removes the library's own flags from argv, so whatever remains is an unknown argument and
    // ends the run before anything is measured.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
