// The CRCs that tell how a failed image was sealed, on x86: CRC-32/MPEG-2
// folded with PCLMULQDQ or VPCLMULQDQ, and CRC-32C with the SSE4.2 CRC32
// instruction.
#if defined(__x86_64__) || defined(__i386__)
#include "crc/crc_kernels.h"
#include "crc/x86/fold.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <immintrin.h>

namespace {

using namespace crc32_fold;


// Not reflected, a block loaded with its first message byte on top is the
// polynomial in its natural order: moving it D bits further multiplies its
// high qword by x^(D+64) mod P and its low qword by x^D mod P, products of at
// most 95 bits.
constexpr Multipliers not_reflected_fold_by(unsigned distance)
{
    return {xpow_mod(distance), xpow_mod(distance + 64)};
}

constexpr Multipliers kMpeg2Fold128 = not_reflected_fold_by(128);
constexpr Multipliers kMpeg2Fold512 = not_reflected_fold_by(512);

// The order in which a block's bytes enter the register, first on top: the
// bytes as they are, or four little-endian words each most significant byte
// first (the words in reverse, each kept).
enum class Feed { bytes, words };

template <Feed feed>
TARGET_PCLMUL inline __m128i load_message_128(const unsigned char* p)
{
    __m128i v = load_128(p);
    if (feed == Feed::words)
        return _mm_shuffle_epi32(v, 0x1B);
    return _mm_shuffle_epi8(v, _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
}

// fold_four's operations on the message in this order.
template <Feed feed>
struct Mpeg2Fold128 : Fold128 {
    TARGET_PCLMUL static void load(V& v, const unsigned char* p) { v = load_message_128<feed>(p); }
};

// The folded remainder x as 16 bytes in stream order, fed through the table
// from 0: the register after the message folded so far.
TARGET_PCLMUL inline uint32_t reduce_not_reflected(__m128i x)
{
    alignas(16) unsigned char bytes[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(bytes),
                    _mm_shuffle_epi8(x, _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15)));
    return crc32_mpeg2_by_table(bytes, 16, 0);
}

// Folds the remaining whole blocks into x, reduces, and feeds the last
// bytes (whole words for the words) through the table.
template <Feed feed>
TARGET_PCLMUL inline uint32_t finish_not_reflected(__m128i x, const unsigned char* p, size_t n)
{
    const __m128i k128 = multipliers_128(kMpeg2Fold128);
    for (; n >= 16; p += 16, n -= 16)
        x = fold_128(x, k128, load_message_128<feed>(p));
    const uint32_t crc = reduce_not_reflected(x);
    return feed == Feed::words ? crc32_mpeg2_words_by_table(p, static_cast<int>(n), crc)
                               : crc32_mpeg2_by_table(p, static_cast<int>(n), crc);
}

// The register is added to the first 32 message bits, on top.
TARGET_PCLMUL inline __m128i start_block_128(__m128i block, uint32_t crc)
{
    return _mm_xor_si128(block, _mm_set_epi32(static_cast<int>(crc), 0, 0, 0));
}

template <Feed feed>
TARGET_PCLMUL uint32_t mpeg2_pclmul(const unsigned char* p, size_t n, uint32_t crc)
{
    if (n < 16)
        return feed == Feed::words ? crc32_mpeg2_words_by_table(p, static_cast<int>(n), crc)
                                   : crc32_mpeg2_by_table(p, static_cast<int>(n), crc);
    __m128i x = start_block_128(load_message_128<feed>(p), crc);
    if (n >= 64) {
        x = fold_four_128<Mpeg2Fold128<feed>>(x, &p, &n, kMpeg2Fold512, kMpeg2Fold128);
    } else {
        p += 16;
        n -= 16;
    }
    return finish_not_reflected<feed>(x, p, n);
}

// The same with four 32-byte accumulators, two blocks in each.
constexpr Multipliers kMpeg2Fold256 = not_reflected_fold_by(256);
constexpr Multipliers kMpeg2Fold1024 = not_reflected_fold_by(1024);

template <Feed feed>
TARGET_VPCLMUL inline __m256i load_message_256(const unsigned char* p)
{
    __m256i v = load_256(p);
    if (feed == Feed::words)
        return _mm256_shuffle_epi32(v, 0x1B);
    return _mm256_shuffle_epi8(v, _mm256_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0, 1, 2, 3,
                                                  4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
}

template <Feed feed>
struct Mpeg2Fold256 : Fold256 {
    TARGET_VPCLMUL static void load(V& v, const unsigned char* p) { v = load_message_256<feed>(p); }
};

template <Feed feed>
TARGET_VPCLMUL uint32_t mpeg2_vpclmul(const unsigned char* p, size_t n, uint32_t crc)
{
    if (n < 128)
        return mpeg2_pclmul<feed>(p, n, crc);
    const __m256i first =
        _mm256_xor_si256(load_message_256<feed>(p), _mm256_set_epi32(0, 0, 0, 0, static_cast<int>(crc), 0, 0, 0));
    __m256i z = fold_four_256<Mpeg2Fold256<feed>>(first, &p, &n, kMpeg2Fold1024, kMpeg2Fold256);
    // The lower lane holds the earlier block.
    __m128i x = fold_128(_mm256_castsi256_si128(z), multipliers_128(kMpeg2Fold128), _mm256_extracti128_si256(z, 1));
    return finish_not_reflected<feed>(x, p, n);
}

// One CRC32 instruction's worth of bytes: 8 on x86_64, 4 in 32-bit mode.
#if defined(__x86_64__)
constexpr size_t kCrc32cWord = 8;
TARGET_SSE42 inline uint32_t crc32c_word(uint32_t crc, const unsigned char* p)
{
    uint64_t v;
    std::memcpy(&v, p, 8);
    return static_cast<uint32_t>(_mm_crc32_u64(crc, v));
}
#else
constexpr size_t kCrc32cWord = 4;
TARGET_SSE42 inline uint32_t crc32c_word(uint32_t crc, const unsigned char* p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return _mm_crc32_u32(crc, v);
}
#endif

TARGET_SSE42 inline uint32_t crc32c_serial(uint32_t crc, const unsigned char* p, size_t n)
{
    for (; n >= kCrc32cWord; p += kCrc32cWord, n -= kCrc32cWord)
        crc = crc32c_word(crc, p);
    for (; n > 0; p++, n--)
        crc = _mm_crc32_u8(crc, *p);
    return crc;
}

// Each instruction waits on the one before; three streams over adjacent
// stretches keep three in flight, and are joined as the arm64 path does:
// the carry-less product of a register R and k, fed to the instruction from
// 0 as 8 bytes, is R * k * x^33 mod P, so k = x^(8n - 33) mod P moves R past
// n zero bytes.
constexpr size_t kCrc32cStreamBytes = 4096;

constexpr uint64_t castagnoli_xpow_mod(unsigned n)
{
    uint64_t r = 1;
    for (unsigned i = 0; i < n; i++) {
        r <<= 1;
        if (r >> 32)
            r ^= 0x11EDC6F41;
    }
    return r;
}

constexpr uint64_t castagnoli_shift_constant(size_t bytes)
{
    return reflect(castagnoli_xpow_mod(static_cast<unsigned>(8 * bytes - 33)), 32);
}

constexpr uint64_t kCrc32cShiftOne = castagnoli_shift_constant(kCrc32cStreamBytes);
constexpr uint64_t kCrc32cShiftTwo = castagnoli_shift_constant(2 * kCrc32cStreamBytes);

TARGET_SSE42 inline uint32_t crc32c_shifted(uint32_t crc, uint64_t k)
{
    const __m128i product = _mm_clmulepi64_si128(_mm_cvtsi32_si128(static_cast<int>(crc)),
                                                 _mm_set_epi64x(0, static_cast<long long>(k)), 0x00);
    const uint32_t low = static_cast<uint32_t>(_mm_cvtsi128_si32(product));
    const uint32_t high = static_cast<uint32_t>(_mm_extract_epi32(product, 1));
    return _mm_crc32_u32(_mm_crc32_u32(0, low), high);
}

}  // namespace

namespace {

// The entry points' common part: a length of 0 or less feeds nothing, and
// words are fed whole, the bytes after the last one left out.
template <Feed feed, uint32_t (*fold)(const unsigned char*, size_t, uint32_t)>
unsigned int mpeg2_entry(const void* data, int len, unsigned int crc)
{
    if (len <= 0)
        return crc;
    const int fed = feed == Feed::words ? len & ~3 : len;
    return fold(static_cast<const unsigned char*>(data), static_cast<size_t>(fed), crc);
}

}  // namespace

unsigned int crc32_mpeg2_pclmul(const void* d, int n, unsigned int c) { return mpeg2_entry<Feed::bytes, mpeg2_pclmul<Feed::bytes>>(d, n, c); }
unsigned int crc32_mpeg2_words_pclmul(const void* d, int n, unsigned int c) { return mpeg2_entry<Feed::words, mpeg2_pclmul<Feed::words>>(d, n, c); }
unsigned int crc32_mpeg2_vpclmul(const void* d, int n, unsigned int c) { return mpeg2_entry<Feed::bytes, mpeg2_vpclmul<Feed::bytes>>(d, n, c); }
unsigned int crc32_mpeg2_words_vpclmul(const void* d, int n, unsigned int c) { return mpeg2_entry<Feed::words, mpeg2_vpclmul<Feed::words>>(d, n, c); }

// The instruction computes exactly this register update (reflected
// 0x82F63B78, no inversion).
TARGET_SSE42 unsigned int crc32c_sse42(const void* data, int len, unsigned int crc)
{
    if (len <= 0)
        return crc;
    const unsigned char* p = static_cast<const unsigned char*>(data);
    size_t n = static_cast<size_t>(len);
    constexpr size_t S = kCrc32cStreamBytes;
    for (; n >= 3 * S; p += 3 * S, n -= 3 * S) {
        uint32_t c0 = crc, c1 = 0, c2 = 0;
        for (size_t i = 0; i < S; i += kCrc32cWord) {
            c0 = crc32c_word(c0, p + i);
            c1 = crc32c_word(c1, p + S + i);
            c2 = crc32c_word(c2, p + 2 * S + i);
        }
        crc = crc32c_shifted(c0, kCrc32cShiftTwo) ^ crc32c_shifted(c1, kCrc32cShiftOne) ^ c2;
    }
    return crc32c_serial(crc, p, n);
}
#endif
