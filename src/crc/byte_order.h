// Four bytes stored least significant byte first, as the trailer and the
// fields of the little-endian formats (UF2, the DFU suffix) hold a 32-bit
// value, read whatever the host's byte order.
#ifndef TAILSUM_CRC_BYTE_ORDER_H
#define TAILSUM_CRC_BYTE_ORDER_H

#include <cstdint>

inline uint32_t load_le32(const unsigned char* p)
{
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

#endif
