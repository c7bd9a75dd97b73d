// Polynomial arithmetic for deriving the constants of the fast CRC-32 paths
// at compile time. Internal to the CRC module.
#ifndef TAILSUM_CRC32_POLY_H
#define TAILSUM_CRC32_POLY_H

#include <cstdint>

namespace crc32_poly {

constexpr uint64_t kPoly = 0x104C11DB7;  // P(x), normal bit order, with x^32

constexpr uint64_t reflect(uint64_t v, int bits)
{
    uint64_t r = 0;
    for (int i = 0; i < bits; i++)
        if ((v >> i) & 1)
            r |= uint64_t{1} << (bits - 1 - i);
    return r;
}

// a * b mod P, both bit-reflected registers (bit 31 is x^0), P given
// reflected and without x^32.
constexpr uint32_t multiply_reflected(uint32_t a, uint32_t b, uint32_t poly = 0xEDB88320u)
{
    uint32_t product = 0;
    for (uint32_t bit = 0x80000000u; bit != 0; bit >>= 1) {
        if (a & bit)
            product ^= b;
        b = (b & 1) ? (b >> 1) ^ poly : b >> 1;  // b * x
    }
    return product;
}

// x^n mod P(x), normal bit order.
constexpr uint64_t xpow_mod(unsigned n)
{
    uint64_t r = 1;
    for (unsigned i = 0; i < n; i++) {
        r <<= 1;
        if (r >> 32)
            r ^= kPoly;
    }
    return r;
}

}  // namespace crc32_poly

#endif
