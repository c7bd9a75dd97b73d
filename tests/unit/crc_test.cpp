// Every CRC-32 implementation, tested directly: fixed vectors, an independent
// bitwise reference, and the table loop as the reference for the fast paths.
#include "crc/crc_kernels.h"
#include "bitwise_crc32.h"
#include "bitwise_other_crcs.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using CrcFunction = unsigned int (*)(const void*, int, unsigned int);

struct Implementation {
    const char* name;
    CrcFunction crc;
    bool (*supported)();
};

bool always() { return true; }

void PrintTo(const Implementation& impl, std::ostream* os) { *os << impl.name; }

// The dispatcher and every implementation, from the library's own table.
const std::vector<Implementation>& implementations()
{
    static const std::vector<Implementation> all = [] {
        std::vector<Implementation> v = {{"dispatch", soft_crc32, always}};
        size_t count;
        const Crc32Implementation* impl = soft_crc32_implementations(&count);
        for (size_t i = 0; i < count; i++)
            v.push_back({impl[i].name, impl[i].crc, impl[i].supported});
        return v;
    }();
    return all;
}

std::vector<unsigned char> random_bytes(size_t len, uint32_t seed)
{
    std::mt19937 gen(seed);
    std::vector<unsigned char> bytes(len);
    for (auto& b : bytes)
        b = static_cast<unsigned char>(gen());
    return bytes;
}

uint32_t table_crc(const std::vector<unsigned char>& bytes, size_t offset, size_t len, uint32_t start)
{
    return soft_crc32_by_table(bytes.data() + offset, static_cast<int>(len), start);
}

class Crc32 : public ::testing::TestWithParam<Implementation> {
protected:
    void SetUp() override
    {
        soft_crc32_init();
        if (!GetParam().supported())
            GTEST_SKIP() << GetParam().name << " is not supported by this processor";
    }
    uint32_t crc(const void* data, size_t len, uint32_t start) const
    {
        return GetParam().crc(data, static_cast<int>(len), start);
    }
};

struct TextVector {
    const char* name;
    std::string data;
    uint32_t start;
    uint32_t expected;
};

const TextVector kTextVectors[] = {
    {"empty_from_zero", "", 0, 0},
    {"empty_keeps_start", "", 0x12345678u, 0x12345678u},
    {"abc", "abc", 0, 0xCA6598D0u},
    {"digits", "123456789", 0, 0x2DFD2D88u},
    {"zeros", std::string(1000, '\0'), 0, 0},
    {"single_0x80_is_polynomial", std::string(1, '\x80'), 0, 0xEDB88320u},
    // The common CRC-32 check value 0xCBF43926 through the inversion relation.
    {"digits_inverted", "123456789", 0xFFFFFFFFu, 0xCBF43926u ^ 0xFFFFFFFFu},
};

TEST_P(Crc32, TextVectors)
{
    for (const TextVector& v : kTextVectors) {
        SCOPED_TRACE(v.name);
        EXPECT_EQ(crc(v.data.data(), v.data.size(), v.start), v.expected);
    }
}

// Fixed values of the byte pattern (7 * i + 3) mod 256 at lengths on both
// sides of each block size and fold width.
struct PatternVector {
    size_t length;
    uint32_t start;
    uint32_t expected;
};

const PatternVector kPatternVectors[] = {
    {15, 0x00000000u, 0xABB29D3Bu},   {16, 0x00000000u, 0xF5A476CAu},   {17, 0x00000000u, 0xB248AF5Eu},
    {31, 0x00000000u, 0xB97637EBu},   {32, 0x00000000u, 0xB804D338u},   {47, 0x00000000u, 0x4733EB32u},
    {48, 0x00000000u, 0xB7FA6FD0u},   {63, 0x00000000u, 0x5F9FD6CEu},   {64, 0x00000000u, 0xBE548FC6u},
    {65, 0x00000000u, 0x70D4A000u},   {79, 0x00000000u, 0x6A20C117u},   {80, 0x00000000u, 0xB161C9E5u},
    {127, 0x00000000u, 0x9FD92730u},  {128, 0x00000000u, 0x7FF5D49Cu},  {129, 0x00000000u, 0x8D77F821u},
    {143, 0x00000000u, 0x5CDD1087u},  {191, 0x00000000u, 0x5B6B6F7Eu},  {192, 0x00000000u, 0x98894BD3u},
    {255, 0x00000000u, 0x7E74FD3Eu},  {256, 0x00000000u, 0x7514D761u},  {257, 0x00000000u, 0xA3C914A3u},
    {271, 0x00000000u, 0x5995B727u},  {383, 0x00000000u, 0x966DFF6Du},  {384, 0x00000000u, 0x6A264D0Du},
    {385, 0x00000000u, 0x0A6A886Au},  {1000, 0x00000000u, 0x11B73DC6u}, {4096, 0x00000000u, 0x99521984u},
    {8191, 0x00000000u, 0xC168CC6Bu}, {64, 0xFFFFFFFFu, 0x3426130Fu},   {256, 0xFFFFFFFFu, 0x877DADC6u},
    {4096, 0xFFFFFFFFu, 0xA1B1E66Au},
};

