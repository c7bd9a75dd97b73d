// CRC-32 by folding with AVX-512 (F, BW, VL, VBMI and VPCLMULQDQ) on 512-bit
// registers and on 256-bit ones, inputs from 16 bytes on read through masked
// loads; on 64-bit hosts, the 512-bit loop also with table lookups by GFNI
// beside the folds (crc32_row_matrices.h).
#if defined(__x86_64__) || defined(__i386__)
#include "crc/crc_kernels.h"
#include "crc/x86/crc32_row_matrices.h"
#include "crc/x86/fold.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <immintrin.h>

namespace {

using namespace crc32_fold;

// The 512-bit loop reads twice as fast, so it asks further ahead, which
// keeps more of an input that streams from memory in flight (bench/README.md
// has the figures).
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
// that is not mapped takes a microcode assist, which costs many times the
// CRC of a short message at the start of a mapping. So the first group is
// read in place only where its bytes before the message lie in the
// message's page. Otherwise a message of one vector is read from its start
// and its bytes moved up (VBMI's byte permute); from a longer one the first
// piece (with the next group, were it under 16 bytes) is copied to the end of
// a buffer within one page and continued from.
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
#if defined(__x86_64__)
    // See fold_mixed_blocks below (a member, so that the loop names it only
    // where it is built).
    static uint32_t fold_mixed_blocks(__m512i* v, const unsigned char** at, size_t* left);
#endif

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

// Moves the group's vectors v over the next group, at p, with `extra` added
// to its first vector (part of a register, or zeros).
template <typename W>
TARGET_AVX512 inline void fold_next_group(typename W::V* v, const unsigned char* p, typename W::V k,
                                          typename W::V extra)
{
    using V = typename W::V;
    constexpr size_t width = sizeof(V), group_bytes = kGroup * width;
    v[0] = W::fold(v[0], k, load_vector<V>(p) ^ extra);
#pragma GCC unroll 8
    for (size_t i = 1; i < kGroup; i++)
        v[i] = W::fold(v[i], k, load_vector<V>(p + width * i));
    // Each 64-byte line of the group once.
#pragma GCC unroll 8
    for (size_t line = 0; line < group_bytes; line += 64)
        prefetch_ahead(p + line, W::kPrefetchDistance);
}

#if defined(__x86_64__)
// The mixed blocks (crc32_row_matrices.h). Each plane accumulator holds byte
// plane q of the rows' registers, per column, in each of the four row lanes.
struct RowPlanes {
    __m512i plane0, plane1, plane2, plane3;
};

// Plane q of the loads a and b, the `load`th of the block and the next,
// added to acc.
TARGET_AVX512_GFNI inline __m512i add_plane(__m512i acc, __m512i a, __m512i b, size_t load, unsigned q)
{
    const auto& m = kRowMatrices.m;
    return _mm512_ternarylogic_epi64(acc, _mm512_gf2p8affine_epi64_epi8(a, _mm512_load_si512(m[load][q]), 0),
                                     _mm512_gf2p8affine_epi64_epi8(b, _mm512_load_si512(m[load + 1][q]), 0), 0x96);
}

// Adds two 64-byte loads of rows, the `load`th and the next of the block.
TARGET_AVX512_GFNI inline void add_rows(RowPlanes& s, const unsigned char* p, size_t load)
{
    const __m512i a = load_vector<__m512i>(p), b = load_vector<__m512i>(p + 64);
    s.plane0 = add_plane(s.plane0, a, b, load, 0);
    s.plane1 = add_plane(s.plane1, a, b, load, 1);
    s.plane2 = add_plane(s.plane2, a, b, load, 2);
    s.plane3 = add_plane(s.plane3, a, b, load, 3);
}

// The register of the block's rows and of the register carried from the
// blocks before, at the end of the block: each column's four plane bytes
// gathered into a dword, moved by its multiplier, all summed and reduced.
TARGET_AVX512_GFNI inline uint32_t rows_register(const RowPlanes& s, uint32_t carried)
{
    const __m128i p0 = Zmm::sum_blocks(s.plane0), p1 = Zmm::sum_blocks(s.plane1), p2 = Zmm::sum_blocks(s.plane2),
                  p3 = Zmm::sum_blocks(s.plane3);
    const __m128i p01_low = _mm_unpacklo_epi8(p0, p1), p01_high = _mm_unpackhi_epi8(p0, p1);
    const __m128i p23_low = _mm_unpacklo_epi8(p2, p3), p23_high = _mm_unpackhi_epi8(p2, p3);
    // Columns 0-7 and 8-15, a dword each, widened to qwords (zero-masked, as
    // the plain widening warns of an undefined input).
    const __m512i columns_low = _mm512_maskz_cvtepu32_epi64(
        0xFF, _mm256_set_m128i(_mm_unpackhi_epi16(p01_low, p23_low), _mm_unpacklo_epi16(p01_low, p23_low)));
    const __m512i columns_high = _mm512_maskz_cvtepu32_epi64(
        0xFF, _mm256_set_m128i(_mm_unpackhi_epi16(p01_high, p23_high), _mm_unpacklo_epi16(p01_high, p23_high)));
    const __m512i sum = Zmm::products(columns_low, _mm512_load_si512(kColumnFolds.k)) ^
                        Zmm::products(columns_high, _mm512_load_si512(kColumnFolds.k + 8));
    const __m128i carried_moved = _mm_clmulepi64_si128(
        _mm_cvtsi32_si128(static_cast<int>(carried)), _mm_cvtsi64_si128(static_cast<long long>(kColumnFolds.carried)), 0x00);
    return barrett_96(_mm_xor_si128(Zmm::sum_blocks(sum), carried_moved));
}

// Folds whole mixed blocks from *at on into the group's vectors v, while a
// group at least is left after them; returns the register of their rows,
// which stands at the new *at, where the next group starts.
TARGET_AVX512_GFNI __attribute__((noinline)) uint32_t fold_mixed_blocks(__m512i* v, const unsigned char** at,
                                                                        size_t* left)
{
    const unsigned char* p = *at;
    size_t n = *left;
    __m512i groups[kGroup] = {v[0], v[1], v[2], v[3]};
    const __m512i k = Zmm::multipliers(fold_by_group(64));
    const __m512i k_over_rows = Zmm::multipliers(fold_by(static_cast<unsigned>(8 * (kMixedRowBytes + kMixedGroupBytes))));
    uint32_t rows = 0;
    for (; n >= kMixedBlockBytes + kMixedGroupBytes; p += kMixedBlockBytes, n -= kMixedBlockBytes) {
        RowPlanes planes = {_mm512_setzero_si512(), _mm512_setzero_si512(), _mm512_setzero_si512(),
                            _mm512_setzero_si512()};
        const unsigned char* group = p + kMixedRowBytes;
#pragma GCC unroll 8
        for (size_t g = 0; g < kMixedGroups; g++, group += kMixedGroupBytes) {
            fold_next_group<Zmm>(groups, group, g == 0 ? k_over_rows : k, _mm512_setzero_si512());
#pragma GCC unroll 4
            for (size_t load = g * kLoadsPerGroup; load < (g + 1) * kLoadsPerGroup; load += 2)
                add_rows(planes, p + 64 * load, load);
            // The rows' lines too: the groups ask for only half of the block.
#pragma GCC unroll 4
            for (size_t load = g * kLoadsPerGroup; load < (g + 1) * kLoadsPerGroup; load++)
                prefetch_ahead(p + 64 * load, kZmmPrefetchDistance);
        }
        rows = rows_register(planes, rows);
    }
    for (size_t i = 0; i < kGroup; i++)
        v[i] = groups[i];
    *at = p;
    *left = n;
    return rows;
}

uint32_t Zmm::fold_mixed_blocks(__m512i* v, const unsigned char** at, size_t* left)
{
    return ::fold_mixed_blocks(v, at, left);
}
#endif

}  // namespace

