// Hexadecimal digits as the text formats (Intel HEX, Motorola S-record)
// hold their bytes: two digits a byte, most significant first, either case.
#ifndef TAILSUM_HEX_DIGITS_H
#define TAILSUM_HEX_DIGITS_H

#include <cstddef>

// The value of the digit c, or -1 when c is not a hexadecimal digit.
int hex_digit(unsigned char c);

// Decodes count bytes into out from 2 * count digits at text, which the
// caller has checked with hex_digit.
void decode_hex_pairs(const unsigned char* text, size_t count, unsigned char* out);

#endif
