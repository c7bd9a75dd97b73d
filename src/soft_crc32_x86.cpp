// CRC-32 on x86 by folding with carry-less multiplication. Each function
// carries its own target attribute, so the file builds without -m flags and
// the binary runs on any x86 processor; soft_crc32 calls these only where the
// matching check says the processor has the instructions.
#if defined(__x86_64__) || defined(__i386__)
#include "crc32_poly.h"
#include "soft_crc32.h"

#include <cpuid.h>
#include <cstddef>
#include <cstdint>
#include <cstring>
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

// The AVX-512 paths keep kGroup accumulators of one vector each. Four hide
// the multiplier's latency on 512-bit registers and, with the multipliers
// and the loads, fit in the eight vector registers of 32-bit mode.
constexpr size_t kGroup = 4;
constexpr size_t kZmmGroupBytes = kGroup * 64;
constexpr size_t kYmmGroupBytes = kGroup * 32;
constexpr Multipliers kFoldZmmGroup = fold_by(8 * kZmmGroupBytes);
constexpr Multipliers kFoldYmmGroup = fold_by(8 * kYmmGroupBytes);

// The AVX-512 paths end in one step from all lanes to a 96-bit value:
// lane i of the last kLanes lanes of a message is multiplied by the pair that
// moves it 64 bits past the end of the message, (kLanes - 1 - i) * 128 + 64
// bits. The products, of 64 by 32 bits, add up to V = M * x^32 mod P
// (bit k of the register is the coefficient of x^(95-k)), so no fold to 128
// and then 64 bits is left: V mod P is a Barrett step with
// floor(x^96 / P). A group of fewer lanes uses the end of the table. Qwords
// in register order: low, high.
constexpr size_t kLanes = 4 * kGroup;
struct LaneMultipliers {
    uint64_t k[2 * kLanes];
};

constexpr LaneMultipliers lane_multipliers()
{
    LaneMultipliers m{};
    for (size_t i = 0; i < kLanes; i++) {
        Multipliers f = fold_by(static_cast<unsigned>(128 * (kLanes - 1 - i) + 64));
        m.k[2 * i] = f.low;
        m.k[2 * i + 1] = f.high;
    }
    return m;
}

alignas(64) constexpr LaneMultipliers kLaneFolds = lane_multipliers();

// floor(x^n / P) by long division, bit-reflected: bit b is the coefficient
// of x^(n-32-b). The coefficient of x^0, which would be bit n - 32, is left
// out: in q = floor(T * mu / x^64) it only multiplies T, whose degree is
// below 64, so it never reaches the quotient.
constexpr uint64_t barrett_multiplier(unsigned n)
{
    uint64_t mu = 0;
    // The remainder's coefficients from x^(degree+32) down to x^degree.
    uint64_t window = uint64_t{1} << 32;
    for (int degree = static_cast<int>(n) - 32; degree >= 0; degree--) {
        if (window >> 32) {
            if (degree > 0)
                mu |= uint64_t{1} << (static_cast<int>(n) - 32 - degree);
            window ^= kPoly;
        }
        window <<= 1;
    }
    return mu;
}

constexpr uint64_t kBarrettMu96 = barrett_multiplier(96);
// The same division gives the published 64-bit multiplier (whose x^0
// coefficient is 1), and the last lane's pair is the published 128-to-64
// reduction.
static_assert((barrett_multiplier(64) | uint64_t{1} << 32) == kBarrettMu, "Barrett by long division");
static_assert(kLaneFolds.k[2 * (kLanes - 1)] == kReduce96 && kLaneFolds.k[2 * (kLanes - 1) + 1] == 0x1DB710640,
              "lane table: the last lane");

// a * b mod P on the bit-reflected 33-bit form of fold_constant, computed
// apart from xpow_mod, so that the derived multipliers can be checked
// against the published ones: x^(a+b) = x^a * x^b mod P.
constexpr uint64_t times_mod_p(uint64_t a, uint64_t b)
{
    uint64_t na = reflect(a >> 1, 32), nb = reflect(b >> 1, 32), product = 0;
    for (int i = 31; i >= 0; i--) {
        product <<= 1;
        if (product >> 32)
            product ^= kPoly;
        if ((nb >> i) & 1)
            product ^= na;
    }
    return reflect(product, 32) << 1;
}

