// CRC-32 by folding with AVX-512 (F, BW, VL, VBMI and VPCLMULQDQ) on 512-bit
// registers and on 256-bit ones, inputs from 16 bytes on read through masked
// loads.
#if defined(__x86_64__) || defined(__i386__)
#include "crc/soft_crc32.h"
#include "crc/x86/fold.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <immintrin.h>

namespace {

using namespace crc32_fold;

// The 512-bit loop reads twice as fast and asks further ahead: on 256 MiB,
// 6 KiB gave 36-38 GB/s against 34-35 for 4 KiB (one process, interleaved).
constexpr size_t kZmmPrefetchDistance = 6144;

// The AVX-512 paths read no byte alone. The message is cut into whole
// groups of kGroup vectors from its end, so the piece left over stands at
// its start: loaded with a mask into the end of a first group whose leading
// bytes are zero, which adds nothing to the CRC. The masked-off bytes are
// neither read nor able to fault, so the address before the buffer is
// harmless (but see before_in_page). The starting register is added to the first four message bytes,
// wherever they fall in the group: at byte `at`, over one or two dwords.
// 32-bit pieces throughout, as 64-bit ones are pairs of registers in 32-bit
// mode and stall on their way into vectors.
struct StartRegister {
    uint32_t low, high;  // the register shifted into place, over two dwords
    size_t dword;        // index of the first
};

inline StartRegister start_register(uint32_t crc, size_t at)
{
    unsigned shift = 8 * (at % 4);
    return {crc << shift, shift == 0 ? 0 : crc >> (32 - shift), at / 4};
}

// How many leading bytes of a vector of `width` bytes that starts at byte
// `first` of its group lie before byte `at`, the start of the message.
inline unsigned bytes_before(size_t at, size_t first, size_t width)
{
    return static_cast<unsigned>(at <= first ? 0 : at >= first + width ? width : at - first);
}

// A masked load never faults, but one whose masked-off bytes reach a page
// that is not mapped takes a microcode assist: 140 ns a call here, for a
// message at the start of a mapping. So the first group is read in place
// only where its bytes before the message lie in the message's page.
// Otherwise a message of one vector is read from its start and its bytes
// moved up (VBMI's byte permute); from a longer one the first piece (with
// the next group, were it under 16 bytes) is copied to the end of a buffer
// within one page and continued from.
constexpr uintptr_t kPage = 4096;  // the smallest page on x86

inline bool before_in_page(const unsigned char* p, size_t at)
{
    return (reinterpret_cast<uintptr_t>(p) & (kPage - 1)) >= at;
}

// The address `at` bytes before p, where the first group starts: outside the
// buffer, so not reached by pointer arithmetic.
inline const unsigned char* group_start(const unsigned char* p, size_t at)
{
    return reinterpret_cast<const unsigned char*>(reinterpret_cast<uintptr_t>(p) - at);
}

// The mask bit of dword d in the vector of `dwords` dwords from dword `first`.
inline unsigned dword_bit(size_t d, size_t first, size_t dwords)
{
    return d >= first && d < first + dwords ? 1u << (d - first) : 0;
}

alignas(64) constexpr unsigned char kByteIndex[64] = {
    0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21,
    22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43,
    44, 45, 46, 47, 48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 63};

// V mod P: q = floor(V / P) from the high 64 bits of V times floor(x^96 / P),
// then V - q * P, whose low 32 bits are the register.
TARGET_PCLMUL inline uint32_t barrett_96(__m128i v)
{
    const __m128i mu_poly = _mm_set_epi64x(static_cast<long long>(kPolyReflected), static_cast<long long>(kBarrettMu96));
    __m128i q = _mm_clmulepi64_si128(v, mu_poly, 0x00);
    __m128i r = _mm_xor_si128(v, _mm_clmulepi64_si128(q, mu_poly, 0x10));
    return static_cast<uint32_t>(_mm_extract_epi32(r, 2));
}

// The operations of the AVX-512 paths that differ by register width; the
// helpers and the kernel below are written once over them (V: __m256i or
// __m512i, on which GCC's and Clang's vector operators work too). Ymm's byte
// masks fit a 32-bit scalar; Zmm's are 64 bits, which 32-bit mode builds by
// comparison.
struct Ymm {
    using V = __m256i;
    static constexpr size_t kPrefetchDistance = 4096;
    static constexpr unsigned int (*checksum)(const void*, int, unsigned int) = soft_crc32_avx512_ymm;