TEST_P(Crc32, PatternVectorsAtBlockBoundaries)
{
    std::vector<unsigned char> pattern(8192);
    for (size_t i = 0; i < pattern.size(); i++)
        pattern[i] = static_cast<unsigned char>(7 * i + 3);
    for (const PatternVector& v : kPatternVectors)
        EXPECT_EQ(crc(pattern.data(), v.length, v.start), v.expected) << "length " << v.length;
}

TEST_P(Crc32, NegativeCountReturnsStart)
{
    EXPECT_EQ(crc("abc", static_cast<size_t>(-1), 0xDEADBEEFu), 0xDEADBEEFu);
}

TEST_P(Crc32, LongZeroRunsFromZeroStayZero)
{
    std::vector<unsigned char> zeros(70000, 0);
    EXPECT_EQ(crc(zeros.data(), zeros.size(), 0), 0u);
}

TEST_P(Crc32, MatchesTableOnEveryLengthUpTo4096)
{
    auto bytes = random_bytes(4096 + 64, 1);
    std::mt19937 gen(2);
    for (size_t len = 0; len <= 4096; len++) {
        uint32_t start = gen();
        size_t offset = gen() % 64;
        ASSERT_EQ(crc(bytes.data() + offset, len, start), table_crc(bytes, offset, len, start))
            << "length " << len << " offset " << offset;
    }
}

TEST_P(Crc32, MatchesTableAroundFoldSizes)
{
    auto bytes = random_bytes(20000, 3);
    std::mt19937 gen(4);
    // Fold widths and group sizes on x86 (the AVX-512 groups are 128 and 256
    // bytes, their first piece of 1 to 3 bytes leaving part of the start
    // register to the next group), the slicing step, and the arm64 stream
    // step (768).
    for (size_t block : {16u, 32u, 64u, 128u, 256u, 768u}) {
        for (size_t k = 1; k * block <= 16384; k = k * 2 + 1) {
            for (size_t len : {k * block - 1, k * block, k * block + 1, k * block + 2, k * block + 3,
                               k * block + 4, k * block + 15, k * block + 16}) {
                uint32_t start = gen();
                ASSERT_EQ(crc(bytes.data(), len, start), table_crc(bytes, 0, len, start)) << "length " << len;
            }
        }
    }
}

// The 512-bit loop with GFNI rows reads blocks of 4 KiB (rows, then groups)
// between a first group and at least one more: every head of 1 to 256
// bytes (a head under four bytes leaves part of the start register to the
// next group), then one to three blocks and a few groups, at a start that is
// not aligned.
TEST_P(Crc32, MatchesTableAroundMixedBlocks)
{
    const size_t block = 4096, group = 256;
    auto bytes = random_bytes(3 * block + 8 * group + 64, 13);
    std::mt19937 gen(14);
    for (size_t blocks = 1; blocks <= 3; blocks++) {
        for (size_t groups : {1u, 2u, 5u}) {
            for (size_t head : {1u, 2u, 3u, 4u, 5u, 17u, 64u, 255u, 256u}) {
                for (bool less_than_a_group : {false, true}) {
                    size_t len = head + group + blocks * block + groups * group - (less_than_a_group ? group : 0);
                    size_t offset = gen() % 64;
                    uint32_t start = gen();
                    ASSERT_EQ(crc(bytes.data() + offset, len, start), table_crc(bytes, offset, len, start))
                        << "length " << len << " offset " << offset;
                }
            }
        }
    }
}