// Lane i of the table moves by 128 * (kLanes - 1 - i) + 64 bits: by 128 + 64
// and 512 + 64 its high multiplier is the published low one of 128 and 512.
static_assert(kLaneFolds.k[2 * (kLanes - 2) + 1] == kFold128.low, "lane table: fold by 192");
static_assert(kLaneFolds.k[2 * (kLanes - 5) + 1] == kFold512.low, "lane table: fold by 576");
static_assert(kLaneFolds.k[2 * (kLanes - 5)] == times_mod_p(kFold512.low, fold_constant(64)),
              "lane table: fold by 576, low");
// Folding by a whole group is folding by 512 bits kGroup (or kGroup / 2)
// times over: from the published fold-by-512 multipliers.
constexpr uint64_t kXpow512 = fold_constant(512);
static_assert(kFold512.low == times_mod_p(kFold128.low, fold_constant(384)), "fold by 512, low");
static_assert(kFoldZmmGroup.low == times_mod_p(times_mod_p(times_mod_p(kFold512.low, kXpow512), kXpow512),
                                                kXpow512) &&
                  kFoldZmmGroup.high ==
                      times_mod_p(times_mod_p(times_mod_p(kFold512.high, kXpow512), kXpow512), kXpow512),
              "fold by 2048");
static_assert(kFoldYmmGroup.low == times_mod_p(kFold512.low, kXpow512) &&
                  kFoldYmmGroup.high == times_mod_p(kFold512.high, kXpow512),
              "fold by 1024");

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

TARGET_AVX512 inline __m512i load_512(const unsigned char* p)
{
    return _mm512_loadu_si512(p);
}

TARGET_AVX512 inline __m512i multipliers_512(Multipliers m)
{
    const long long low = static_cast<long long>(m.low), high = static_cast<long long>(m.high);
    return _mm512_set_epi64(high, low, high, low, high, low, high, low);
}

// a ^ b ^ c in one instruction.
TARGET_AVX512 inline __m512i xor3_512(__m512i a, __m512i b, __m512i c)
{
    return _mm512_ternarylogic_epi64(a, b, c, 0x96);
}

TARGET_AVX512 inline __m512i fold_512(__m512i acc, __m512i k, __m512i next)
{
    return xor3_512(_mm512_clmulepi64_epi128(acc, k, 0x00), _mm512_clmulepi64_epi128(acc, k, 0x11), next);
}

// The bytes of the vector at byte `first` of a group from byte `at` on,
// zeros before.
TARGET_AVX512 inline __m512i load_group_512(const unsigned char* group, size_t at, size_t first)
{
    unsigned skip = bytes_before(at, first, 64);
#if defined(__x86_64__)
    __mmask64 bytes = _cvtu64_mask64(skip == 64 ? 0 : ~uint64_t{0} << skip);
#else
    // From a comparison: a 64-bit scalar would be a pair of registers.
    __mmask64 bytes = _mm512_cmpge_epu8_mask(_mm512_load_si512(kByteIndex), _mm512_set1_epi8(static_cast<char>(skip)));
#endif
    return _mm512_maskz_loadu_epi8(bytes, group + first);
}

// The same for a message of one vector that starts under `at` bytes into
// its page: read from p on, within the page, and moved up by `at` bytes.
TARGET_AVX512 inline __m512i load_moved_512(const unsigned char* p, size_t at)
{
    __m512i index = _mm512_load_si512(kByteIndex);
    __m512i shift = _mm512_set1_epi8(static_cast<char>(at));
    __m512i v = _mm512_maskz_loadu_epi8(_mm512_cmplt_epu8_mask(index, _mm512_sub_epi8(_mm512_set1_epi8(64), shift)), p);
    return _mm512_maskz_permutexvar_epi8(_mm512_cmpge_epu8_mask(index, shift), _mm512_sub_epi8(index, shift), v);
}

// The starting register added to the vector at byte `first` of a group.
TARGET_AVX512 inline __m512i add_start_register_512(__m512i z, size_t first, StartRegister s)
{
    z = _mm512_mask_xor_epi32(z, static_cast<__mmask16>(dword_bit(s.dword, first / 4, 16)), z,
                              _mm512_set1_epi32(static_cast<int>(s.low)));
    return _mm512_mask_xor_epi32(z, static_cast<__mmask16>(dword_bit(s.dword + 1, first / 4, 16)), z,
                                 _mm512_set1_epi32(static_cast<int>(s.high)));
}

