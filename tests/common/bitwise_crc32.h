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

#endif
