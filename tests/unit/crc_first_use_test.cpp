// A program linking only the CRC library, whose first call of a CRC comes
// before any soft_crc32_init: each case is one run (a fresh process), named
// by its argument, from CMake's table of runs with their TAILSUM_CRC.
//
// usage: crc_first_use_test CASE   prints "N passed, N failed"
#include "crc/soft_crc32.h"
#include "bitwise_crc32.h"
#include "bitwise_other_crcs.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

int passed = 0, failed = 0;

void expect(bool ok, const char* what)
{
    if (ok) {
        passed++;
    } else {
        failed++;
        std::printf("FAILED: %s\n", what);
    }
}

const unsigned char* digits() { return reinterpret_cast<const unsigned char*>("123456789"); }

// The catalogued check values, from each CRC's usual start.
void expect_check_values()
{
    expect(soft_crc32(digits(), 9, 0) == 0x2DFD2D88u, "soft_crc32 of 123456789");
    expect(crc32_mpeg2(digits(), 9, 0xFFFFFFFFu) == 0x0376E6E7u, "crc32_mpeg2 of 123456789");
    expect(crc32_mpeg2_words(digits(), 9, 0xFFFFFFFFu) == bitwise_crc32_mpeg2_words(digits(), 9, 0xFFFFFFFFu),
           "crc32_mpeg2_words of 123456789");
    expect((crc32c(digits(), 9, 0xFFFFFFFFu) ^ 0xFFFFFFFFu) == 0xE3069283u, "crc32c of 123456789");
    expect((soft_crc32_shift(soft_crc32(digits(), 4, 0), 5) ^ soft_crc32(digits() + 4, 5, 0)) == 0x2DFD2D88u,
           "soft_crc32_shift joining 1234 and 56789");
}

// Then soft_crc32_init keeps the choice that the first call made.
void expect_init_keeps_the_choice()
{
    const std::string before = soft_crc32_implementation();
    expect(soft_crc32_init(), "soft_crc32_init after the first call");
    expect(before == soft_crc32_implementation(), "the same implementation after soft_crc32_init");
    expect_check_values();
}

// Each function called first, then the rest.
void first_soft_crc32()
{
    expect(soft_crc32(digits(), 9, 0) == 0x2DFD2D88u, "soft_crc32 of 123456789, first");
    expect_check_values();
    expect_init_keeps_the_choice();
}

void first_crc32_mpeg2()
{
    expect(crc32_mpeg2(digits(), 9, 0xFFFFFFFFu) == 0x0376E6E7u, "crc32_mpeg2 of 123456789, first");
    expect_init_keeps_the_choice();
}

void first_crc32_mpeg2_words()
{
    const unsigned char swapped[8] = {'4', '3', '2', '1', '8', '7', '6', '5'};
    expect(crc32_mpeg2_words(swapped, 8, 0xFFFFFFFFu) == bitwise_crc32_mpeg2(digits(), 8, 0xFFFFFFFFu),
           "crc32_mpeg2_words of two words, first");
    expect_init_keeps_the_choice();
}

void first_crc32c()
{
    expect((crc32c(digits(), 9, 0xFFFFFFFFu) ^ 0xFFFFFFFFu) == 0xE3069283u, "crc32c of 123456789, first");
    expect_init_keeps_the_choice();
}

void first_implementation_name()
{
    const std::string name = soft_crc32_implementation();
    expect(!name.empty(), "soft_crc32_implementation names one, first");
    expect_init_keeps_the_choice();
}

// Threads that start together, each calling one of the CRCs first, over
// every length up to 300: all of them right, whichever makes the choice.
void first_calls_on_threads()
{
    std::vector<unsigned char> bytes(300);
    for (size_t i = 0; i < bytes.size(); i++)
        bytes[i] = static_cast<unsigned char>(i * 131 + 7);
    std::atomic<int> waiting{8};
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++) {
        threads.emplace_back([&, t] {
            waiting--;
            while (waiting.load() > 0) {
            }
            for (size_t len = 0; len <= bytes.size(); len++) {
                const unsigned char* p = bytes.data();
                const int n = static_cast<int>(len);
                bool ok = true;
                switch (t % 4) {
                case 0:
                    ok = soft_crc32(p, n, 0x1234u) == bitwise_crc32(p, len, 0x1234u);
                    break;
                case 1:
                    ok = crc32_mpeg2(p, n, 0x1234u) == bitwise_crc32_mpeg2(p, len, 0x1234u);
                    break;
                case 2:
                    ok = crc32_mpeg2_words(p, n, 0x1234u) == bitwise_crc32_mpeg2_words(p, len, 0x1234u);
                    break;
                default:
                    ok = crc32c(p, n, 0x1234u) == bitwise_crc32c(p, len, 0x1234u);
                }
                if (!ok)
                    wrong++;
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    expect(wrong.load() == 0, "every CRC right on every thread");
    expect_init_keeps_the_choice();
}

// Run with TAILSUM_CRC=slicing: the first call honours it, for the other
// CRCs too.
void first_call_honours_the_request()
{
    expect(soft_crc32(digits(), 9, 0) == 0x2DFD2D88u, "soft_crc32 of 123456789, first");
    expect(std::strcmp(soft_crc32_implementation(), "slicing") == 0, "soft_crc32 uses slicing");
    expect(std::strcmp(crc32_mpeg2_implementation(), "slicing") == 0, "crc32_mpeg2 uses slicing");
    expect(std::strcmp(crc32c_implementation(), "slicing") == 0, "crc32c uses slicing");
    expect(soft_crc32_refusal().empty(), "no refusal");
    expect_init_keeps_the_choice();
}

// Run with TAILSUM_CRC=no_such_crc: the first call is right all the same;
// soft_crc32_init then refuses, saying what the programs say.
void first_call_before_a_refusal()
{
    expect(soft_crc32(digits(), 9, 0) == 0x2DFD2D88u, "soft_crc32 of 123456789, first");
    expect_check_values();
    expect(!soft_crc32_init(), "soft_crc32_init refuses no_such_crc");
    const std::string said = soft_crc32_refusal();
    const std::string opening =
        "TAILSUM_CRC=no_such_crc: not a CRC-32 implementation that this processor runs; it runs: table slicing";
    expect(said.compare(0, opening.size(), opening) == 0, "the refusal's words");
    expect(said.find('\n') == std::string::npos, "the refusal is one line without its end");
    expect_check_values();
}

struct Case {
    const char* name;
    void (*run)();
};

const Case kCases[] = {
    {"soft_crc32", first_soft_crc32},
    {"crc32_mpeg2", first_crc32_mpeg2},
    {"crc32_mpeg2_words", first_crc32_mpeg2_words},
    {"crc32c", first_crc32c},
    {"implementation_name", first_implementation_name},
    {"threads", first_calls_on_threads},
    {"requested", first_call_honours_the_request},
    {"refused", first_call_before_a_refusal},
};

}  // namespace

int main(int argc, char** argv)
{
    for (const Case& c : kCases) {
        if (argc == 2 && std::strcmp(argv[1], c.name) == 0) {
            c.run();
            std::printf("%d passed, %d failed\n", passed, failed);
            return failed == 0 ? 0 : 1;
        }
    }
    std::fprintf(stderr, "usage: crc_first_use_test CASE (one of:");
    for (const Case& c : kCases)
        std::fprintf(stderr, " %s", c.name);
    std::fprintf(stderr, ")\n");
    return 2;
}