// V of the group's vectors (see kLaneFolds): all lanes multiplied at once,
// not one after another.
TARGET_AVX512 inline __m128i fold_group_512(const __m512i* z, size_t count)
{
    const long long* k = reinterpret_cast<const long long*>(kLaneFolds.k + 2 * (kLanes - 4 * count));
    __m512i last = z[count - 1];
    __m512i kl = _mm512_load_si512(k + 8 * (count - 1));
    __m512i sum = _mm512_xor_si512(_mm512_clmulepi64_epi128(last, kl, 0x00), _mm512_clmulepi64_epi128(last, kl, 0x11));
#pragma GCC unroll 8
    for (size_t i = 0; i + 1 < count; i++) {
        __m512i ki = _mm512_load_si512(k + 8 * i);
        sum = xor3_512(sum, _mm512_clmulepi64_epi128(z[i], ki, 0x00), _mm512_clmulepi64_epi128(z[i], ki, 0x11));
    }
    // The zero-masked extracts: GCC's plain ones warn of an undefined input.
    __m256i half = _mm256_xor_si256(_mm512_maskz_extracti64x4_epi64(0xF, sum, 0),
                                    _mm512_maskz_extracti64x4_epi64(0xF, sum, 1));
    return _mm_xor_si128(_mm256_castsi256_si128(half), _mm256_extracti128_si256(half, 1));
}

