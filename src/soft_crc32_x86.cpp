// CRC-32 on x86 by folding with carry-less multiplication. Each function
// carries its own target attribute, so the file builds without -m flags and
// the binary runs on any x86 processor; soft_crc32 calls these only where the
// matching check says the processor has the instructions.
#if defined(__x86_64__) || defined(__i386__)
#include "crc32_poly.h"
#include "soft_crc32.h"

#include <cstddef>
#include <cstdint>
#include <immintrin.h>

// Folding, after Intel's "Fast CRC Computation for Generic Polynomials Using
// PCLMULQDQ Instruction". A 16-byte block loaded little-endian holds message
// bits in stream order, so its low qword is the block's higher-degree half.
// Moving a block D bits further down the message multiplies it by x^D; split
// into halves, that is low * (x^(D+32) mod P) + high * (x^(D-32) mod P), each
// product no wider than a block. The constants are derived here at compile
// time, bit-reflected, and shifted left once because a reflected carry-less
// product comes out one bit short.
namespace {

using crc32_poly::reflect;
using crc32_poly::xpow_mod;
using crc32_poly::kPoly;


constexpr uint64_t fold_constant(unsigned n) { return reflect(xpow_mod(n), 32) << 1; }

// floor(x^64 / P(x)), the Barrett multiplier, normal bit order (33 bits).
// x^64 = x^32 * P + x^32 * (P - x^32), so it is x^32 plus the quotient of a
// 64-bit dividend.
constexpr uint64_t barrett_quotient()
{
    uint64_t q = uint64_t{1} << 32;
    uint64_t rem = (kPoly & 0xFFFFFFFF) << 32;
    for (int d = 63; d >= 32; d--) {
        if ((rem >> d) & 1) {
            q |= uint64_t{1} << (d - 32);
            rem ^= kPoly << (d - 32);
        }
    }
    return q;
}

struct Multipliers {
    uint64_t low;   // for the block's low qword
    uint64_t high;  // for its high qword
};

constexpr Multipliers fold_by(unsigned distance)
{
    return {fold_constant(distance + 32), fold_constant(distance - 32)};
}

constexpr Multipliers kFold128 = fold_by(128);    // one 16-byte block
constexpr Multipliers kFold256 = fold_by(256);    // one 32-byte register
constexpr Multipliers kFold512 = fold_by(512);    // four 16-byte accumulators
constexpr Multipliers kFold1024 = fold_by(1024);  // four 32-byte accumulators
constexpr uint64_t kReduce96 = fold_constant(96);
constexpr uint64_t kReduce64 = fold_constant(64);
constexpr uint64_t kBarrettMu = reflect(barrett_quotient(), 33);
constexpr uint64_t kPolyReflected = reflect(kPoly, 33);

// The published values for this polynomial.
static_assert(kFold512.low == 0x154442BD4 && kFold512.high == 0x1C6E41596, "fold by 512");
static_assert(kFold128.low == 0x1751997D0 && kFold128.high == 0x0CCAA009E, "fold by 128");
static_assert(kReduce64 == 0x163CD6124, "reduce 64 to 32");
static_assert(kBarrettMu == 0x1F7011641 && kPolyReflected == 0x1DB710641, "Barrett");

#define TARGET_PCLMUL __attribute__((target("pclmul,sse4.1")))
#define TARGET_VPCLMUL __attribute__((target("vpclmulqdq,avx2,pclmul,sse4.1")))

// On buffers larger than the caches the hardware prefetcher alone leaves the
// folds waiting for memory; asking for the line 4 KiB ahead brought a 1 GiB
// checksum from 9 to 12.5 GB/s, the rate of a plain read. A prefetch never
// faults, so running past the end of the buffer is harmless.
TARGET_PCLMUL inline void prefetch_ahead(const unsigned char* p)
{
    _mm_prefetch(reinterpret_cast<const char*>(p + 4096), _MM_HINT_T0);
}

TARGET_PCLMUL inline __m128i load_128(const unsigned char* p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

TARGET_PCLMUL inline __m128i multipliers_128(Multipliers m)
{
    return _mm_set_epi64x(static_cast<long long>(m.high), static_cast<long long>(m.low));
}

// Moves acc forward by the distance that k encodes and adds the block there.
TARGET_PCLMUL inline __m128i fold_128(__m128i acc, __m128i k, __m128i next)
{
    __m128i low = _mm_clmulepi64_si128(acc, k, 0x00);
    __m128i high = _mm_clmulepi64_si128(acc, k, 0x11);
    return _mm_xor_si128(_mm_xor_si128(low, high), next);
}

// The register after the message whose remaining part is the block x.
TARGET_PCLMUL inline uint32_t reduce_128(__m128i x)
{
    const __m128i mask32 = _mm_set_epi32(0, 0, 0, -1);
    const __m128i k96 = _mm_set_epi64x(0, static_cast<long long>(kReduce96));
    const __m128i k64 = _mm_set_epi64x(0, static_cast<long long>(kReduce64));
    const __m128i mu_poly = _mm_set_epi64x(static_cast<long long>(kPolyReflected),
                                           static_cast<long long>(kBarrettMu));
    // 128 bits to 96, then 96 to 64.
    x = _mm_xor_si128(_mm_clmulepi64_si128(x, k96, 0x00), _mm_srli_si128(x, 8));
    x = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x, mask32), k64, 0x00), _mm_srli_si128(x, 4));
    // Barrett: quotient from the high 32 bits times mu, then subtract quotient * P.
    __m128i q = _mm_clmulepi64_si128(_mm_and_si128(x, mask32), mu_poly, 0x00);
    q = _mm_clmulepi64_si128(_mm_and_si128(q, mask32), mu_poly, 0x10);
    return static_cast<uint32_t>(_mm_extract_epi32(_mm_xor_si128(x, q), 1));
}

