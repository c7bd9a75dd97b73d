// The byte tables of CRC-32, CRC-32/MPEG-2 and CRC-32C with the rows of
// slicing, built at compile time, and CRC-32's loop of one lookup a byte.
// Internal to the CRC library.
#ifndef TAILSUM_CRC_TABLES_H
#define TAILSUM_CRC_TABLES_H

#include <cstddef>
#include <cstdint>

namespace crc_tables {

// row[k][i] is the register after byte i and then k zero bytes, fed into a
// zero register: how byte i moves the register when it stands k bytes
// before the end of a step of slicing. Row 0 is the byte table.
template <size_t kRows>
struct ByteTables {
    uint32_t row[kRows][256];
};

// A reflected CRC's (CRC-32, CRC-32C): each byte enters at the bottom.
template <size_t kRows>
constexpr ByteTables<kRows> reflected_tables(uint32_t poly)
{
    ByteTables<kRows> t{};
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = i;
        for (int j = 0; j < 8; j++)
            c = (c & 1) ? (c >> 1) ^ poly : c >> 1;
        t.row[0][i] = c;
    }
    for (size_t k = 1; k < kRows; k++) {
        for (size_t i = 0; i < 256; i++) {
            const uint32_t c = t.row[k - 1][i];
            t.row[k][i] = (c >> 8) ^ t.row[0][c & 0xFF];
        }
    }
    return t;
}

// CRC-32/MPEG-2's, not reflected: each byte enters at the top.
constexpr ByteTables<8> mpeg2_tables()
{
    ByteTables<8> t{};
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = i << 24;
        for (int j = 0; j < 8; j++)
            c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
        t.row[0][i] = c;
    }
    for (size_t k = 1; k < 8; k++) {
        for (size_t i = 0; i < 256; i++) {
            const uint32_t c = t.row[k - 1][i];
            t.row[k][i] = (c << 8) ^ t.row[0][c >> 24];
        }
    }
    return t;
}

// CRC-32 with the rows of slicing by 16 bytes; CRC-32/MPEG-2 and CRC-32C
// with those of slicing by 8. One copy in a program.
inline constexpr ByteTables<16> kCrc32 = reflected_tables<16>(0xEDB88320u);
inline constexpr ByteTables<8> kMpeg2 = mpeg2_tables();
inline constexpr ByteTables<8> kCrc32c = reflected_tables<8>(0x82F63B78u);

// The catalogued first entries: byte 1, and byte 0x80 (the polynomial).
static_assert(kCrc32.row[0][1] == 0x77073096u && kCrc32.row[0][0x80] == 0xEDB88320u, "CRC-32 byte table");
static_assert(kMpeg2.row[0][1] == 0x04C11DB7u && kCrc32c.row[0][0x80] == 0x82F63B78u, "other byte tables");

// CRC-32's register after len bytes at p, a lookup a byte.
inline uint32_t crc32_table_update(uint32_t crc, const unsigned char* p, size_t len)
{
    for (size_t i = 0; i < len; i++)
        crc = (crc >> 8) ^ kCrc32.row[0][(crc ^ p[i]) & 0xFF];
    return crc;
}

}  // namespace crc_tables

#endif