    // The bytes at p from byte `skip` on, zeros before.
    TARGET_AVX512 static V load_from(const unsigned char* p, unsigned skip)
    {
        return _mm256_maskz_loadu_epi8(_cvtu32_mask32(skip == 32 ? 0 : ~0u << skip), p);
    }
    // The same for a message of one vector that starts under `at` bytes into
    // its page: read from p on, within the page, and moved up by `at` bytes.
    TARGET_AVX512 static V load_moved(const unsigned char* p, size_t at)
    {
        unsigned shift = static_cast<unsigned>(at);
        V v = _mm256_maskz_loadu_epi8(_cvtu32_mask32(~0u >> shift), p);
        V index = _mm256_sub_epi8(_mm256_load_si256(reinterpret_cast<const V*>(kByteIndex)),
                                  _mm256_set1_epi8(static_cast<char>(shift)));
        return _mm256_maskz_permutexvar_epi8(_cvtu32_mask32(~0u << shift), index, v);
    }
    // Moves acc forward by the distance that k encodes and adds next there:
    // the products with one three-way XOR.
    TARGET_AVX512 static V fold(V acc, V k, V next)
    {
        return _mm256_ternarylogic_epi64(_mm256_clmulepi64_epi128(acc, k, 0x00), _mm256_clmulepi64_epi128(acc, k, 0x11),
                                         next, 0x96);
    }
    // A block in the low lanes, zeros above.
    TARGET_AVX512 static V from_128(__m128i x) { return _mm256_zextsi128_si256(x); }
    TARGET_AVX512 static V multipliers(Multipliers m) { return multipliers_256(m); }
    // value added to the dwords whose bits are set.
    TARGET_AVX512 static V xor_dwords(V v, unsigned dwords, uint32_t value)
    {
        return _mm256_mask_xor_epi32(v, static_cast<__mmask8>(dwords), v, _mm256_set1_epi32(static_cast<int>(value)));
    }
    // Each block's low qword times k's low one plus its high times k's high.
    TARGET_AVX512 static V products(V v, V k)
    {
        return _mm256_clmulepi64_epi128(v, k, 0x00) ^ _mm256_clmulepi64_epi128(v, k, 0x11);
    }
    // The sum of the vector's 16-byte blocks.
    TARGET_AVX512 static __m128i sum_blocks(V v)
    {
        return _mm_xor_si128(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    }
};

struct Zmm {
    using V = __m512i;
    static constexpr size_t kPrefetchDistance = kZmmPrefetchDistance;
    static constexpr unsigned int (*checksum)(const void*, int, unsigned int) = soft_crc32_avx512;

