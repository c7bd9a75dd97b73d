// The pieces of folding with carry-less multiplication that the x86 paths
// share: the target attributes, loads, multipliers, the fold of one 128- or
// 256-bit register, the four-accumulator loop over both widths, and the
// Barrett step from 96 bits to the register. The multipliers and how folding
// works: crc32_fold_constants.h. Internal to the CRC module.
//
// Each function carries its own target attribute, so the files build without
// -m flags and the binary runs on any x86 processor; soft_crc32 calls the
// paths only where the matching check says the processor has the
// instructions.
#ifndef TAILSUM_CRC_X86_FOLD_H
#define TAILSUM_CRC_X86_FOLD_H

#include "crc/x86/crc32_fold_constants.h"

#include <cstddef>
#include <cstdint>
#include <immintrin.h>

#define TARGET_PCLMUL __attribute__((target("pclmul,sse4.1")))
#define TARGET_VPCLMUL __attribute__((target("vpclmulqdq,avx2,pclmul,sse4.1")))
#define TARGET_AVX512 __attribute__((target("vpclmulqdq,avx512f,avx512bw,avx512vl,avx512vbmi,pclmul,sse4.1")))
#define TARGET_AVX512_GFNI \
    __attribute__((target("vpclmulqdq,avx512f,avx512bw,avx512vl,avx512vbmi,gfni,pclmul,sse4.1")))
#define TARGET_SSE42 __attribute__((target("sse4.2,pclmul")))

namespace crc32_fold {

// On buffers larger than the caches the hardware prefetcher alone leaves the
// folds waiting for memory; asking for the line 4 KiB ahead brings a
// checksum of such a buffer up to the rate of a plain read (bench/README.md
// has the figures). A prefetch never
// faults, so running past the end of the buffer is harmless. A builtin
// (PREFETCHT0 where the caller's target has it), always inlined: a call to
// a function with nothing but a prefetch counts as having no effect, and
// the compiler drops it.
__attribute__((always_inline)) inline void prefetch_ahead(const unsigned char* p, size_t distance = 4096)
{
    __builtin_prefetch(p + distance, 0, 3);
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

// A register width's operations for fold_groups, over references:
// fold_groups itself has no target attribute (it takes that of the function
// with the width's instruction set into which it is always inlined, such as
// fold_four_128 or fold_four_256), and a vector passed by
// value to or from a function without the width's instruction set would
// change the calling convention. load reads a register of the reflected
// message; the other CRCs derive their own loads.
struct Fold128 {
    using V = __m128i;
    TARGET_PCLMUL static void load(V& v, const unsigned char* p) { v = load_128(p); }
    TARGET_PCLMUL static void multipliers(V& k, Multipliers m) { k = multipliers_128(m); }
    TARGET_PCLMUL static void fold(V& acc, const V& k, const V& next) { acc = fold_128(acc, k, next); }
};

struct Fold256 {
    using V = __m256i;
    TARGET_VPCLMUL static void load(V& v, const unsigned char* p) { v = load_256(p); }
    TARGET_VPCLMUL static void multipliers(V& k, Multipliers m) { k = multipliers_256(m); }
    TARGET_VPCLMUL static void fold(V& acc, const V& k, const V& next) { acc = fold_256(acc, k, next); }
};

// Folds the whole groups of four registers at *p (there is at least one:
// *n is four registers or more) into four accumulators, one a register, and
// moves *p and *n past them. v[0] comes in as the group's first register as
// W::load reads it, with the starting register added; v leaves holding the
// accumulators, which stand for the last group. by_four moves a register by
// four registers. Four independent accumulators hide the multiplier's
// latency.
template <typename W>
__attribute__((always_inline)) inline void fold_groups(typename W::V (&v)[4], const unsigned char** p, size_t* n,
                                                       Multipliers by_four)
{
    using V = typename W::V;
    constexpr size_t kBytes = sizeof(V);
    constexpr size_t kGroupBytes = 4 * kBytes;
    const unsigned char* at = *p;
    size_t left = *n;
    for (size_t i = 1; i < 4; i++)
        W::load(v[i], at + i * kBytes);
    at += kGroupBytes;
    left -= kGroupBytes;
    V k_four;
    W::multipliers(k_four, by_four);
    for (; left >= kGroupBytes; at += kGroupBytes, left -= kGroupBytes) {
        for (size_t i = 0; i < kGroupBytes; i += 64)
            prefetch_ahead(at + i);
#pragma GCC unroll 4
        for (size_t i = 0; i < 4; i++) {
            V next;
            W::load(next, at + i * kBytes);
            W::fold(v[i], k_four, next);
        }
    }
    *p = at;
    *n = left;
}

// fold_groups, then the four accumulators folded into one, the register
// acc (by_one moves a register by one): acc comes in as the group's first
// register, as v[0] does there.
template <typename W>
__attribute__((always_inline)) inline void fold_four(typename W::V& acc, const unsigned char** p, size_t* n,
                                                     Multipliers by_four, Multipliers by_one)
{
    using V = typename W::V;
    V v[4];
    v[0] = acc;
    fold_groups<W>(v, p, n, by_four);
    V k_one;
    W::multipliers(k_one, by_one);
    for (size_t i = 1; i < 4; i++)
        W::fold(v[0], k_one, v[i]);
    acc = v[0];
}

// fold_four on 128-bit registers (W: Fold128 or one with another load).
template <typename W>
TARGET_PCLMUL inline __m128i fold_four_128(__m128i first, const unsigned char** p, size_t* n, Multipliers by_four,
                                           Multipliers by_one)
{
    fold_four<W>(first, p, n, by_four, by_one);
    return first;
}

// fold_four on 256-bit registers (W: Fold256 or one with another load).
template <typename W>
TARGET_VPCLMUL inline __m256i fold_four_256(__m256i first, const unsigned char** p, size_t* n, Multipliers by_four,
                                            Multipliers by_one)
{
    fold_four<W>(first, p, n, by_four, by_one);
    return first;
}

// V mod P: q = floor(V / P) from the high 64 bits of V times floor(x^96 / P),
// then V - q * P, whose low 32 bits are the register. V is a sum of lane
// products (kLaneFolds).
TARGET_PCLMUL inline uint32_t barrett_96(__m128i v)
{
    const __m128i mu_poly = _mm_set_epi64x(static_cast<long long>(kPolyReflected), static_cast<long long>(kBarrettMu96));
    __m128i q = _mm_clmulepi64_si128(v, mu_poly, 0x00);
    __m128i r = _mm_xor_si128(v, _mm_clmulepi64_si128(q, mu_poly, 0x10));
    return static_cast<uint32_t>(_mm_extract_epi32(r, 2));
}

}  // namespace crc32_fold

#endif
