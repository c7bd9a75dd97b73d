/*
 * Turns option text into a 64-bit number by choosing the base from the prefix, then accumulating
 * digits left to right, and stores the result only once the whole text has passed.
 */
#include "programs/parse_number.h"

namespace {

int digit_value(char c, unsigned base)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (base == 16 && c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (base == 16 && c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}  // namespace

bool parse_number(const char* text, unsigned long long* value)
{
    unsigned base = 10;
    const char* digits = text;
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        digits = text + 2;
    } else if (text[0] == '0' && text[1] != '\0') {
        return false;  // a leading zero: octal to C, decimal to a reader
    }
    // Catches empty text as well as a bare "0x", which the loop would otherwise accept as 0.
    if (*digits == '\0')
        return false;
    unsigned long long result = 0;
    for (const char* p = digits; *p != '\0'; p++) {
        int digit = digit_value(*p, base);
        if (digit < 0)
            return false;
        // Tested before multiplying, because unsigned arithmetic wraps silently: in decimal,
        // 1844674407370955161 may still take a final 5, but a 6 lowers the bound to
        // 1844674407370955160 and is refused.
        if (result > (~0ULL - static_cast<unsigned>(digit)) / base)
            return false;
        result = result * base + static_cast<unsigned>(digit);
    }
    *value = result;
    return true;
}