    TARGET_AVX512 static V load_from(const unsigned char* p, unsigned skip)
    {
#if defined(__x86_64__)
        __mmask64 bytes = _cvtu64_mask64(skip == 64 ? 0 : ~uint64_t{0} << skip);
#else
        // From a comparison: a 64-bit scalar would be a pair of registers.
        __mmask64 bytes = _mm512_cmpge_epu8_mask(_mm512_load_si512(kByteIndex), _mm512_set1_epi8(static_cast<char>(skip)));
#endif
        return _mm512_maskz_loadu_epi8(bytes, p);
    }
    TARGET_AVX512 static V load_moved(const unsigned char* p, size_t at)
    {
        V index = _mm512_load_si512(kByteIndex);
        V shift = _mm512_set1_epi8(static_cast<char>(at));
        V v = _mm512_maskz_loadu_epi8(_mm512_cmplt_epu8_mask(index, _mm512_sub_epi8(_mm512_set1_epi8(64), shift)), p);
        return _mm512_maskz_permutexvar_epi8(_mm512_cmpge_epu8_mask(index, shift), _mm512_sub_epi8(index, shift), v);
    }
    TARGET_AVX512 static V fold(V acc, V k, V next)
    {
        return _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(acc, k, 0x00), _mm512_clmulepi64_epi128(acc, k, 0x11),
                                         next, 0x96);
    }
    TARGET_AVX512 static V from_128(__m128i x) { return _mm512_zextsi128_si512(x); }
    TARGET_AVX512 static V multipliers(Multipliers m)
    {
        const long long low = static_cast<long long>(m.low), high = static_cast<long long>(m.high);
        return _mm512_set_epi64(high, low, high, low, high, low, high, low);
    }
    TARGET_AVX512 static V xor_dwords(V v, unsigned dwords, uint32_t value)
    {
        return _mm512_mask_xor_epi32(v, static_cast<__mmask16>(dwords), v, _mm512_set1_epi32(static_cast<int>(value)));
    }
    TARGET_AVX512 static V products(V v, V k)
    {
        return _mm512_clmulepi64_epi128(v, k, 0x00) ^ _mm512_clmulepi64_epi128(v, k, 0x11);
    }
    // The zero-masked extracts: GCC's plain ones warn of an undefined input.
    TARGET_AVX512 static __m128i sum_blocks(V v)
    {
        return Ymm::sum_blocks(_mm256_xor_si256(_mm512_maskz_extracti64x4_epi64(0xF, v, 0),
                                                _mm512_maskz_extracti64x4_epi64(0xF, v, 1)));
    }
};

template <typename V>
TARGET_AVX512 inline V load_vector(const unsigned char* p)
{
    V v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// The bytes of the vector at byte `first` of a group from byte `at` on,
// zeros before.
template <typename W>
TARGET_AVX512 inline typename W::V load_group(const unsigned char* group, size_t at, size_t first)
{
    return W::load_from(group + first, bytes_before(at, first, sizeof(typename W::V)));
}

// The starting register added to the vector at byte `first` of a group.
template <typename W>
TARGET_AVX512 inline typename W::V add_start_register(typename W::V v, size_t first, StartRegister s)
{
    const size_t dwords = sizeof v / 4;
    v = W::xor_dwords(v, dword_bit(s.dword, first / 4, dwords), s.low);
    return W::xor_dwords(v, dword_bit(s.dword + 1, first / 4, dwords), s.high);
}

// V of the group's vectors (see kLaneFolds): all lanes multiplied at once,
// not one after another.
template <typename W>
TARGET_AVX512 inline __m128i fold_group(const typename W::V* v, size_t count)
{
    using V = typename W::V;
    const size_t lanes = sizeof(V) / 16;
    const V* k = reinterpret_cast<const V*>(kLaneFolds.k + 2 * (kLanes - lanes * count));
    V sum = W::products(v[count - 1], k[count - 1]);
#pragma GCC unroll 8
    for (size_t i = 0; i + 1 < count; i++)
        sum = W::fold(v[i], k[i], sum);
    return W::sum_blocks(sum);
}

}  // namespace

namespace {

// The first `piece` bytes from a copy (see before_in_page), then the rest.
// The copy's buffer is aligned to its size, so it lies within one page.
template <typename W>
__attribute__((noinline)) unsigned int avx512_from_copy(const unsigned char* p, size_t n, uint32_t crc, size_t piece)
{
    alignas(2 * kGroup * sizeof(typename W::V)) unsigned char copy[2 * kGroup * sizeof(typename W::V)];
    std::memcpy(copy + sizeof copy - piece, p, piece);
    crc = W::checksum(copy + sizeof copy - piece, static_cast<int>(piece), crc);
    return W::checksum(p + piece, static_cast<int>(n - piece), crc);
}

// n of 16 or more bytes at p. Inputs of up to one vector fold their lanes
// straight into one block; longer ones fold whole groups from the masked
// first one.
template <typename W>
TARGET_AVX512 inline unsigned int avx512_crc(const unsigned char* p, size_t n, unsigned int crc)
{
    using V = typename W::V;
    constexpr size_t width = sizeof(V), group_bytes = kGroup * width;
    if (n <= width) {
        size_t at = width - n;
        V v = before_in_page(p, at) ? load_group<W>(group_start(p, at), at, 0) : W::load_moved(p, at);
        v = add_start_register<W>(v, 0, start_register(crc, at));
        return barrett_96(fold_group<W>(&v, 1));
    }
    if (n <= 2 * width) {
        // Two vectors: half the multiplies of a group.
        size_t at = 2 * width - n;
        if (!before_in_page(p, at))
            return avx512_from_copy<W>(p, n, crc, n);
        StartRegister s = start_register(crc, at);
        V v[2];
        for (size_t i = 0; i < 2; i++)
            v[i] = add_start_register<W>(load_group<W>(group_start(p, at), at, width * i), width * i, s);
        return barrett_96(fold_group<W>(v, 2));
    }

    size_t head = (n - 1) % group_bytes + 1;
    size_t at = group_bytes - head;
    if (!before_in_page(p, at))
        return avx512_from_copy<W>(p, n, crc, head < 16 ? head + group_bytes : head);
    StartRegister s = start_register(crc, at);
    V v[kGroup];
    if (at == 0) {
        // Whole groups only, as with blocks of a file: plain loads.
#pragma GCC unroll 8
        for (size_t i = 0; i < kGroup; i++)
            v[i] = load_vector<V>(p + width * i);
        v[0] ^= W::from_128(_mm_cvtsi32_si128(static_cast<int>(crc)));
    } else {
#pragma GCC unroll 8
        for (size_t i = 0; i < kGroup; i++)
            v[i] = add_start_register<W>(load_group<W>(group_start(p, at), at, width * i), width * i, s);
    }
    p += head;
    n -= head;

    // A first piece of under four bytes leaves part of the register to the
    // first dword of the next group.
    V spill = W::from_128(_mm_cvtsi32_si128(s.dword + 1 == group_bytes / 4 ? static_cast<int>(s.high) : 0));
    constexpr Multipliers kFold = fold_by_group(width);
    const V k = W::multipliers(kFold);
    for (; n > 0; p += group_bytes, n -= group_bytes) {
        v[0] = W::fold(v[0], k, load_vector<V>(p) ^ spill);
        spill = V{};
#pragma GCC unroll 8
        for (size_t i = 1; i < kGroup; i++)
            v[i] = W::fold(v[i], k, load_vector<V>(p + width * i));
        // Each 64-byte line of the group once.
#pragma GCC unroll 8
        for (size_t line = 0; line < group_bytes; line += 64)
            prefetch_ahead(p + line, W::kPrefetchDistance);
    }
    return barrett_96(fold_group<W>(v, kGroup));
}

}  // namespace

// The test for short inputs stands in the entry points, so that the table
// is one jump away; marked unlikely, so that longer inputs go straight on.
TARGET_AVX512 unsigned int soft_crc32_avx512(const void* data, int len, unsigned int crc)
{
    const unsigned char* p = static_cast<const unsigned char*>(data);
    if (__builtin_expect(len < 16, 0))
        return soft_crc32_by_table(p, len, crc);
    return avx512_crc<Zmm>(p, static_cast<size_t>(len), crc);
}

TARGET_AVX512 unsigned int soft_crc32_avx512_ymm(const void* data, int len, unsigned int crc)
{
    const unsigned char* p = static_cast<const unsigned char*>(data);
    if (__builtin_expect(len < 16, 0))
        return soft_crc32_by_table(p, len, crc);
    return avx512_crc<Ymm>(p, static_cast<size_t>(len), crc);
}
#endif
