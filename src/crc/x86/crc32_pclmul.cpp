// CRC-32 by folding with carry-less multiplication on 128-bit registers
// (PCLMULQDQ) and on 256-bit ones (VPCLMULQDQ and AVX2), with a short path
// that multiplies every block of an input of up to 256 bytes at once.
#if defined(__x86_64__) || defined(__i386__)
#include "crc/crc_kernels.h"
#include "crc/crc_tables.h"
#include "crc/x86/fold.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <immintrin.h>

namespace {

using namespace crc32_fold;

// How these paths cut a message: into 16-byte blocks from its end, so that
// the piece left over, 1 to 16 bytes, stands at its start. That piece is
// read with the block at the start of the message and moved up within it,
// above zeros, which add nothing to the CRC; nothing before or after the
// message is read. The starting register is added to the message's first
// four bytes as it is read. Each block is then multiplied by the pair that
// moves it 64 bits past the end of the message (kLaneFolds), all at once:
// no block waits on another, and one Barrett step reduces their sum. Longer
// messages fold whole groups of four registers first, the piece at their
// start folded into the first group, and end the same way.

// PSHUFB masks, read 16 bytes at a time: from byte 16 - s, one that moves a
// register's bytes up by s (0 to 16) with zeros below; from 16 + s, one that
// moves them down by s with zeros above.
alignas(16) constexpr unsigned char kByteShifts[48] = {
    0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80,
    0,    1,    2,    3,    4,    5,    6,    7,    8,    9,    10,   11,   12,   13,   14,   15,
    0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80};

// Read 16 bytes at a time from byte s (0 to 16): a mask of the top s bytes.
alignas(16) constexpr unsigned char kTopBytes[32] = {
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

TARGET_PCLMUL inline __m128i shift_up(__m128i v, size_t s) { return _mm_shuffle_epi8(v, load_128(kByteShifts + 16 - s)); }

TARGET_PCLMUL inline __m128i shift_down(__m128i v, size_t s) { return _mm_shuffle_epi8(v, load_128(kByteShifts + 16 + s)); }

// The multipliers of the first of the last `lanes` blocks of a message
// (kLanes at most: the short path's blocks, or the accumulators and the
// blocks after them).
inline const uint64_t* multipliers_for_lanes(size_t lanes) { return kLaneFolds.k + 2 * (kLanes - lanes); }

// A block's low qword times the low multiplier plus its high qword times the
// high one, from the pair at k.
TARGET_PCLMUL inline __m128i lane_products_128(__m128i block, const uint64_t* k)
{
    const __m128i m = _mm_loadu_si128(reinterpret_cast<const __m128i*>(k));
    return _mm_xor_si128(_mm_clmulepi64_si128(block, m, 0x00), _mm_clmulepi64_si128(block, m, 0x11));
}

TARGET_VPCLMUL inline __m256i lane_products_256(__m256i blocks, const uint64_t* k)
{
    const __m256i m = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(k));
    return _mm256_xor_si256(_mm256_clmulepi64_epi128(blocks, m, 0x00), _mm256_clmulepi64_epi128(blocks, m, 0x11));
}

// The lane products of `count` whole blocks at p, whose multipliers start at
// k; `extra` is added to the first block.
TARGET_PCLMUL inline __m128i lane_sum_128(const unsigned char* p, size_t count, const uint64_t* k, __m128i extra)
{
    __m128i sum = _mm_setzero_si128();
    for (size_t i = 0; i < count; i++, p += 16, k += 2) {
        sum = _mm_xor_si128(sum, lane_products_128(_mm_xor_si128(load_128(p), extra), k));
        extra = _mm_setzero_si128();
    }
    return sum;
}

// The same for `pairs` pairs of blocks, a register each.
TARGET_VPCLMUL inline __m256i lane_pairs_256(const unsigned char* p, size_t pairs, const uint64_t* k, __m128i extra)
{
    __m256i sum = _mm256_setzero_si256();
    __m256i extra_256 = _mm256_zextsi128_si256(extra);
    for (size_t i = 0; i < pairs; i++, p += 32, k += 4) {
        sum = _mm256_xor_si256(sum, lane_products_256(_mm256_xor_si256(load_256(p), extra_256), k));
        extra_256 = _mm256_setzero_si256();
    }
    return sum;
}

TARGET_VPCLMUL inline __m128i sum_halves(__m256i v)
{
    return _mm_xor_si128(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
}

// The piece at the start of a message of n bytes (16 or more) cut into
// blocks from its end: its `bytes` bytes, 1 to 16, at the top of a block,
// with `start` added to the message's first 16 bytes; `rest_extra` is what
// of `start` falls into the next block, the first of the rest.
struct FirstPiece {
    size_t bytes;
    __m128i block;
    __m128i rest_extra;
};

TARGET_PCLMUL inline FirstPiece first_piece(const unsigned char* p, size_t n, __m128i start)
{
    const size_t bytes = (n - 1) % 16 + 1;
    return {bytes, shift_up(_mm_xor_si128(load_128(p), start), 16 - bytes), shift_down(start, bytes)};
}

// The register after n bytes at p, 16 to 256, with `start` added to the
// first 16: every block multiplied at once.
TARGET_PCLMUL inline uint32_t short_crc_128(const unsigned char* p, size_t n, __m128i start)
{
    const FirstPiece first = first_piece(p, n, start);
    const size_t blocks = (n + 15) / 16;
    const uint64_t* k = multipliers_for_lanes(blocks);
    const __m128i sum = lane_products_128(first.block, k);
    return barrett_96(_mm_xor_si128(sum, lane_sum_128(p + first.bytes, blocks - 1, k + 2, first.rest_extra)));
}

TARGET_VPCLMUL inline uint32_t short_crc_256(const unsigned char* p, size_t n, __m128i start)
{
    const FirstPiece first = first_piece(p, n, start);
    const size_t blocks = (n + 15) / 16;
    const unsigned char* rest = p + first.bytes;
    // The piece shares a register with the block after it, or with a zero
    // block before it where the count is odd (then under kLanes: its lane has
    // multipliers too).
    __m256i head;
    const uint64_t* k;
    __m128i extra = first.rest_extra;
    if (blocks % 2 == 0) {
        head = _mm256_set_m128i(_mm_xor_si128(load_128(rest), extra), first.block);
        k = multipliers_for_lanes(blocks);
        rest += 16;
        extra = _mm_setzero_si128();
    } else {
        head = _mm256_inserti128_si256(_mm256_setzero_si256(), first.block, 1);
        k = multipliers_for_lanes(blocks + 1);
    }
    const __m256i sum = lane_products_256(head, k);
    return barrett_96(sum_halves(_mm256_xor_si256(sum, lane_pairs_256(rest, (blocks - 1) / 2, k + 4, extra))));
}

// A message of 4 to 15 bytes as one block: its bytes at the top, above
// zeros, with the register added to the first four, from two loads of
// `word` bytes (4 or 8, at most n) at its start and at its end.
template <size_t word>
TARGET_PCLMUL inline __m128i load_word(const unsigned char* p)
{
    if constexpr (word == 8)
        return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
    uint32_t v;
    std::memcpy(&v, p, 4);
    return _mm_cvtsi32_si128(static_cast<int>(v));
}

template <size_t word>
TARGET_PCLMUL inline __m128i tiny_block(const unsigned char* p, size_t n, uint32_t crc)
{
    const __m128i head = _mm_xor_si128(load_word<word>(p), _mm_cvtsi32_si128(static_cast<int>(crc)));
    // The end's bytes that the head does not hold, at the top.
    const __m128i tail = _mm_and_si128(_mm_slli_si128(load_word<word>(p + n - word), 16 - word),
                                       load_128(kTopBytes + (n - word)));
    return _mm_xor_si128(shift_up(head, 16 - n), tail);
}

// Under 16 bytes: one block from two loads, or a lookup a byte for the
// shortest inputs, where that costs less than the multiplies.
constexpr int kTinyBlockFrom = 4;

TARGET_PCLMUL inline unsigned int tiny_crc(const unsigned char* p, int len, unsigned int crc)
{
    if (len < kTinyBlockFrom)
        return len <= 0 ? crc : crc_tables::crc32_table_update(crc, p, static_cast<size_t>(len));
    const size_t n = static_cast<size_t>(len);
    const __m128i block = n >= 8 ? tiny_block<8>(p, n, crc) : tiny_block<4>(p, n, crc);
    return barrett_96(lane_products_128(block, multipliers_for_lanes(1)));
}

constexpr size_t kShortBytes = 16 * kLanes;

// n as a length of any alignment. Told that n is a multiple of 16, GCC
// derives another control for the loop of fold_groups than the one it has
// for any other length; this keeps that loop as it is, instruction for
// instruction.
inline size_t any_alignment(size_t n)
{
    __asm__("" : "+r"(n));
    return n;
}

// What a message over kShortBytes adds to its first whole block: the
// piece at its start moved onto that block, and the starting register.
// Moves *p and *n past the piece.
TARGET_PCLMUL inline __m128i first_block_extra(const unsigned char** p, size_t* n, uint32_t crc)
{
    const __m128i start = _mm_cvtsi32_si128(static_cast<int>(crc));
    __m128i extra = start;
    const size_t head = *n % 16;
    if (head != 0) {
        const FirstPiece first = first_piece(*p, *n, start);
        extra = fold_128(first.block, multipliers_128(kFold128), first.rest_extra);
        *p += head;
        *n -= head;
    }
    *n = any_alignment(*n);
    return extra;
}

// A message over kShortBytes: fold_groups folds its whole groups of four
// registers, the first with first_block_extra added; the four accumulators
// and the blocks after the last group end as a short message does.
TARGET_PCLMUL uint32_t long_crc_128(const unsigned char* p, size_t n, uint32_t crc)
{
    __m128i v[4];
    v[0] = first_block_extra(&p, &n, crc);
    v[0] = _mm_xor_si128(v[0], load_128(p));
    fold_groups<Fold128>(v, &p, &n, kFold512);
    const size_t blocks = n / 16;
    const uint64_t* k = multipliers_for_lanes(4 + blocks);
    // The accumulators by name, not by index: they stay in registers.
    const __m128i sum = _mm_xor_si128(_mm_xor_si128(lane_products_128(v[0], k), lane_products_128(v[1], k + 2)),
                                      _mm_xor_si128(lane_products_128(v[2], k + 4), lane_products_128(v[3], k + 6)));
    return barrett_96(_mm_xor_si128(sum, lane_sum_128(p, blocks, k + 8, _mm_setzero_si128())));
}

TARGET_VPCLMUL uint32_t long_crc_256(const unsigned char* p, size_t n, uint32_t crc)
{
    __m256i v[4];
    v[0] = _mm256_zextsi128_si256(first_block_extra(&p, &n, crc));
    v[0] = _mm256_xor_si256(v[0], load_256(p));
    fold_groups<Fold256>(v, &p, &n, kFold1024);
    const size_t blocks = n / 16;
    const uint64_t* k = multipliers_for_lanes(8 + blocks);
    // The accumulators by name, not by index: they stay in registers.
    __m256i sum = _mm256_xor_si256(_mm256_xor_si256(lane_products_256(v[0], k), lane_products_256(v[1], k + 4)),
                                   _mm256_xor_si256(lane_products_256(v[2], k + 8), lane_products_256(v[3], k + 12)));
    // The blocks after the last group: the first alone where their count is
    // odd.
    k += 16;
    __m128i single = _mm_setzero_si128();
    if (blocks % 2 != 0) {
        single = lane_products_128(load_128(p), k);
        p += 16;
        k += 2;
    }
    sum = _mm256_xor_si256(sum, lane_pairs_256(p, blocks / 2, k, _mm_setzero_si128()));
    return barrett_96(_mm_xor_si128(sum_halves(sum), single));
}

}  // namespace

TARGET_PCLMUL unsigned int soft_crc32_pclmul(const void* data, int len, unsigned int crc)
{
    const unsigned char* p = static_cast<const unsigned char*>(data);
    if (len < 16)
        return tiny_crc(p, len, crc);
    const size_t n = static_cast<size_t>(len);
    if (n <= kShortBytes)
        return short_crc_128(p, n, _mm_cvtsi32_si128(static_cast<int>(crc)));
    return long_crc_128(p, n, crc);
}

TARGET_VPCLMUL unsigned int soft_crc32_vpclmul(const void* data, int len, unsigned int crc)
{
    const unsigned char* p = static_cast<const unsigned char*>(data);
    if (len < 16)
        return tiny_crc(p, len, crc);
    const size_t n = static_cast<size_t>(len);
    if (n == 16)  // one block: no pair to fill a 256-bit register
        return short_crc_128(p, n, _mm_cvtsi32_si128(static_cast<int>(crc)));
    if (n <= kShortBytes)
        return short_crc_256(p, n, _mm_cvtsi32_si128(static_cast<int>(crc)));
    return long_crc_256(p, n, crc);
}

#endif
