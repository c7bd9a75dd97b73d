#include "formats/hex_digits.h"

int hex_digit(unsigned char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

void decode_hex_pairs(const unsigned char* text, size_t count, unsigned char* out)
{
    for (size_t i = 0; i < count; i++)
        out[i] = static_cast<unsigned char>(hex_digit(text[2 * i]) << 4 | hex_digit(text[2 * i + 1]));
}