// Data that starts right after, or ends right before, a page that may not
// be read: the masked loads of the first piece must not touch the bytes
// before the buffer, nor any load those after it.
#ifdef _WIN32
size_t page_size()
{
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwPageSize;
}

// Three pages, the first and last of which may not be read.
unsigned char* guarded_pages(size_t page)
{
    void* pages = VirtualAlloc(nullptr, 3 * page, MEM_RESERVE | MEM_COMMIT, PAGE_NOACCESS);
    DWORD old;
    if (pages == nullptr || !VirtualProtect(static_cast<unsigned char*>(pages) + page, page, PAGE_READWRITE, &old))
        return nullptr;
    return static_cast<unsigned char*>(pages);
}

void release_pages(unsigned char* pages, size_t) { VirtualFree(pages, 0, MEM_RELEASE); }
#else
size_t page_size() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }

unsigned char* guarded_pages(size_t page)
{
    void* map = mmap(nullptr, 3 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED)
        return nullptr;
    unsigned char* pages = static_cast<unsigned char*>(map);
    if (mprotect(pages, page, PROT_NONE) != 0 || mprotect(pages + 2 * page, page, PROT_NONE) != 0)
        return nullptr;
    return pages;
}

void release_pages(unsigned char* pages, size_t page) { munmap(pages, 3 * page); }
#endif

TEST_P(Crc32, ReadsNothingOutsideTheBuffer)
{
    const size_t page = page_size();
    unsigned char* map = guarded_pages(page);
    ASSERT_NE(map, nullptr);
    unsigned char* middle = map + page;
    auto bytes = random_bytes(page, 11);
    std::memcpy(middle, bytes.data(), page);
    std::mt19937 gen(12);
    for (size_t len = 0; len <= 600; len++) {
        uint32_t start = gen();
        EXPECT_EQ(crc(middle, len, start), table_crc(bytes, 0, len, start)) << "at the start, length " << len;
        EXPECT_EQ(crc(middle + page - len, len, start), table_crc(bytes, page - len, len, start))
            << "at the end, length " << len;
    }
    release_pages(map, page);
}

TEST_P(Crc32, MatchesTableAtEveryAlignment)
{
    auto bytes = random_bytes(4096 + 64, 5);
    std::mt19937 gen(6);
    for (size_t offset = 0; offset < 64; offset++) {
        for (size_t len : {17u, 100u, 255u, 1000u, 4096u}) {
            uint32_t start = gen();
            ASSERT_EQ(crc(bytes.data() + offset, len, start), table_crc(bytes, offset, len, start))
                << "offset " << offset << " length " << len;
        }
    }
}

// Every length through the short inputs and just past them (the x86 paths
// multiply every block of up to 256 bytes at once, read the first piece of
// 1 to 16 bytes with the block it starts, and under 16 bytes read two words)
// at every alignment of a cache line's half, from random starts.
TEST_P(Crc32, MatchesTableOnShortInputsAtEveryAlignment)
{
    auto bytes = random_bytes(300 + 32, 15);
    std::mt19937 gen(16);
    for (size_t len = 0; len <= 300; len++) {
        for (size_t offset = 0; offset < 32; offset++) {
            uint32_t start = gen();
            ASSERT_EQ(crc(bytes.data() + offset, len, start), table_crc(bytes, offset, len, start))
                << "length " << len << " offset " << offset;
        }
    }
}

TEST_P(Crc32, MatchesTableOnLargeRandomBuffers)
{
    for (size_t len : {size_t{1} << 20, (size_t{3} << 20) + 7}) {
        auto bytes = random_bytes(len, static_cast<uint32_t>(len));
        EXPECT_EQ(crc(bytes.data(), len, 0), table_crc(bytes, 0, len, 0)) << "length " << len;
        EXPECT_EQ(crc(bytes.data(), len, 0x9E3779B9u), table_crc(bytes, 0, len, 0x9E3779B9u));
    }
}

TEST_P(Crc32, TrailerLeastSignificantFirstGivesZero)
{
    for (size_t len : {1u, 3u, 9u, 64u, 1000u, 5000u}) {
        auto bytes = random_bytes(len, static_cast<uint32_t>(len) + 100);
        uint32_t value = crc(bytes.data(), len, 0);
        for (int i = 0; i < 4; i++)
            bytes.push_back(static_cast<unsigned char>(value >> (8 * i)));
        EXPECT_EQ(crc(bytes.data(), bytes.size(), 0), 0u) << "length " << len;
    }
}