namespace {

// The first `piece` bytes from a copy (see before_in_page), then the rest.
// The copy's buffer is aligned to its size, so it lies within one page.
template <typename W, unsigned int (*Entry)(const void*, int, unsigned int)>
__attribute__((noinline)) unsigned int avx512_from_copy(const unsigned char* p, size_t n, uint32_t crc, size_t piece)
{
    alignas(2 * kGroup * sizeof(typename W::V)) unsigned char copy[2 * kGroup * sizeof(typename W::V)];
    std::memcpy(copy + sizeof copy - piece, p, piece);
    crc = Entry(copy + sizeof copy - piece, static_cast<int>(piece), crc);
    return Entry(p + piece, static_cast<int>(n - piece), crc);
}

// n of 16 or more bytes at p. Inputs of up to one vector fold their lanes
// straight into one block; longer ones fold whole groups from the masked
// first one.
// Entry is the entry point that the loop serves, which a message through a
// copy goes back to: the 512-bit loop with mixed blocks in its middle where
// it is avx512_gfni. (One template over Zmm for both, not two widths: GCC
// folds identical instantiations into thunks without their target, which
// changes how a vector is returned on Windows x64.)
template <typename W, unsigned int (*Entry)(const void*, int, unsigned int) = W::checksum>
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
            return avx512_from_copy<W, Entry>(p, n, crc, n);
        StartRegister s = start_register(crc, at);
        V v[2];
        for (size_t i = 0; i < 2; i++)
            v[i] = add_start_register<W>(load_group<W>(group_start(p, at), at, width * i), width * i, s);
        return barrett_96(fold_group<W>(v, 2));
    }

    size_t head = (n - 1) % group_bytes + 1;
    size_t at = group_bytes - head;
    if (!before_in_page(p, at))
        return avx512_from_copy<W, Entry>(p, n, crc, head < 16 ? head + group_bytes : head);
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
    if constexpr (Entry != W::checksum) {
        // After the next group (which takes the spill), mixed blocks; their
        // rows' register goes to the group after them.
        if (n >= group_bytes + kMixedBlockBytes + group_bytes) {
            fold_next_group<W>(v, p, k, spill);
            p += group_bytes;
            n -= group_bytes;
            spill = W::from_128(_mm_cvtsi32_si128(static_cast<int>(W::fold_mixed_blocks(v, &p, &n))));
        }
    }
    for (; n > 0; p += group_bytes, n -= group_bytes) {
        fold_next_group<W>(v, p, k, spill);
        spill = V{};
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

#if defined(__x86_64__)
// Inputs too short for a mixed block take the plain loop, whose frame is
// lighter: the mixed one keeps its groups in memory for the call to
// fold_mixed_blocks. So do inputs larger than the caches, which stream from
// memory, where the two read streams of the mixed blocks fall behind the
// plain loop's one (bench/README.md has the figures).
constexpr int kMixedBlocksFrom = static_cast<int>(kMixedBlockBytes + 2 * kMixedGroupBytes);
constexpr int kMixedBlocksUpTo = 4 << 20;

TARGET_AVX512_GFNI unsigned int soft_crc32_avx512_gfni(const void* data, int len, unsigned int crc)
{
    if (len <= kMixedBlocksFrom || len > kMixedBlocksUpTo)
        return soft_crc32_avx512(data, len, crc);
    return avx512_crc<Zmm, soft_crc32_avx512_gfni>(static_cast<const unsigned char*>(data), static_cast<size_t>(len), crc);
}
#endif
#endif
