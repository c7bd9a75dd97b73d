// The multipliers of the carry-less folding paths, derived at compile time
// and checked against the published values. Internal to the CRC module.
//
// Folding, after Intel's "Fast CRC Computation for Generic Polynomials Using
// PCLMULQDQ Instruction". A 16-byte block loaded little-endian holds message
// bits in stream order, so its low qword is the block's higher-degree half.
// Moving a block D bits further down the message multiplies it by x^D; split
// into halves, that is low * (x^(D+32) mod P) + high * (x^(D-32) mod P), each
// product no wider than a block. The constants are bit-reflected, and shifted
// left once because a reflected carry-less product comes out one bit short.
#ifndef TAILSUM_CRC32_FOLD_CONSTANTS_H
#define TAILSUM_CRC32_FOLD_CONSTANTS_H

#include "crc/crc32_poly.h"

#include <cstddef>
#include <cstdint>

namespace crc32_fold {

using crc32_poly::kPoly;
using crc32_poly::reflect;
using crc32_poly::xpow_mod;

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

// Moves a group of vectors of `vector_bytes` bytes over the next group.
constexpr Multipliers fold_by_group(size_t vector_bytes)
{
    return fold_by(static_cast<unsigned>(8 * kGroup * vector_bytes));
}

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
constexpr Multipliers kFoldZmmGroup = fold_by_group(64), kFoldYmmGroup = fold_by_group(32);
static_assert(kFoldZmmGroup.low == times_mod_p(times_mod_p(times_mod_p(kFold512.low, kXpow512), kXpow512),
                                                kXpow512) &&
                  kFoldZmmGroup.high ==
                      times_mod_p(times_mod_p(times_mod_p(kFold512.high, kXpow512), kXpow512), kXpow512),
              "fold by 2048");
static_assert(kFoldYmmGroup.low == times_mod_p(kFold512.low, kXpow512) &&
                  kFoldYmmGroup.high == times_mod_p(kFold512.high, kXpow512),
              "fold by 1024");

}  // namespace crc32_fold

#endif
