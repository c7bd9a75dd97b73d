// CRC-32 on x86 by folding with carry-less multiplication. Each function
// carries its own target attribute, so the file builds without -m flags and
// the binary runs on any x86 processor; soft_crc32 calls these only where the
// matching check says the processor has the instructions. The multipliers
// and how folding works: crc32_fold_constants.h.
#if defined(__x86_64__) || defined(__i386__)
#include "crc/x86/crc32_fold_constants.h"
#include "crc/soft_crc32.h"

#include <cpuid.h>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <immintrin.h>

namespace {

using namespace crc32_fold;

#define TARGET_PCLMUL __attribute__((target("pclmul,sse4.1")))
#define TARGET_VPCLMUL __attribute__((target("vpclmulqdq,avx2,pclmul,sse4.1")))
#define TARGET_AVX512 __attribute__((target("vpclmulqdq,avx512f,avx512bw,avx512vl,avx512vbmi,pclmul,sse4.1")))

// On buffers larger than the caches the hardware prefetcher alone leaves the
// folds waiting for memory; asking for the line 4 KiB ahead brought a 1 GiB
// checksum from 9 to 12.5 GB/s, the rate of a plain read. A prefetch never
// faults, so running past the end of the buffer is harmless.
TARGET_PCLMUL inline void prefetch_ahead(const unsigned char* p, size_t distance = 4096)
{
    _mm_prefetch(reinterpret_cast<const char*>(p + distance), _MM_HINT_T0);
}

// The 512-bit loop reads twice as fast and asks further ahead: on 256 MiB,
// 6 KiB gave 36-38 GB/s against 34-35 for 4 KiB (one process, interleaved).
constexpr size_t kZmmPrefetchDistance = 6144;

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

struct Cpuid {
    unsigned a, b, c, d;
};

// What this processor offers the paths here, from one reading of CPUID and
// of the state components that the operating system saves on a context
// switch (XCR0).
struct CpuFeatures {
    bool pclmul;   // PCLMULQDQ and SSE4.1
    bool sse42;    // SSE4.2, whose CRC32 instruction is CRC-32C
    bool vpclmul;  // VPCLMULQDQ and AVX2, with the AVX state saved
    bool avx512;   // see soft_crc32_avx512_supported
    bool intel;
    unsigned family, model;  // extended fields added in
};

CpuFeatures cpu_features()
{
    CpuFeatures f{};
    const unsigned max_leaf = __get_cpuid_max(0, nullptr);
    if (max_leaf == 0)
        return f;
    Cpuid vendor{}, leaf1{}, leaf7{};
    __cpuid_count(0, 0, vendor.a, vendor.b, vendor.c, vendor.d);
    __cpuid_count(1, 0, leaf1.a, leaf1.b, leaf1.c, leaf1.d);
    if (max_leaf >= 7)
        __cpuid_count(7, 0, leaf7.a, leaf7.b, leaf7.c, leaf7.d);
    // XCR0 is readable only where CPUID says it is enabled (OSXSAVE).
    uint64_t saved_state = 0;
    if (leaf1.c & (1u << 27)) {
        unsigned low, high;
        __asm__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
        saved_state = uint64_t{high} << 32 | low;
    }

    // Both AVX-512 paths run EVEX instructions, which need the opmask and all
    // ZMM state saved (XCR0 bits 1, 2, 5, 6, 7), even on 256-bit registers.
    const uint64_t kSseAvx = 0x6, kSseAvxOpmaskZmm = 0xE6;
    f.pclmul = (leaf1.c & (1u << 1)) && (leaf1.c & (1u << 19));
    f.sse42 = (leaf1.c & (1u << 20)) != 0;
    bool avx2_vpclmulqdq = (leaf7.b & (1u << 5)) && (leaf7.c & (1u << 10));
    f.vpclmul = f.pclmul && avx2_vpclmulqdq && (saved_state & kSseAvx) == kSseAvx;
    bool avx512 = (leaf7.b & (1u << 16)) && (leaf7.b & (1u << 30)) && (leaf7.b & (1u << 31));  // F, BW, VL
    // VBMI and VPCLMULQDQ came together, on every processor with both.
    bool vbmi_vpclmulqdq = (leaf7.c & (1u << 1)) && (leaf7.c & (1u << 10));
    f.avx512 = f.pclmul && avx512 && vbmi_vpclmulqdq && (saved_state & kSseAvxOpmaskZmm) == kSseAvxOpmaskZmm;

    f.intel = vendor.b == 0x756E6547 && vendor.d == 0x49656E69 && vendor.c == 0x6C65746E;  // GenuineIntel
    // The extended fields count where the base family is 6 or 15.
    unsigned base_family = (leaf1.a >> 8) & 0xF;
    f.family = base_family;
    f.model = (leaf1.a >> 4) & 0xF;
    if (base_family == 0xF)
        f.family += (leaf1.a >> 20) & 0xFF;
    if (base_family == 0x6 || base_family == 0xF)
        f.model |= ((leaf1.a >> 16) & 0xF) << 4;
    return f;
}

}  // namespace

bool soft_crc32_pclmul_supported() { return cpu_features().pclmul; }

bool soft_crc32_vpclmul_supported() { return cpu_features().vpclmul; }

namespace {

// The starting register in a register's first 32 bits, zeros elsewhere.
TARGET_PCLMUL inline __m128i start_register_128(uint32_t crc) { return _mm_cvtsi32_si128(static_cast<int>(crc)); }

TARGET_VPCLMUL inline __m256i start_register_256(uint32_t crc)
{
    return _mm256_set_epi32(0, 0, 0, 0, 0, 0, 0, static_cast<int>(crc));
}

#define FOLD_BITS 128
#define FOLD_TARGET TARGET_PCLMUL
#include "crc/x86/crc32_fold_four.inc"

#define FOLD_BITS 256
#define FOLD_TARGET TARGET_VPCLMUL
#include "crc/x86/crc32_fold_four.inc"

}  // namespace