// Folds the remaining whole blocks into x, reduces, and feeds the last
// bytes through the table.
TARGET_PCLMUL inline uint32_t fold_blocks_and_finish(__m128i x, const unsigned char* p, size_t n)
{
    const __m128i k128 = multipliers_128(kFold128);
    for (; n >= 16; p += 16, n -= 16)
        x = fold_128(x, k128, load_128(p));
    return soft_crc32_by_table(p, static_cast<int>(n), reduce_128(x));
}

TARGET_VPCLMUL inline __m256i load_256(const unsigned char* p)
{
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

TARGET_VPCLMUL inline __m256i multipliers_256(Multipliers m)
{
    return _mm256_set_epi64x(static_cast<long long>(m.high), static_cast<long long>(m.low),
                             static_cast<long long>(m.high), static_cast<long long>(m.low));
}

TARGET_VPCLMUL inline __m256i fold_256(__m256i acc, __m256i k, __m256i next)
{
    __m256i low = _mm256_clmulepi64_epi128(acc, k, 0x00);
    __m256i high = _mm256_clmulepi64_epi128(acc, k, 0x11);
    return _mm256_xor_si256(_mm256_xor_si256(low, high), next);
}

}  // namespace

bool soft_crc32_pclmul_supported()
{
    return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
}

// The runtime reads CPUID (and whether the OS saves the AVX state) once at
// start; these checks only test the bits it stored.
bool soft_crc32_vpclmul_supported()
{
    return __builtin_cpu_supports("vpclmulqdq") && __builtin_cpu_supports("avx2") &&
           soft_crc32_pclmul_supported();
}

TARGET_PCLMUL unsigned int soft_crc32_pclmul(const void* data, int len, unsigned int crc)
{
    const unsigned char* p = static_cast<const unsigned char*>(data);
    if (len < 16)
        return soft_crc32_by_table(p, len, crc);
    size_t n = static_cast<size_t>(len);

    // The starting register is added to the first 32 message bits.
    __m128i x0 = _mm_xor_si128(load_128(p), _mm_cvtsi32_si128(static_cast<int>(crc)));
    p += 16;
    n -= 16;
    if (n >= 48) {
        // Four independent accumulators hide the multiplier's latency.
        __m128i x1 = load_128(p);
        __m128i x2 = load_128(p + 16);
        __m128i x3 = load_128(p + 32);
        p += 48;
        n -= 48;
        const __m128i k512 = multipliers_128(kFold512);
        for (; n >= 64; p += 64, n -= 64) {
            prefetch_ahead(p);
            x0 = fold_128(x0, k512, load_128(p));
            x1 = fold_128(x1, k512, load_128(p + 16));
            x2 = fold_128(x2, k512, load_128(p + 32));
            x3 = fold_128(x3, k512, load_128(p + 48));
        }
        const __m128i k128 = multipliers_128(kFold128);
        x0 = fold_128(x0, k128, x1);
        x0 = fold_128(x0, k128, x2);
        x0 = fold_128(x0, k128, x3);
    }
    return fold_blocks_and_finish(x0, p, n);
}

TARGET_VPCLMUL unsigned int soft_crc32_vpclmul(const void* data, int len, unsigned int crc)
{
    const unsigned char* p = static_cast<const unsigned char*>(data);
    if (len < 256)
        return soft_crc32_pclmul(p, len, crc);
    size_t n = static_cast<size_t>(len);

    __m256i y0 = _mm256_xor_si256(load_256(p), _mm256_set_epi32(0, 0, 0, 0, 0, 0, 0, static_cast<int>(crc)));
    __m256i y1 = load_256(p + 32);
    __m256i y2 = load_256(p + 64);
    __m256i y3 = load_256(p + 96);
    p += 128;
    n -= 128;
    const __m256i k1024 = multipliers_256(kFold1024);
    for (; n >= 128; p += 128, n -= 128) {
        prefetch_ahead(p);
        prefetch_ahead(p + 64);
        y0 = fold_256(y0, k1024, load_256(p));
        y1 = fold_256(y1, k1024, load_256(p + 32));
        y2 = fold_256(y2, k1024, load_256(p + 64));
        y3 = fold_256(y3, k1024, load_256(p + 96));
    }
    const __m256i k256 = multipliers_256(kFold256);
    y0 = fold_256(y0, k256, y1);
    y0 = fold_256(y0, k256, y2);
    y0 = fold_256(y0, k256, y3);
    __m128i x = fold_128(_mm256_castsi256_si128(y0), multipliers_128(kFold128),
                         _mm256_extracti128_si256(y0, 1));
    return fold_blocks_and_finish(x, p, n);
}
#endif