// Splitting a buffer anywhere and continuing from the first result, with
// any implementation for either part, gives the one-call value.
TEST_P(Crc32, SplitAndContinueAcrossImplementations)
{
    auto bytes = random_bytes(1500, 7);
    const uint32_t start = 0x01234567u;
    const uint32_t whole = table_crc(bytes, 0, bytes.size(), start);
    for (const Implementation& second : implementations()) {
        if (!second.supported())
            continue;
        for (size_t split = 0; split <= bytes.size(); split += split < 300 ? 1 : 37) {
            uint32_t first = crc(bytes.data(), split, start);
            ASSERT_EQ(second.crc(bytes.data() + split, static_cast<int>(bytes.size() - split), first), whole)
                << "then " << second.name << ", split " << split;
        }
    }
}

#ifndef _WIN32
// The longest input that one call takes, 2^31 - 1 bytes, as tailsum hands
// a source of that size to the CRC: a count or an index near the top of an
// int must not wrap. The bytes are zero pages of a mapping, which take no
// memory, with a byte set every 64 MiB and "abcd" at the end; the register
// starts at a value that every zero byte changes. The expected value joins
// the pieces with soft_crc32_shift. The dispatcher hands such an input to
// one of the implementations, each of which runs this case; under an
// emulator only the instruction sets' own do, as the portable loops are the
// same code on every 64-bit host.
TEST_P(Crc32, LongestInputInOneCall)
{
    if (std::strcmp(GetParam().name, "dispatch") == 0)
        GTEST_SKIP() << "the dispatcher calls one of the implementations, each of which runs this case";
    if (std::strcmp(TAILSUM_EMULATOR, "") != 0 &&
        (std::strcmp(GetParam().name, "table") == 0 || std::strcmp(GetParam().name, "slicing") == 0))
        GTEST_SKIP() << "under an emulator: the portable loops' lengths are the same code on every 64-bit host, "
                        "which the native build runs";
    const size_t len = 0x7FFFFFFF;
    void* map = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (map == MAP_FAILED)
        GTEST_SKIP() << "no room for a mapping of 2 GiB: " << std::strerror(errno);
    unsigned char* bytes = static_cast<unsigned char*>(map);
    const size_t step = size_t{64} << 20;
    uint32_t want = 0xA5A5F00Fu;
    size_t at = 0;
    for (size_t mark = step / 2; mark < len - 4; mark += step) {
        bytes[mark] = static_cast<unsigned char>(mark >> 20);
        want = soft_crc32_by_table(bytes + mark, 1, soft_crc32_shift(want, mark - at));
        at = mark + 1;
    }
    std::memcpy(bytes + len - 4, "abcd", 4);
    want = soft_crc32_by_table(bytes + len - 4, 4, soft_crc32_shift(want, len - 4 - at));
    EXPECT_EQ(crc(bytes, len, 0xA5A5F00Fu), want);
    munmap(map, len);
}
#endif

INSTANTIATE_TEST_SUITE_P(Implementations, Crc32, ::testing::ValuesIn(implementations()),
                         [](const ::testing::TestParamInfo<Implementation>& info) { return info.param.name; });

// The table loop itself against the bitwise reference, with random starts.
TEST(Crc32Table, MatchesBitwiseReference)
{
    soft_crc32_init();
    std::mt19937 gen(8);
    for (size_t len = 0; len <= 5000; len += 1 + len / 8) {
        auto bytes = random_bytes(len, static_cast<uint32_t>(len));
        uint32_t start = gen();
        ASSERT_EQ(table_crc(bytes, 0, len, start), bitwise_crc32(bytes.data(), len, start)) << "length " << len;
    }
}

// The table holds each path of this host, slowest first, so that the tests
// below and TAILSUM_CRC reach every one.
TEST(Crc32Implementations, ListsEveryPathOfThisHost)
{
    std::vector<std::string> names;
    size_t count;
    const Crc32Implementation* impl = soft_crc32_implementations(&count);
    for (size_t i = 0; i < count; i++)
        names.push_back(impl[i].name);
    std::vector<std::string> expected = {"table", "slicing"};
#if defined(__x86_64__) || defined(__i386__)
    expected.insert(expected.end(), {"pclmul", "vpclmul", "avx512_ymm", "avx512"});
#if defined(__x86_64__)
    expected.push_back("avx512_gfni");
#endif
#elif defined(__aarch64__)
    expected.insert(expected.end(), {"arm64_crc", "arm64_pmull"});
#endif
    EXPECT_EQ(names, expected);
}

