// Independent references for the tests of the other CRC-32s, one bit at a
// time, raw register in and out.
#ifndef TAILSUM_BITWISE_OTHER_CRCS_H
#define TAILSUM_BITWISE_OTHER_CRCS_H

#include <cstddef>
#include <cstdint>

// Not reflected, polynomial 0x04C11DB7 (CRC-32/MPEG-2's register update):
// each byte enters at the top, most significant bit first.
inline uint32_t bitwise_crc32_mpeg2(const unsigned char* p, size_t len, uint32_t crc)
{
    for (size_t i = 0; i < len; i++) {
        crc ^= uint32_t{p[i]} << 24;
        for (int bit = 0; bit < 8; bit++)
            crc = (crc << 1) ^ (0x04C11DB7u & (0u - (crc >> 31)));
    }
    return crc;
}

// The same over little-endian 32-bit words, each most significant byte
// first; bytes after the last whole word are not fed.
inline uint32_t bitwise_crc32_mpeg2_words(const unsigned char* p, size_t len, uint32_t crc)
{
    for (size_t i = 0; i + 4 <= len; i += 4) {
        const unsigned char word[4] = {p[i + 3], p[i + 2], p[i + 1], p[i]};
        crc = bitwise_crc32_mpeg2(word, 4, crc);
    }
    return crc;
}

// CRC-32C: reflected 0x82F63B78.
inline uint32_t bitwise_crc32c(const unsigned char* p, size_t len, uint32_t crc)
{
    for (size_t i = 0; i < len; i++) {
        crc ^= p[i];
        for (int bit = 0; bit < 8; bit++)
            crc = (crc >> 1) ^ (0x82F63B78u & (0u - (crc & 1u)));
    }
    return crc;
}

#endif
