#include "soft_crc32.h"

#include <cstdint>

// Entry i is the register after feeding byte i into a zero register.
static uint32_t crc_table[256];

void soft_crc32_init()
{
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = 0;
        for (int j = 0; j < 8; j++) {
            if ((c ^ (i >> j)) & 1)
                c = (c >> 1) ^ 0xEDB88320u;
            else
                c >>= 1;
        }
        crc_table[i] = c;
    }
}

unsigned int soft_crc32(const void* data, int len, unsigned int crc)
{
    const unsigned char* p = static_cast<const unsigned char*>(data);
    for (int i = 0; i < len; i++)
        crc = (crc >> 8) ^ crc_table[(crc ^ p[i]) & 0xFF];
    return crc;
}
