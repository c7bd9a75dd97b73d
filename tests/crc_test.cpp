/*
 * Checks soft_crc32 against fixed values and against a slow CRC that works bit by bit, then checks
 * that a CRC can be continued across calls and that appending it gives zero. The register passes
 * in and out raw, so a result can serve directly as the next start value. Random inputs come from
 * fixed seeds, so a failure repeats.
 */
#include "soft_crc32.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

// Independent reference: the reflected CRC one bit at a time, raw register.
uint32_t bitwise_crc32(const unsigned char* p, size_t len, uint32_t crc)
{
    for (size_t i = 0; i < len; i++) {
        crc ^= p[i];
        // The subtraction makes a mask of all ones when the low bit is set, else zero. From
        // register 0, byte 0x80 takes seven plain shifts to reach 1, and the eighth leaves
        // 0xEDB88320.
        for (int bit = 0; bit < 8; bit++)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return crc;
}

std::vector<unsigned char> random_bytes(size_t len, uint32_t seed)
{
    std::mt19937 gen(seed);
    std::vector<unsigned char> bytes(len);
    for (auto& b : bytes)
        b = static_cast<unsigned char>(gen());
    return bytes;
}

class Crc32 : public ::testing::Test {
protected:
    // Runs once before the suite's first test, so the tests need no initialisation of their own.
    static void SetUpTestSuite() { soft_crc32_init(); }
};

struct Vector {
    const char* name;
    std::string data;
    uint32_t start;
    // No final inversion is applied: digits_inverted expects 0x340BC6D9.
    uint32_t expected;
};

const Vector kVectors[] = {
    {"empty_from_zero", "", 0, 0},
    {"empty_keeps_start", "", 0x12345678u, 0x12345678u},
    {"abc", "abc", 0, 0xCA6598D0u},
    {"digits", "123456789", 0, 0x2DFD2D88u},
    {"zeros", std::string(1000, '\0'), 0, 0},
    {"single_0x80_is_polynomial", std::string(1, '\x80'), 0, 0xEDB88320u},
    // The common CRC-32 check value 0xCBF43926 through the inversion relation.
    {"digits_inverted", "123456789", 0xFFFFFFFFu, 0xCBF43926u ^ 0xFFFFFFFFu},
};

TEST_F(Crc32, KnownVectors)
{
    for (const Vector& v : kVectors) {
        SCOPED_TRACE(v.name);
        EXPECT_EQ(soft_crc32(v.data.data(), static_cast<int>(v.data.size()), v.start), v.expected);
    }
}

TEST_F(Crc32, NegativeCountReturnsStart)
{
    EXPECT_EQ(soft_crc32("abc", -1, 0xDEADBEEFu), 0xDEADBEEFu);
}

TEST_F(Crc32, InitIsIdempotent)
{
    soft_crc32_init();
    EXPECT_EQ(soft_crc32("123456789", 9, 0), 0x2DFD2D88u);
}

TEST_F(Crc32, MatchesBitwiseReferenceOnRandomInput)
{
    std::mt19937 gen(7);
    // Steps by 1 up to length 8, then by growing strides (8, 10, 12).
    for (size_t len = 0; len <= 2100; len += 1 + len / 8) {
        auto bytes = random_bytes(len, static_cast<uint32_t>(len));
        uint32_t start = gen();
        SCOPED_TRACE("length " + std::to_string(len));
        EXPECT_EQ(soft_crc32(bytes.data(), static_cast<int>(len), start),
                  bitwise_crc32(bytes.data(), len, start));
    }
}

TEST_F(Crc32, SplitAndContinueEqualsOneCall)
{
    auto bytes = random_bytes(300, 1);
    uint32_t whole = soft_crc32(bytes.data(), 300, 0);
    // Both ends are included, so an empty first or second piece is covered too.
    for (int split = 0; split <= 300; split++) {
        uint32_t first = soft_crc32(bytes.data(), split, 0);
        EXPECT_EQ(soft_crc32(bytes.data() + split, 300 - split, first), whole) << "split " << split;
    }
}

// This is what makes a sealed image check to zero.
TEST_F(Crc32, TrailerLeastSignificantFirstGivesZero)
{
    for (size_t len : {1u, 3u, 9u, 64u, 1000u}) {
        auto bytes = random_bytes(len, static_cast<uint32_t>(len) + 100);
        uint32_t crc = soft_crc32(bytes.data(), static_cast<int>(len), 0);
        // Each appended byte equals the register's low byte when it is read, so the XOR clears
        // that byte and four of them empty the register.
        for (int i = 0; i < 4; i++)
            bytes.push_back(static_cast<unsigned char>(crc >> (8 * i)));
        EXPECT_EQ(soft_crc32(bytes.data(), static_cast<int>(bytes.size()), 0), 0u) << "length " << len;
    }
}

}  // namespace