TARGET_PCLMUL unsigned int soft_crc32_pclmul(const void* data, int len, unsigned int crc)
{
    const unsigned char* p = static_cast<const unsigned char*>(data);
    if (len < 16)
        return soft_crc32_by_table(p, len, crc);
    size_t n = static_cast<size_t>(len);
    __m128i x;
    if (n >= 64) {
        x = fold_four_128<load_128>(load_128(p) ^ start_register_128(crc), &p, &n, kFold512, kFold128);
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
    __m256i y = fold_four_256<load_256>(load_256(p) ^ start_register_256(crc), &p, &n, kFold1024, kFold256);
    __m128i x = fold_128(_mm256_castsi256_si128(y), multipliers_128(kFold128), _mm256_extracti128_si256(y, 1));
    return fold_blocks_and_finish(x, p, n);
}

// AVX-512 F, BW, VL and VBMI with VPCLMULQDQ (and PCLMULQDQ and SSE4.1),
// with the operating system saving the opmask and all ZMM state.
bool soft_crc32_avx512_supported() { return cpu_features().avx512; }

bool soft_crc32_avx512_ymm_supported() { return soft_crc32_avx512_supported(); }

bool soft_crc32_lowers_clock_for_zmm(bool intel, unsigned family, unsigned model)
{
    if (!intel || family != 6)
        return false;
    switch (model) {
    case 0x55:  // Skylake-SP, Cascade Lake, Cooper Lake
    case 0x66:  // Cannon Lake
    case 0x6A:  // Ice Lake-SP
    case 0x6C:  // Ice Lake-D
    case 0x7D:  // Ice Lake client
    case 0x7E:
    case 0x9D:  // Ice Lake NNPI
    case 0x8C:  // Tiger Lake
    case 0x8D:
    case 0xA7:  // Rocket Lake, Ice Lake's core
        return true;
    default:
        return false;
    }
}

bool soft_crc32_zmm_lowers_clock()
{
    CpuFeatures f = cpu_features();
    return soft_crc32_lowers_clock_for_zmm(f.intel, f.family, f.model);
}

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
// ---------------------------------------------------------------------------
// The CRCs that tell how a failed image was sealed: CRC-32/MPEG-2 folded with
// PCLMULQDQ, and CRC-32C with the SSE4.2 CRC32 instruction. Apart from the
// code above, which they leave alone.
namespace {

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
enum class Feed { Bytes, Words };

template <Feed feed>
TARGET_PCLMUL inline __m128i load_message_128(const unsigned char* p)
{
    __m128i v = load_128(p);
    if (feed == Feed::Words)
        return _mm_shuffle_epi32(v, 0x1B);
    return _mm_shuffle_epi8(v, _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
}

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
    return feed == Feed::Words ? crc32_mpeg2_words_by_table(p, static_cast<int>(n), crc)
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
        return feed == Feed::Words ? crc32_mpeg2_words_by_table(p, static_cast<int>(n), crc)
                                   : crc32_mpeg2_by_table(p, static_cast<int>(n), crc);
    __m128i x = start_block_128(load_message_128<feed>(p), crc);
    if (n >= 64) {
        x = fold_four_128<load_message_128<feed>>(x, &p, &n, kMpeg2Fold512, kMpeg2Fold128);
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
    if (feed == Feed::Words)
        return _mm256_shuffle_epi32(v, 0x1B);
    return _mm256_shuffle_epi8(v, _mm256_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0, 1, 2, 3,
                                                  4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
}

template <Feed feed>
TARGET_VPCLMUL uint32_t mpeg2_vpclmul(const unsigned char* p, size_t n, uint32_t crc)
{
    if (n < 128)
        return mpeg2_pclmul<feed>(p, n, crc);
    const __m256i first =
        _mm256_xor_si256(load_message_256<feed>(p), _mm256_set_epi32(0, 0, 0, 0, static_cast<int>(crc), 0, 0, 0));
    __m256i z = fold_four_256<load_message_256<feed>>(first, &p, &n, kMpeg2Fold1024, kMpeg2Fold256);
    // The lower lane holds the earlier block.
    __m128i x = fold_128(_mm256_castsi256_si128(z), multipliers_128(kMpeg2Fold128), _mm256_extracti128_si256(z, 1));
    return finish_not_reflected<feed>(x, p, n);
}

#define TARGET_SSE42 __attribute__((target("sse4.2,pclmul")))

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
    const int fed = feed == Feed::Words ? len & ~3 : len;
    return fold(static_cast<const unsigned char*>(data), static_cast<size_t>(fed), crc);
}

}  // namespace

unsigned int crc32_mpeg2_pclmul(const void* d, int n, unsigned int c) { return mpeg2_entry<Feed::Bytes, mpeg2_pclmul<Feed::Bytes>>(d, n, c); }
unsigned int crc32_mpeg2_words_pclmul(const void* d, int n, unsigned int c) { return mpeg2_entry<Feed::Words, mpeg2_pclmul<Feed::Words>>(d, n, c); }
unsigned int crc32_mpeg2_vpclmul(const void* d, int n, unsigned int c) { return mpeg2_entry<Feed::Bytes, mpeg2_vpclmul<Feed::Bytes>>(d, n, c); }
unsigned int crc32_mpeg2_words_vpclmul(const void* d, int n, unsigned int c) { return mpeg2_entry<Feed::Words, mpeg2_vpclmul<Feed::Words>>(d, n, c); }

bool crc32c_sse42_supported()
{
    const CpuFeatures f = cpu_features();
    return f.sse42 && f.pclmul;
}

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