TARGET_AVX512 inline __m256i load_256_avx512(const unsigned char* p)
{
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

TARGET_AVX512 inline __m256i fold_256_avx512(__m256i acc, __m256i k, __m256i next)
{
    return _mm256_ternarylogic_epi64(_mm256_clmulepi64_epi128(acc, k, 0x00), _mm256_clmulepi64_epi128(acc, k, 0x11),
                                     next, 0x96);
}

TARGET_AVX512 inline __m256i load_group_256(const unsigned char* group, size_t at, size_t first)
{
    unsigned skip = bytes_before(at, first, 32);
    return _mm256_maskz_loadu_epi8(_cvtu32_mask32(skip == 32 ? 0 : ~0u << skip), group + first);
}

TARGET_AVX512 inline __m256i load_moved_256(const unsigned char* p, size_t at)
{
    unsigned shift = static_cast<unsigned>(at);
    __m256i v = _mm256_maskz_loadu_epi8(_cvtu32_mask32(~0u >> shift), p);
    __m256i index = _mm256_sub_epi8(_mm256_load_si256(reinterpret_cast<const __m256i*>(kByteIndex)),
                                    _mm256_set1_epi8(static_cast<char>(shift)));
    return _mm256_maskz_permutexvar_epi8(_cvtu32_mask32(~0u << shift), index, v);
}

TARGET_AVX512 inline __m256i add_start_register_256(__m256i y, size_t first, StartRegister s)
{
    y = _mm256_mask_xor_epi32(y, static_cast<__mmask8>(dword_bit(s.dword, first / 4, 8)), y,
                              _mm256_set1_epi32(static_cast<int>(s.low)));
    return _mm256_mask_xor_epi32(y, static_cast<__mmask8>(dword_bit(s.dword + 1, first / 4, 8)), y,
                                 _mm256_set1_epi32(static_cast<int>(s.high)));
}

TARGET_AVX512 inline __m128i fold_group_256(const __m256i* y, size_t count)
{
    const long long* k = reinterpret_cast<const long long*>(kLaneFolds.k + 2 * (kLanes - 2 * count));
    __m256i last = y[count - 1];
    __m256i kl = _mm256_load_si256(reinterpret_cast<const __m256i*>(k + 4 * (count - 1)));
    __m256i sum = _mm256_xor_si256(_mm256_clmulepi64_epi128(last, kl, 0x00), _mm256_clmulepi64_epi128(last, kl, 0x11));
#pragma GCC unroll 8
    for (size_t i = 0; i + 1 < count; i++) {
        __m256i ki = _mm256_load_si256(reinterpret_cast<const __m256i*>(k + 4 * i));
        sum = _mm256_ternarylogic_epi64(sum, _mm256_clmulepi64_epi128(y[i], ki, 0x00),
                                        _mm256_clmulepi64_epi128(y[i], ki, 0x11), 0x96);
    }
    return _mm_xor_si128(_mm256_castsi256_si128(sum), _mm256_extracti128_si256(sum, 1));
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

namespace {

struct Cpuid {
    unsigned a, b, c, d;
};

Cpuid cpuid(unsigned leaf)
{
    Cpuid r{};
    if (__get_cpuid_max(0, nullptr) >= leaf)
        __cpuid_count(leaf, 0, r.a, r.b, r.c, r.d);
    return r;
}

// The state components that the operating system saves on a context switch
// (XCR0); readable only where CPUID says it is enabled (OSXSAVE).
uint64_t saved_state()
{
    if (!(cpuid(1).c & (1u << 27)))
        return 0;
    unsigned low, high;
    __asm__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    return uint64_t{high} << 32 | low;
}

}  // namespace

// Both AVX-512 paths run EVEX instructions, which need the opmask and all
// ZMM state saved (XCR0 bits 1, 2, 5, 6, 7), even on 256-bit registers.
bool soft_crc32_avx512_supported()
{
    const uint64_t kSseAvxOpmaskZmm = 0xE6;
    Cpuid leaf1 = cpuid(1), leaf7 = cpuid(7);
    bool pclmul_sse41 = (leaf1.c & (1u << 1)) && (leaf1.c & (1u << 19));
    bool avx512 = (leaf7.b & (1u << 16)) && (leaf7.b & (1u << 30)) && (leaf7.b & (1u << 31));  // F, BW, VL
    // VBMI and VPCLMULQDQ came together, on every processor with both.
    bool vbmi_vpclmulqdq = (leaf7.c & (1u << 1)) && (leaf7.c & (1u << 10));
    return pclmul_sse41 && avx512 && vbmi_vpclmulqdq && (saved_state() & kSseAvxOpmaskZmm) == kSseAvxOpmaskZmm;
}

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
    Cpuid vendor = cpuid(0), leaf1 = cpuid(1);
    bool intel = vendor.b == 0x756E6547 && vendor.d == 0x49656E69 && vendor.c == 0x6C65746E;  // GenuineIntel
    // The extended fields count where the base family is 6 or 15.
    unsigned base_family = (leaf1.a >> 8) & 0xF, family = base_family, model = (leaf1.a >> 4) & 0xF;
    if (base_family == 0xF)
        family += (leaf1.a >> 20) & 0xFF;
    if (base_family == 0x6 || base_family == 0xF)
        model |= ((leaf1.a >> 16) & 0xF) << 4;
    return soft_crc32_lowers_clock_for_zmm(intel, family, model);
}

namespace {

// The first `piece` bytes from a copy (see before_in_page), then the rest.
// The copy's buffer is aligned to its size, so it lies within one page.
__attribute__((noinline)) unsigned int avx512_from_copy(const unsigned char* p, size_t n, uint32_t crc,
                                                        size_t piece)
{
    alignas(2 * kZmmGroupBytes) unsigned char copy[2 * kZmmGroupBytes];
    std::memcpy(copy + sizeof copy - piece, p, piece);
    crc = soft_crc32_avx512(copy + sizeof copy - piece, static_cast<int>(piece), crc);
    return soft_crc32_avx512(p + piece, static_cast<int>(n - piece), crc);
}

__attribute__((noinline)) unsigned int avx512_ymm_from_copy(const unsigned char* p, size_t n, uint32_t crc,
                                                            size_t piece)
{
    alignas(2 * kYmmGroupBytes) unsigned char copy[2 * kYmmGroupBytes];
    std::memcpy(copy + sizeof copy - piece, p, piece);
    crc = soft_crc32_avx512_ymm(copy + sizeof copy - piece, static_cast<int>(piece), crc);
    return soft_crc32_avx512_ymm(p + piece, static_cast<int>(n - piece), crc);
}

}  // namespace

// Inputs of up to one vector fold their lanes straight into one block;
// longer ones fold whole groups from the masked first one.
TARGET_AVX512 unsigned int soft_crc32_avx512(const void* data, int len, unsigned int crc)
{
    const unsigned char* p = static_cast<const unsigned char*>(data);
    if (len < 16)
        return soft_crc32_by_table(p, len, crc);
    size_t n = static_cast<size_t>(len);
    if (n <= 64) {
        size_t at = 64 - n;
        __m512i z = before_in_page(p, at) ? load_group_512(group_start(p, at), at, 0) : load_moved_512(p, at);
        z = add_start_register_512(z, 0, start_register(crc, at));
        return barrett_96(fold_group_512(&z, 1));
    }
    if (n <= 128) {
        // Two vectors: half the multiplies of a group.
        size_t at = 128 - n;
        if (!before_in_page(p, at))
            return avx512_from_copy(p, n, crc, n);
        StartRegister s = start_register(crc, at);
        __m512i z[2];
        for (size_t i = 0; i < 2; i++)
            z[i] = add_start_register_512(load_group_512(group_start(p, at), at, 64 * i), 64 * i, s);
        return barrett_96(fold_group_512(z, 2));
    }

    size_t head = (n - 1) % kZmmGroupBytes + 1;
    size_t at = kZmmGroupBytes - head;
    if (!before_in_page(p, at))
        return avx512_from_copy(p, n, crc, head < 16 ? head + kZmmGroupBytes : head);
    StartRegister s = start_register(crc, at);
    __m512i z[kGroup];
    if (at == 0) {
        // Whole groups only, as with blocks of a file: plain loads.
#pragma GCC unroll 8
        for (size_t i = 0; i < kGroup; i++)
            z[i] = load_512(p + 64 * i);
        z[0] = _mm512_xor_si512(z[0], _mm512_castsi128_si512(_mm_cvtsi32_si128(static_cast<int>(crc))));
    } else {
#pragma GCC unroll 8
        for (size_t i = 0; i < kGroup; i++)
            z[i] = add_start_register_512(load_group_512(group_start(p, at), at, 64 * i), 64 * i, s);
    }
    p += head;
    n -= head;

    // A first piece of under four bytes leaves part of the register to the
    // first dword of the next group.
    __m512i spill = _mm512_maskz_set1_epi32(s.dword + 1 == kZmmGroupBytes / 4, static_cast<int>(s.high));
    const __m512i k = multipliers_512(kFoldZmmGroup);
    for (; n > 0; p += kZmmGroupBytes, n -= kZmmGroupBytes) {
        z[0] = fold_512(z[0], k, _mm512_xor_si512(load_512(p), spill));
        spill = _mm512_setzero_si512();
#pragma GCC unroll 8
        for (size_t i = 1; i < kGroup; i++)
            z[i] = fold_512(z[i], k, load_512(p + 64 * i));
#pragma GCC unroll 8
        for (size_t i = 0; i < kGroup; i++)
            prefetch_ahead(p + 64 * i, kZmmPrefetchDistance);
    }
    return barrett_96(fold_group_512(z, kGroup));
}

TARGET_AVX512 unsigned int soft_crc32_avx512_ymm(const void* data, int len, unsigned int crc)
{
    const unsigned char* p = static_cast<const unsigned char*>(data);
    if (len < 16)
        return soft_crc32_by_table(p, len, crc);
    size_t n = static_cast<size_t>(len);
    if (n <= 32) {
        size_t at = 32 - n;
        __m256i y = before_in_page(p, at) ? load_group_256(group_start(p, at), at, 0) : load_moved_256(p, at);
        y = add_start_register_256(y, 0, start_register(crc, at));
        return barrett_96(fold_group_256(&y, 1));
    }
    if (n <= 64) {
        size_t at = 64 - n;
        if (!before_in_page(p, at))
            return avx512_ymm_from_copy(p, n, crc, n);
        StartRegister s = start_register(crc, at);
        __m256i y[2];
        for (size_t i = 0; i < 2; i++)
            y[i] = add_start_register_256(load_group_256(group_start(p, at), at, 32 * i), 32 * i, s);
        return barrett_96(fold_group_256(y, 2));
    }

    size_t head = (n - 1) % kYmmGroupBytes + 1;
    size_t at = kYmmGroupBytes - head;
    if (!before_in_page(p, at))
        return avx512_ymm_from_copy(p, n, crc, head < 16 ? head + kYmmGroupBytes : head);
    StartRegister s = start_register(crc, at);
    __m256i y[kGroup];
    if (at == 0) {
#pragma GCC unroll 8
        for (size_t i = 0; i < kGroup; i++)
            y[i] = load_256_avx512(p + 32 * i);
        y[0] = _mm256_xor_si256(y[0], _mm256_castsi128_si256(_mm_cvtsi32_si128(static_cast<int>(crc))));
    } else {
#pragma GCC unroll 8
        for (size_t i = 0; i < kGroup; i++)
            y[i] = add_start_register_256(load_group_256(group_start(p, at), at, 32 * i), 32 * i, s);
    }
    p += head;
    n -= head;

    __m256i spill = _mm256_maskz_set1_epi32(s.dword + 1 == kYmmGroupBytes / 4, static_cast<int>(s.high));
    const __m256i k = multipliers_256(kFoldYmmGroup);
    for (; n > 0; p += kYmmGroupBytes, n -= kYmmGroupBytes) {
        y[0] = fold_256_avx512(y[0], k, _mm256_xor_si256(load_256_avx512(p), spill));
        spill = _mm256_setzero_si256();
#pragma GCC unroll 8
        for (size_t i = 1; i < kGroup; i++)
            y[i] = fold_256_avx512(y[i], k, load_256_avx512(p + 32 * i));
#pragma GCC unroll 8
        for (size_t i = 0; i < kGroup; i += 2)
            prefetch_ahead(p + 32 * i);
    }
    return barrett_96(fold_group_256(y, kGroup));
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
    p += 16;
    n -= 16;
    if (n >= 48) {
        // Four accumulators over adjacent blocks hide the multiplier's latency.
        __m128i a[4] = {x, load_message_128<feed>(p), load_message_128<feed>(p + 16), load_message_128<feed>(p + 32)};
        p += 48;
        n -= 48;
        const __m128i k512 = multipliers_128(kMpeg2Fold512);
        for (; n >= 64; p += 64, n -= 64) {
#pragma GCC unroll 4
            for (int i = 0; i < 4; i++)
                a[i] = fold_128(a[i], k512, load_message_128<feed>(p + 16 * i));
            prefetch_ahead(p);
        }
        const __m128i k128 = multipliers_128(kMpeg2Fold128);
        x = fold_128(fold_128(fold_128(a[0], k128, a[1]), k128, a[2]), k128, a[3]);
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
    __m256i y[4];
#pragma GCC unroll 4
    for (int i = 0; i < 4; i++)
        y[i] = load_message_256<feed>(p + 32 * i);
    y[0] = _mm256_xor_si256(y[0], _mm256_set_epi32(0, 0, 0, 0, static_cast<int>(crc), 0, 0, 0));
    p += 128;
    n -= 128;
    const __m256i k1024 = multipliers_256(kMpeg2Fold1024);
    for (; n >= 128; p += 128, n -= 128) {
#pragma GCC unroll 4
        for (int i = 0; i < 4; i++)
            y[i] = fold_256(y[i], k1024, load_message_256<feed>(p + 32 * i));
        prefetch_ahead(p);
        prefetch_ahead(p + 64);
    }
    const __m256i k256 = multipliers_256(kMpeg2Fold256);
    __m256i z = fold_256(fold_256(fold_256(y[0], k256, y[1]), k256, y[2]), k256, y[3]);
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

TARGET_PCLMUL unsigned int crc32_mpeg2_pclmul(const void* data, int len, unsigned int crc)
{
    if (len <= 0)
        return crc;
    return mpeg2_pclmul<Feed::Bytes>(static_cast<const unsigned char*>(data), static_cast<size_t>(len), crc);
}

TARGET_PCLMUL unsigned int crc32_mpeg2_words_pclmul(const void* data, int len, unsigned int crc)
{
    if (len <= 0)
        return crc;
    return mpeg2_pclmul<Feed::Words>(static_cast<const unsigned char*>(data), static_cast<size_t>(len & ~3), crc);
}

TARGET_VPCLMUL unsigned int crc32_mpeg2_vpclmul(const void* data, int len, unsigned int crc)
{
    if (len <= 0)
        return crc;
    return mpeg2_vpclmul<Feed::Bytes>(static_cast<const unsigned char*>(data), static_cast<size_t>(len), crc);
}

TARGET_VPCLMUL unsigned int crc32_mpeg2_words_vpclmul(const void* data, int len, unsigned int crc)
{
    if (len <= 0)
        return crc;
    return mpeg2_vpclmul<Feed::Words>(static_cast<const unsigned char*>(data), static_cast<size_t>(len & ~3), crc);
}

bool crc32c_sse42_supported() { return __builtin_cpu_supports("sse4.2") && __builtin_cpu_supports("pclmul"); }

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