// soft_crc32 picks the fastest implementation that the processor has; on
// AVX-512, the 256-bit one where 512-bit work lowers the clock.
TEST(Crc32Dispatch, SelectsFastestSupported)
{
    soft_crc32_init();
    std::string expected = "slicing";
    for (const Implementation& impl : implementations()) {
        std::string name = impl.name;
        if (name != "dispatch" && name != "table" && name != "slicing" && impl.supported())
            expected = name;  // listed from slower to faster
    }
#if defined(__x86_64__)
    if (expected == "avx512_gfni" && soft_crc32_gfni_rows_slower_here())
        expected = "avx512";
#endif
#if defined(__x86_64__) || defined(__i386__)
    if (soft_crc32_avx512_supported() && soft_crc32_zmm_lowers_clock())
        expected = "avx512_ymm";
#endif
    EXPECT_EQ(soft_crc32_implementation(), expected);
    std::printf("soft_crc32 uses %s here\n", soft_crc32_implementation());
}

#if defined(__x86_64__) || defined(__i386__)
TEST(Crc32Dispatch, KnowsTheProcessorsThatSlowDownForZmm)
{
    struct Case {
        bool intel;
        unsigned family, model;
        bool lowers;
    };
    const Case cases[] = {
        {true, 6, 0x55, true},    // Skylake-SP, Cascade Lake
        {true, 6, 0x6A, true},    // Ice Lake-SP
        {true, 6, 0x7E, true},    // Ice Lake client
        {true, 6, 0x8C, true},    // Tiger Lake
        {true, 6, 0x8F, false},   // Sapphire Rapids
        {true, 6, 0xAD, false},   // Granite Rapids
        {true, 6, 0x97, false},   // Alder Lake
        {false, 6, 0x6A, false},  // the same numbers from another vendor
        {false, 0x19, 0x11, false},  // Zen 4
        {false, 0x1A, 0x02, false},  // Zen 5
    };
    for (const Case& c : cases)
        EXPECT_EQ(soft_crc32_lowers_clock_for_zmm(c.intel, c.family, c.model), c.lowers)
            << (c.intel ? "Intel" : "other") << " family " << c.family << " model " << c.model;
}
#endif

