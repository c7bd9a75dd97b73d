// Independent reference for the tests: the reflected CRC-32 (polynomial
// 0xEDB88320) one bit at a time, raw register in and out. Plain C as well as
// C++, so that the device check's C test program uses it too.
#ifndef TAILSUM_BITWISE_CRC32_H
#define TAILSUM_BITWISE_CRC32_H

#include <stddef.h>
#include <stdint.h>

static inline uint32_t bitwise_crc32(const unsigned char* p, size_t len, uint32_t crc)
{
    for (size_t i = 0; i < len; i++) {
        crc ^= p[i];
        for (int bit = 0; bit < 8; bit++)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return crc;
}

// The same CRC a byte at a time, through a table of those bit steps made at
// each call: as independent of the code under test, and eight times as
// fast, for references over megabytes.
static inline uint32_t bytewise_crc32(const unsigned char* p, size_t len, uint32_t crc)
{
    uint32_t table[256];
    for (unsigned int byte = 0; byte < 256; byte++) {
        const unsigned char b = (unsigned char)byte;
        table[byte] = bitwise_crc32(&b, 1, 0);
    }
    for (size_t i = 0; i < len; i++)
        crc = (crc >> 8) ^ table[(crc ^ p[i]) & 0xFFu];
    return crc;
}

#endif
