// tailsum-check under a limit of its address space (ulimit -v): sealed
// HEX, S-record, UF2 and ELF images spanning 1 GiB with a few bytes of data
// check in memory bounded by their data, and an allocation that fails is an
// unreadable file, "out of memory", never an abort.
#include "crc/soft_crc32.h"
#include "image_files.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define TAILSUM_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TAILSUM_TEST_ASAN 1
#endif
#endif

namespace {

// Far below the 1 GiB that the images span.
const char kLimitKiB[] = "300000";

#ifndef _WIN32
// tailsum-check with args, its address space limited (by a shell's ulimit,
// as a user would).
RunResult check_limited(const TempDir& dir, const std::vector<std::string>& args)
{
    std::vector<std::string> shell = {"-c", std::string("ulimit -v ") + kLimitKiB + " && exec \"$0\" \"$@\"",
                                      TAILSUM_CHECK_BIN};
    shell.insert(shell.end(), args.begin(), args.end());
    RunConditions conditions;
    conditions.seconds = 60;
    return run_program("/bin/sh", dir, shell, {}, conditions);
}

#define SKIP_UNDER_AN_EMULATOR()                                                                                   \
    if (std::string(TAILSUM_EMULATOR) != "")                                                                       \
    GTEST_SKIP() << "runs under an emulator, which needs more address space than the limit"

#ifndef TAILSUM_TEST_ASAN
std::string le32(unsigned v)
{
    return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 24)};
}

// 16 bytes at 0 and 28 at 1 GiB less 32, then the trailer at the span's
// end: sealed, with the gap as 0xFF.
TEST(CheckMemory, SparseImagesCheckWithinTheLimit)
{
    SKIP_UNDER_AN_EMULATOR();
    soft_crc32_init();
    const std::string first = "sixteen bytes at", last = "twenty-eight bytes at the en";
    const unsigned far = (1u << 30) - 32;
    unsigned crc = soft_crc32(first.data(), static_cast<int>(first.size()), 0);
    crc = soft_crc32_repeated(0xFF, far - first.size(), crc);
    crc = soft_crc32(last.data(), static_cast<int>(last.size()), crc);
    const std::string tail = last + le32(crc);
    const std::vector<image_files::Piece> pieces = {{0, first}, {far, tail}};
    TempDir dir;
    write_file(dir / "sparse.hex", image_files::hex_of(pieces));
    write_file(dir / "sparse.srec", image_files::srec_of(pieces));
    write_file(dir / "sparse.uf2", image_files::uf2_of(pieces));
    write_file(dir / "sparse.elf", image_files::elf_of(pieces));
    for (const char* name : {"sparse.hex", "sparse.srec", "sparse.uf2", "sparse.elf"}) {
        SCOPED_TRACE(name);
        RunResult r = check_limited(dir, {dir / name});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, dir / name + ": OK\n");
        EXPECT_EQ(r.err, "");
        // Gaps of 0x00, and all but the last byte, which the diagnosis
        // reads whole: the image fails.
        for (const char* option : {"--fill=0x00", "--length=1073741823"}) {
            r = check_limited(dir, {option, dir / name});
            EXPECT_EQ(r.status, 1) << r.err;
            EXPECT_EQ(r.out, dir / name + ": FAILED\n");
            EXPECT_EQ(r.err.find("out of memory"), std::string::npos) << r.err;
        }
    }
}
#endif

// A file of 512 MiB that starts as HEX is read whole to be decoded, which
// the limit refuses: unreadable, out of memory.
TEST(CheckMemory, AnAllocationThatFailsIsOutOfMemory)
{
    SKIP_UNDER_AN_EMULATOR();
#ifdef TAILSUM_TEST_ASAN
    GTEST_SKIP() << "the address sanitizer reserves more address space than the limit";
#endif
    TempDir dir;
    write_file(dir / "big.hex", ":0400000001020304F2\n");
    ASSERT_EQ(truncate((dir / "big.hex").c_str(), 512LL << 20), 0);
    RunResult r = check_limited(dir, {dir / "big.hex"});
    EXPECT_EQ(r.status, 1);
    const std::string name = dir / "big.hex";
    EXPECT_EQ(r.out, name + ": FAILED open or read\n");
    EXPECT_EQ(r.err, "tailsum-check: " + name + ": out of memory\ntailsum-check: WARNING: 1 of 1 images did NOT match\n");
    r = check_limited(dir, {"--json", dir / "big.hex"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("\"status\": \"unreadable\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"error\": \"out of memory\"}"), std::string::npos) << r.out;
}
#endif

}  // namespace