#if defined(__x86_64__)
// The GFNI rows go where they were measured to help: from Zen 5 on.
TEST(Crc32Dispatch, TakesTheGfniRowsFromZen5On)
{
    struct Case {
        bool intel;
        unsigned family;
        bool helps;
    };
    const Case cases[] = {
        {true, 6, false},      // every Intel core with AVX-512
        {false, 0x19, false},  // Zen 4: not measured
        {false, 0x1A, true},   // Zen 5
        {false, 0x1B, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(soft_crc32_gfni_rows_help_for(c.intel, c.family), c.helps)
            << (c.intel ? "Intel" : "other") << " family " << c.family;
}
#endif

// Shifting a register past n zero bytes, and joining two pieces with it.
TEST(Crc32Shift, MatchesFeedingZerosAndJoinsPieces)
{
    soft_crc32_init();
    std::vector<unsigned char> zeros(5000, 0);
    std::mt19937 gen(9);
    for (size_t n : {0u, 1u, 2u, 3u, 4u, 7u, 8u, 100u, 1023u, 4999u}) {
        uint32_t start = gen();
        EXPECT_EQ(soft_crc32_shift(start, n), table_crc(zeros, 0, n, start)) << n << " zeros";
    }
    auto bytes = random_bytes(3000, 10);
    for (size_t split : {0u, 1u, 17u, 1500u, 2999u, 3000u}) {
        uint32_t first = table_crc(bytes, 0, split, 0x5555AAAAu);
        uint32_t second = table_crc(bytes, split, bytes.size() - split, 0);
        EXPECT_EQ(soft_crc32_shift(first, bytes.size() - split) ^ second, table_crc(bytes, 0, bytes.size(), 0x5555AAAAu))
            << "split " << split;
    }
    // Counts past 2^32, where a 32-bit count would wrap: shifting in two
    // steps gives the same as in one.
    const uint32_t start = 0x12345678u;
    EXPECT_EQ(soft_crc32_shift(start, 1ULL << 32), soft_crc32_shift(soft_crc32_shift(start, 1ULL << 31), 1ULL << 31));
    EXPECT_EQ(soft_crc32_shift(start, (1ULL << 32) + 5), soft_crc32_shift(soft_crc32_shift(start, 5), 1ULL << 32));
    EXPECT_NE(soft_crc32_shift(start, 1ULL << 32), start);
}

// The CRC of a run of one byte value from its length, against the reference
// that feeds the bytes one at a time, and that against the bitwise CRC of
// the run in memory; counts past 2^32 in two pieces against one.
TEST(Crc32Repeated, MatchesFeedingTheBytes)
{
    soft_crc32_init();
    std::mt19937 gen(11);
    for (unsigned byte : {0x00u, 0xFFu, 0x5Au, 0x01u, 0x80u}) {
        for (unsigned long long count : {0ULL, 1ULL, 2ULL, 3ULL, 4ULL, 7ULL, 8ULL, 255ULL, 256ULL, 1023ULL, 4096ULL,
                                         65537ULL, (1ULL << 20) + 3}) {
            for (uint32_t start : {0u, 0xFFFFFFFFu, static_cast<uint32_t>(gen())}) {
                const unsigned char b = static_cast<unsigned char>(byte);
                const uint32_t reference = soft_crc32_repeated_by_table(b, count, start);
                EXPECT_EQ(soft_crc32_repeated(b, count, start), reference)
                    << count << " bytes 0x" << std::hex << byte << " from 0x" << start;
                if (count <= 4096) {
                    const std::vector<unsigned char> run(static_cast<size_t>(count), b);
                    EXPECT_EQ(reference, bitwise_crc32(run.data(), run.size(), start)) << count;
                }
            }
        }
    }
    const uint32_t start = 0x12345678u;
    for (unsigned long long count : {1ULL << 32, (1ULL << 40) + 12345, ~0ULL}) {
        const unsigned long long first = count / 3;
        EXPECT_EQ(soft_crc32_repeated(0xFF, count, start),
                  soft_crc32_repeated(0xFF, count - first, soft_crc32_repeated(0xFF, first, start)))
            << count;
    }
}

// CRC-32/MPEG-2's run of one byte value from its length, against the
// bitwise CRC of the run in memory; a long run in two pieces against one.
TEST(Crc32Mpeg2Repeated, MatchesFeedingTheBytes)
{
    soft_crc32_init();
    for (unsigned byte : {0x00u, 0xFFu, 0x5Au, 0x01u, 0x80u}) {
        for (size_t count : {0u, 1u, 3u, 4u, 255u, 4096u, 65537u}) {
            for (uint32_t start : {0u, 0xFFFFFFFFu, 0x12345678u}) {
                const std::vector<unsigned char> run(count, static_cast<unsigned char>(byte));
                EXPECT_EQ(crc32_mpeg2_repeated(static_cast<unsigned char>(byte), count, start),
                          bitwise_crc32_mpeg2(run.data(), run.size(), start))
                    << count << " bytes 0x" << std::hex << byte << " from 0x" << start;
            }
        }
    }
    const unsigned long long count = (1ULL << 40) + 12345;
    EXPECT_EQ(crc32_mpeg2_repeated(0xFF, count, 0xFFFFFFFFu),
              crc32_mpeg2_repeated(0xFF, count - 1000, crc32_mpeg2_repeated(0xFF, 1000, 0xFFFFFFFFu)));
}

TEST(Crc32Table, InitIsIdempotent)
{
    soft_crc32_init();
    soft_crc32_init();
    EXPECT_EQ(soft_crc32_by_table("123456789", 9, 0), 0x2DFD2D88u);
}

// The other CRC-32s, each implementation against its bitwise definition.
struct OtherCrc {
    const char* name;
    CrcFunction crc;
    bool (*supported)();
    uint32_t (*reference)(const unsigned char*, size_t, uint32_t);
};

void PrintTo(const OtherCrc& impl, std::ostream* os) { *os << impl.name; }

#if defined(__x86_64__) || defined(__i386__)
bool pclmul() { return soft_crc32_pclmul_supported(); }
#endif
#if defined(__aarch64__)
bool arm64_crc() { return soft_crc32_arm64_crc_supported(); }
#endif

const OtherCrc kOtherCrcs[] = {
    {"mpeg2", crc32_mpeg2, always, bitwise_crc32_mpeg2},
    {"mpeg2_table", crc32_mpeg2_by_table, always, bitwise_crc32_mpeg2},
    {"mpeg2_words", crc32_mpeg2_words, always, bitwise_crc32_mpeg2_words},
    {"mpeg2_words_table", crc32_mpeg2_words_by_table, always, bitwise_crc32_mpeg2_words},
    {"crc32c", crc32c, always, bitwise_crc32c},
    {"crc32c_table", crc32c_by_table, always, bitwise_crc32c},
    {"mpeg2_slicing", crc32_mpeg2_by_slicing, always, bitwise_crc32_mpeg2},
    {"mpeg2_words_slicing", crc32_mpeg2_words_by_slicing, always, bitwise_crc32_mpeg2_words},
    {"crc32c_slicing", crc32c_by_slicing, always, bitwise_crc32c},
#if defined(__x86_64__) || defined(__i386__)
    {"mpeg2_pclmul", crc32_mpeg2_pclmul, pclmul, bitwise_crc32_mpeg2},
    {"mpeg2_words_pclmul", crc32_mpeg2_words_pclmul, pclmul, bitwise_crc32_mpeg2_words},
    {"mpeg2_vpclmul", crc32_mpeg2_vpclmul, soft_crc32_vpclmul_supported, bitwise_crc32_mpeg2},
    {"mpeg2_words_vpclmul", crc32_mpeg2_words_vpclmul, soft_crc32_vpclmul_supported, bitwise_crc32_mpeg2_words},
    {"crc32c_sse42", crc32c_sse42, crc32c_sse42_supported, bitwise_crc32c},
#endif
#if defined(__aarch64__)
    {"crc32c_arm64", crc32c_arm64, arm64_crc, bitwise_crc32c},
#endif
};

class OtherCrc32 : public ::testing::TestWithParam<OtherCrc> {
protected:
    void SetUp() override
    {
        soft_crc32_init();
        if (!GetParam().supported())
            GTEST_SKIP() << GetParam().name << " is not supported by this processor";
    }
    uint32_t crc(const unsigned char* data, size_t len, uint32_t start) const
    {
        return GetParam().crc(data, static_cast<int>(len), start);
    }
    uint32_t reference(const unsigned char* data, size_t len, uint32_t start) const
    {
        return GetParam().reference(data, len, start);
    }
};

// The catalogued check values of "123456789", through each definition's
// initial value and final XOR; the words case on "12345678" (two words).
TEST_P(OtherCrc32, CheckValues)
{
    const std::string name = GetParam().name;
    const unsigned char* digits = reinterpret_cast<const unsigned char*>("123456789");
    if (name.rfind("mpeg2_words", 0) == 0) {
        const unsigned char swapped[8] = {'4', '3', '2', '1', '8', '7', '6', '5'};
        EXPECT_EQ(crc(swapped, 8, 0xFFFFFFFFu), crc32_mpeg2_by_table("12345678", 8, 0xFFFFFFFFu));
        EXPECT_EQ(crc(digits, 9, 0xFFFFFFFFu), crc(digits, 8, 0xFFFFFFFFu)) << "the ninth byte is no word";
    } else if (name.rfind("mpeg2", 0) == 0) {
        EXPECT_EQ(crc(digits, 9, 0xFFFFFFFFu), 0x0376E6E7u);               // CRC-32/MPEG-2
        EXPECT_EQ(crc(digits, 9, 0xFFFFFFFFu) ^ 0xFFFFFFFFu, 0xFC891918u);  // CRC-32/BZIP2
    } else {
        EXPECT_EQ(crc(digits, 9, 0xFFFFFFFFu) ^ 0xFFFFFFFFu, 0xE3069283u);  // CRC-32/ISCSI
    }
    EXPECT_EQ(crc(digits, 0, 0x12345678u), 0x12345678u);
    EXPECT_EQ(GetParam().crc(digits, -1, 0x12345678u), 0x12345678u);
}

TEST_P(OtherCrc32, MatchesBitwiseOnEveryLengthUpTo1100)
{
    auto bytes = random_bytes(1100 + 64, 21);
    std::mt19937 gen(22);
    for (size_t len = 0; len <= 1100; len++) {
        uint32_t start = gen();
        size_t offset = gen() % 64;
        ASSERT_EQ(crc(bytes.data() + offset, len, start), reference(bytes.data() + offset, len, start))
            << "length " << len << " offset " << offset;
    }
}

TEST_P(OtherCrc32, MatchesBitwiseOnLargeBuffersAndPieces)
{
    const size_t len = (size_t{1} << 20) + 13;
    auto bytes = random_bytes(len, 23);
    const uint32_t whole = reference(bytes.data(), len, 0xFFFFFFFFu);
    EXPECT_EQ(crc(bytes.data(), len, 0xFFFFFFFFu), whole);
    // Around the fold groups and the three CRC-32C streams of 4 KiB.
    for (size_t n : {127u, 128u, 129u, 12287u, 12288u, 12289u, 24583u})
        EXPECT_EQ(crc(bytes.data() + 1, n, 0x5EED1234u), reference(bytes.data() + 1, n, 0x5EED1234u)) << n;
    // Continued across a split of whole words.
    for (size_t split : {size_t{0}, size_t{4}, size_t{64}, size_t{1000}, len / 4 * 4}) {
        uint32_t first = crc(bytes.data(), split, 0xFFFFFFFFu);
        EXPECT_EQ(crc(bytes.data() + split, len - split, first), whole) << "split " << split;
    }
}

INSTANTIATE_TEST_SUITE_P(Implementations, OtherCrc32, ::testing::ValuesIn(kOtherCrcs),
                         [](const ::testing::TestParamInfo<OtherCrc>& info) { return info.param.name; });

TEST(OtherCrc32Dispatch, SelectsFastestSupported)
{
    soft_crc32_init();
    std::string mpeg2 = "slicing", castagnoli = "slicing";
#if defined(__x86_64__) || defined(__i386__)
    if (soft_crc32_vpclmul_supported())
        mpeg2 = "vpclmul";
    else if (soft_crc32_pclmul_supported())
        mpeg2 = "pclmul";
    if (crc32c_sse42_supported())
        castagnoli = "sse42";
#endif
#if defined(__aarch64__)
    if (soft_crc32_arm64_crc_supported())
        castagnoli = "arm64_crc";
#endif
    EXPECT_EQ(crc32_mpeg2_implementation(), mpeg2);
    EXPECT_EQ(crc32c_implementation(), castagnoli);
}

// The shifts join pieces of each CRC, and soft_crc32_unshift undoes
// soft_crc32_shift.
TEST(OtherCrc32Shift, JoinsPiecesAndUndoes)
{
    soft_crc32_init();
    auto bytes = random_bytes(3000, 24);
    for (size_t split : {0u, 4u, 16u, 1500u, 2996u, 3000u}) {
        const size_t rest = bytes.size() - split;
        EXPECT_EQ(crc32_mpeg2_shift(bitwise_crc32_mpeg2(bytes.data(), split, 0xFFFFFFFFu), rest) ^
                      bitwise_crc32_mpeg2(bytes.data() + split, rest, 0),
                  bitwise_crc32_mpeg2(bytes.data(), bytes.size(), 0xFFFFFFFFu))
            << "split " << split;
        EXPECT_EQ(crc32_mpeg2_shift(bitwise_crc32_mpeg2_words(bytes.data(), split, 0xFFFFFFFFu), rest) ^
                      bitwise_crc32_mpeg2_words(bytes.data() + split, rest, 0),
                  bitwise_crc32_mpeg2_words(bytes.data(), bytes.size(), 0xFFFFFFFFu))
            << "split " << split;
        EXPECT_EQ(crc32c_shift(bitwise_crc32c(bytes.data(), split, 0xFFFFFFFFu), rest) ^
                      bitwise_crc32c(bytes.data() + split, rest, 0),
                  bitwise_crc32c(bytes.data(), bytes.size(), 0xFFFFFFFFu))
            << "split " << split;
    }
    std::mt19937 gen(25);
    for (unsigned long long count : {0ULL, 1ULL, 4ULL, 5000ULL, (1ULL << 32) + 3}) {
        uint32_t r = gen();
        EXPECT_EQ(soft_crc32_unshift(soft_crc32_shift(r, count), count), r) << count;
        EXPECT_EQ(soft_crc32_shift(soft_crc32_unshift(r, count), count), r) << count;
    }
}

}  // namespace
