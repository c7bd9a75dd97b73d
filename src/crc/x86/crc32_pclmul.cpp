// CRC-32 by folding with carry-less multiplication on 128-bit registers
// (PCLMULQDQ) and on 256-bit ones (VPCLMULQDQ and AVX2).
#if defined(__x86_64__) || defined(__i386__)
#include "crc/crc_kernels.h"
#include "crc/x86/fold.h"

#include <cstddef>
#include <cstdint>
#include <immintrin.h>

namespace {

using namespace crc32_fold;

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

// The starting register in a register's first 32 bits, zeros elsewhere.
TARGET_PCLMUL inline __m128i start_register_128(uint32_t crc) { return _mm_cvtsi32_si128(static_cast<int>(crc)); }

TARGET_VPCLMUL inline __m256i start_register_256(uint32_t crc)
{
    return _mm256_set_epi32(0, 0, 0, 0, 0, 0, 0, static_cast<int>(crc));
}

}  // namespace

TARGET_PCLMUL unsigned int soft_crc32_pclmul(const void* data, int len, unsigned int crc)
{
    const unsigned char* p = static_cast<const unsigned char*>(data);
    if (len < 16)
        return soft_crc32_by_table(p, len, crc);
    size_t n = static_cast<size_t>(len);
    __m128i x;
    if (n >= 64) {
        x = fold_four_128<Fold128>(load_128(p) ^ start_register_128(crc), &p, &n, kFold512, kFold128);
    } else {
        // The starting register is added to the first 32 message bits.
        x = load_128(p) ^ start_register_128(crc);
        p += 16;
        n -= 16;
    }
    return fold_blocks_and_finish(x, p, n);
}

TARGET_VPCLMUL unsigned int soft_crc32_vpclmul(const void* data, int len, unsigned int crc)
{
    const unsigned char* p = static_cast<const unsigned char*>(data);
    if (len < 256)
        return soft_crc32_pclmul(p, len, crc);
    size_t n = static_cast<size_t>(len);
    __m256i y = fold_four_256<Fold256>(load_256(p) ^ start_register_256(crc), &p, &n, kFold1024, kFold256);
    __m128i x = fold_128(_mm256_castsi256_si128(y), multipliers_128(kFold128), _mm256_extracti128_si256(y, 1));
    return fold_blocks_and_finish(x, p, n);
}

#endif
