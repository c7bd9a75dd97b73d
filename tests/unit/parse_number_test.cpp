// The programs' number parser: decimal or hexadecimal, nothing else, and
// nothing beyond 64 bits.
#include "programs/parse_number.h"

#include <gtest/gtest.h>

namespace {

TEST(Numbers, DecimalOrHexadecimalOnly)
{
    // The refused rows pin down the strictness: "010" is not read as octal 8, and a sign, a space,
    // an exponent or a bare "0x" refuses the whole text rather than ending the number early.
    const struct {
        const char* text;
        bool ok;
        unsigned long long value;
    } cases[] = {
        {"0x10000", true, 0x10000}, {"65536", true, 65536},    {"0", true, 0},
        {"0XfF", true, 255},        {"0xFFFFFFFFFFFFFFFF", true, ~0ULL},
        {"18446744073709551615", true, ~0ULL},
        {"010", false, 0},          {"-1", false, 0},          {"+1", false, 0},
        {"0x", false, 0},           {"", false, 0},            {" 1", false, 0},
        {"1 ", false, 0},           {"0x1g", false, 0},        {"1e3", false, 0},
        {"0x10000000000000000", false, 0},                     {"18446744073709551616", false, 0},
    };
    for (const auto& c : cases) {
        // 12345 is the value of no row, so finding it afterwards shows that a refused text leaves
        // the caller's variable untouched.
        unsigned long long value = 12345;
        EXPECT_EQ(parse_number(c.text, &value), c.ok) << c.text;
        EXPECT_EQ(value, c.ok ? c.value : 12345) << c.text;
    }
}

}  // namespace
