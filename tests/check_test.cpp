// tailsum-check end to end against its built binary, on images sealed by
// the built tailsum: exact standard output and error, and exit status.
#include "bitwise_crc32.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>
#ifndef _WIN32
#include <sys/statvfs.h>
#endif

namespace {

// Must stay byte for byte equal to the usage text in src/tailsum_check.cpp: the usage-error cases
// compare the whole of standard error with it, and CheckHelp expects the help to begin with it.
const std::string kUsage = "usage: tailsum-check [-q|--quiet] [-s|--status] [--] [FILE...]\n";

// Runs the built checker with args and hands it input as standard input. A non-null stdout_path
// sends the checker's output to that path instead of capturing it, so callers then expect an empty
// r.out.
RunResult run_check(const TempDir& dir, const std::vector<std::string>& args, const std::string& input = "",
                    const char* stdout_path = nullptr)
{
    RunConditions conditions;
    conditions.seconds = 60;
    conditions.stdout_path = stdout_path;
    return run_program(TAILSUM_CHECK_BIN, dir, args, {}, conditions, &input);
}

// Repeatable filler bytes: the same len and seed give the same string. The generator state lives
// in seed itself, wraps as unsigned arithmetic, and gives up bits 16 to 23 at each step, because
// the low bits of such a generator repeat after short periods.
std::string pattern(size_t len, unsigned seed)
{
    std::string bytes(len, '\0');
    for (char& b : bytes)
        b = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 16);
    return bytes;
}

// Seals bytes with the built tailsum into dir/name.
void seal(const TempDir& dir, const std::string& name, const std::string& bytes)
{
    write_file(dir / ".body", bytes);
    RunResult r = run_tool(dir, {dir / ".body", dir / name});
    // tailsum ends with 1, not 0, when the image was written completely. ASSERT_EQ returns from
    // the function it stands in, which must therefore return void; it does not end the calling
    // test.
    ASSERT_EQ(r.status, 1) << r.out;
    unlink((dir / ".body").c_str());
}

std::string sealed_bytes(const TempDir& dir, const std::string& bytes)
{
    seal(dir, ".sealed", bytes);
    std::string image = read_file(dir / ".sealed");
    unlink((dir / ".sealed").c_str());
    return image;
}

TEST(CheckSealed, ImagesOfManySizesAreOk)
{
    TempDir dir;
    std::vector<std::string> args;
    std::string expected;
    // A one-byte body gives a five-byte image, the shortest length the checker accepts. The other
    // sizes sit at or next to powers of two such as 16, 256 and 65536, and 300000 is a longer body
    // off such a boundary.
    for (size_t len : {1u, 2u, 3u, 15u, 16u, 17u, 255u, 256u, 4096u, 65537u, 300000u}) {
        std::string name = "img" + std::to_string(len);
        seal(dir, name, pattern(len, static_cast<unsigned>(len)));
        args.push_back(dir / name);
        // Built in the same order as args, since the checker prints its lines in argument order.
        expected += dir / name + ": OK\n";
    }
    RunResult r = run_check(dir, args);
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

// Any single flipped bit, anywhere in body or trailer, is found.
TEST(CheckSealed, EveryFlippedBitFails)
{
    TempDir dir;
    // With a register from 0 and no final XOR the CRC is linear: the damaged image's CRC is that
    // of the flipped bit alone, which is never 0. That is why a FAILED line can be expected for
    // each damaged copy.
    const std::string image = sealed_bytes(dir, pattern(40, 7));
    std::vector<std::string> args;
    std::string expected;
    // The image has 40 + 4 = 44 bytes, or 352 bits. Taking every third bit gives 118 files, from
    // bit 0 to bit 351, the last one of the trailer. As 3 and 8 share no factor, all eight
    // positions within a byte get their turn.
    for (size_t bit = 0; bit < image.size() * 8; bit += 3) {
        std::string damaged = image;
        // Bit 12, for example, is byte 1 with mask 1 << 4, that is 0x10.
        damaged[bit / 8] = static_cast<char>(damaged[bit / 8] ^ (1 << (bit % 8)));
        std::string name = "bit" + std::to_string(bit);
        write_file(dir / name, damaged);
        args.push_back(dir / name);
        expected += dir / name + ": FAILED\n";
    }
    RunResult r = run_check(dir, args);
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tailsum-check: WARNING: " + std::to_string(args.size()) + " of " +
                         std::to_string(args.size()) + " images did NOT match\n");
}

// In a case's strings, {dir} stands for its temporary directory; files are
// made by setup.
struct Case {
    // Also the name of the generated test, so it must be unique in the table and hold only
    // letters, digits and underscores.
    const char* name;
    // May be null for a case that needs no files; the test body checks before calling it.
    std::function<void(const TempDir&)> setup;
    std::vector<std::string> args;
    std::string input;  // standard input
    std::string expected_out;
    std::string expected_err;
    int expected_status;
    // The default lets rows leave this last field out.
    const char* stdout_path = nullptr;  // standard output goes there, not captured
};

std::string expand(std::string s, const TempDir& dir)
{
    // Each search starts again from the front, so the loop ends only because the directory's path
    // does not itself contain {dir}. The 5 is the length of that placeholder.
    for (size_t at; (at = s.find("{dir}")) != std::string::npos;)
        s.replace(at, 5, dir.path);
    return s;
}

// Makes two sealed images and four altered copies of the first. Cases name the files they need,
// and the rest lie unused in the directory.
void good_and_bad(const TempDir& d)
{
    seal(d, "good", "firmware image");
    std::string image = read_file(d / "good");
    write_file(d / "cut", image.substr(0, image.size() - 1));
    // After the whole image the register is 0, and a nonzero byte then moves it away from 0.
    write_file(d / "added", image + "\x01");
    write_file(d / "erased_padding", image + std::string(16, '\xff'));
    // Zeros after the trailer keep the check at 0: a limit of the format.
    write_file(d / "zero_padding", image + std::string(16, '\0'));
    seal(d, "good2", "another");
}

// Three body bytes and their trailer, least significant byte first, so the CRC of "abc" is
// 0xCA6598D0. Being written out here, it needs no run of tailsum.
const std::string kAbcSealed("abc\xd0\x98\x65\xca", 7);

// A sealed image larger than the reading block, for a pipe. Its trailer
// must not end in 0x00, or cutting that byte would leave it sealed.
std::string sealed_pattern(size_t len)
{
    std::string image = pattern(len, 98);
    // Computed in this process rather than by running tailsum, so the image can be built during
    // static initialization, before any test has a directory.
    uint32_t crc = bitwise_crc32(reinterpret_cast<const unsigned char*>(image.data()), image.size(), 0);
    // Least significant byte first, as tailsum writes it: a CRC of 0x11223344 would append 44 33
    // 22 11.
    for (int i = 0; i < 4; i++)
        image += static_cast<char>(crc >> (8 * i));
    return image;
}

// A body of 3 MiB plus the trailer, 3145732 bytes. It must be defined above kCases, which copies
// it while initializing; objects in one source file are initialized in order of definition.
const std::string kLargeSealed = sealed_pattern(3 << 20);

// Guards what LargeImageThroughPipeCutShort relies on. If a new seed or length makes this fail,
// choose another one.
TEST(CheckFixtures, LargeImageTrailerDoesNotEndInZero) { EXPECT_NE(kLargeSealed.back(), '\0'); }

// Where a case has both read errors and a summary, the errors come first on standard error,
// because the checker reads every file before it prints any result.
const Case kCases[] = {
    {"GoodAndDamaged", good_and_bad,
     {"{dir}/good", "{dir}/cut", "{dir}/added", "{dir}/erased_padding", "{dir}/zero_padding"}, "",
     "{dir}/good: OK\n{dir}/cut: FAILED\n{dir}/added: FAILED\n{dir}/erased_padding: FAILED\n"
     "{dir}/zero_padding: OK\n",
     "tailsum-check: WARNING: 3 of 5 images did NOT match\n", 1},
    {"ShortFilesAreNeverSealed",
     [](const TempDir& d) {
         // Zero bytes leave the register at 0, so the CRC alone would pass all five files; only
         // the five-byte minimum rejects them. The next case adds one more zero and passes.
         for (int len = 0; len <= 4; len++)
             write_file(d / ("len" + std::to_string(len)), std::string(static_cast<size_t>(len), '\0'));
     },
     {"{dir}/len0", "{dir}/len1", "{dir}/len2", "{dir}/len3", "{dir}/len4"}, "",
     "{dir}/len0: FAILED\n{dir}/len1: FAILED\n{dir}/len2: FAILED\n{dir}/len3: FAILED\n{dir}/len4: FAILED\n",
     "tailsum-check: WARNING: 5 of 5 images did NOT match\n", 1},
    {"FiveZeroBytesAreSealed", [](const TempDir& d) { write_file(d / "z", std::string(5, '\0')); },
     {"{dir}/z"}, "", "{dir}/z: OK\n", "", 0},
    {"MissingFileAndDirectoryAmongGoodOnes", good_and_bad,
     {"{dir}/good", "{dir}/missing", "{dir}/good2", "{dir}", "{dir}/good"}, "",
     "{dir}/good: OK\n{dir}/missing: FAILED open or read\n{dir}/good2: OK\n{dir}: FAILED open or read\n"
     "{dir}/good: OK\n",
     "tailsum-check: {dir}/missing: No such file or directory\ntailsum-check: {dir}: Is a directory\n"
     "tailsum-check: WARNING: 2 of 5 images did NOT match\n",
     1},
    {"StandardInputWithoutArguments", nullptr, {}, kAbcSealed, "-: OK\n", "", 0},
    {"StandardInputAsDash", good_and_bad, {"{dir}/good", "-"}, "abc", "{dir}/good: OK\n-: FAILED\n",
     "tailsum-check: WARNING: 1 of 2 images did NOT match\n", 1},
    {"LargeImageThroughPipe", nullptr, {"-"}, kLargeSealed, "-: OK\n", "", 0},
    {"LargeImageThroughPipeCutShort", nullptr, {}, kLargeSealed.substr(0, kLargeSealed.size() - 1),
     "-: FAILED\n", "tailsum-check: WARNING: 1 of 1 images did NOT match\n", 1},
    {"QuietDropsOkLines", good_and_bad, {"-q", "{dir}/good", "{dir}/cut", "{dir}/good2"}, "",
     "{dir}/cut: FAILED\n", "tailsum-check: WARNING: 1 of 3 images did NOT match\n", 1},
    {"QuietLongAllGood", good_and_bad, {"--quiet", "{dir}/good", "{dir}/good2"}, "", "", "", 0},
    {"StatusPrintsNothing", good_and_bad, {"-s", "{dir}/good", "{dir}/cut"}, "", "", "", 1},
    {"StatusLongAllGood", good_and_bad, {"--status", "{dir}/good"}, "", "", "", 0},
    {"StatusStillGivesReadErrors", nullptr, {"--status", "{dir}/missing"}, "", "",
     "tailsum-check: {dir}/missing: No such file or directory\n", 1},
    {"OptionsAfterFiles", good_and_bad, {"{dir}/good", "-q"}, "", "", "", 0},
    {"DoubleDashEndsOptions",
     [](const TempDir& d) {
         seal(d, "-q", "x");
     },
     {"--", "{dir}/-q"}, "", "{dir}/-q: OK\n", "", 0},
    {"DoubleDashThenDashIsStandardInput", nullptr, {"--", "-"}, kAbcSealed, "-: OK\n", "", 0},
    {"UnknownLongOption", nullptr, {"--frobnicate", "x"}, "", "",
     "tailsum-check: unknown option '--frobnicate'\n" + kUsage, 2},
    {"UnknownShortOption", nullptr, {"-x"}, "", "", "tailsum-check: unknown option '-x'\n" + kUsage, 2},
    {"LongOptionGivenAnArgument", nullptr, {"--quiet=1", "x"}, "", "",
     "tailsum-check: option '--quiet' doesn't allow an argument\n" + kUsage, 2},
    {"AbbreviatedOptionGivenAnArgument", nullptr, {"--stat=yes"}, "", "",
     "tailsum-check: option '--stat' doesn't allow an argument\n" + kUsage, 2},
    {"HelpGivenAnArgument", nullptr, {"--help=all"}, "", "",
     "tailsum-check: option '--help' doesn't allow an argument\n" + kUsage, 2},
#ifndef _WIN32
    // Names that Windows does not allow (a colon, a line feed, a carriage
    // return; a backslash separates folders there).
    // A name with a line feed could otherwise print a line of its own that
    // reads as a result; escaped names start their line with a backslash.
    {"NameWithLineFeedCannotForgeALine",
     [](const TempDir& d) { seal(d, "fw.sealed: OK\nz", "firmware"); },
     {"{dir}/fw.sealed: OK\nz", "{dir}/x\ny"}, "",
     "\\{dir}/fw.sealed: OK\\nz: OK\n\\{dir}/x\\ny: FAILED open or read\n",
     "\\tailsum-check: {dir}/x\\ny: No such file or directory\n"
     "tailsum-check: WARNING: 1 of 2 images did NOT match\n",
     1},
    {"NameWithBackslash", [](const TempDir& d) { seal(d, "fw\\n.sealed", "firmware"); },
     {"{dir}/fw\\n.sealed"}, "", "\\{dir}/fw\\\\n.sealed: OK\n", "", 0},
    // A carriage return could let a name overwrite its result on a terminal.
    {"NameWithCarriageReturn", [](const TempDir& d) { seal(d, "fw\r.sealed", "firmware"); },
     {"{dir}/fw\r.sealed", "{dir}/x\ry: OK\r"}, "",
     "\\{dir}/fw\\r.sealed: OK\n\\{dir}/x\\ry: OK\\r: FAILED open or read\n",
     "\\tailsum-check: {dir}/x\\ry: OK\\r: No such file or directory\n"
     "tailsum-check: WARNING: 1 of 2 images did NOT match\n",
     1},
#endif
    {"Version", nullptr, {"--version"}, "", "tailsum-check " TAILSUM_VERSION "\n", "", 0},
    // Output that cannot be written fails the run, whatever it was.
    {"HelpToFullDevice", nullptr, {"--help"}, "", "", "tailsum-check: write error: No space left on device\n", 1,
     "/dev/full"},
    {"VersionToFullDevice", nullptr, {"--version"}, "", "", "tailsum-check: write error: No space left on device\n",
     1, "/dev/full"},
    {"ResultsToFullDevice", good_and_bad, {"{dir}/good", "{dir}/good2"}, "", "",
     "tailsum-check: write error: No space left on device\n", 1, "/dev/full"},
    {"FailedResultsToFullDevice", good_and_bad, {"{dir}/good", "{dir}/cut"}, "", "",
     "tailsum-check: WARNING: 1 of 2 images did NOT match\n"
     "tailsum-check: write error: No space left on device\n",
     1, "/dev/full"},
    {"StatusWritesNothingToFullDevice", good_and_bad, {"--status", "{dir}/good"}, "", "", "", 0, "/dev/full"},
};

// GoogleTest finds this through the namespace of Case, so the two must stay together. Without it,
// a parameter is printed as a dump of the object's raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Check : public ::testing::TestWithParam<Case> {};

TEST_P(Check, Run)
{
    const Case& c = GetParam();
    // Skips the case on systems that lack the device, such as /dev/full.
    if (c.stdout_path != nullptr && access(c.stdout_path, W_OK) != 0)
        GTEST_SKIP() << "needs " << c.stdout_path;
    TempDir dir;
    // Calling an empty std::function would throw.
    if (c.setup)
        c.setup(dir);
    std::vector<std::string> args;
    // Only the arguments and the expected texts have {dir} replaced; the standard input is passed
    // on as it stands.
    for (const std::string& a : c.args)
        args.push_back(expand(a, dir));
    RunResult r = run_check(dir, args, c.input, c.stdout_path);
    EXPECT_EQ(r.out, expand(c.expected_out, dir));
    EXPECT_EQ(r.err, expand(c.expected_err, dir));
    EXPECT_EQ(r.status, c.expected_status);
}

// Names each test after its row, for example EndToEnd/Check.Run/GoodAndDamaged, instead of by its
// index.
INSTANTIATE_TEST_SUITE_P(EndToEnd, Check, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

TEST(CheckHelp, GoesToStandardOutput)
{
    TempDir dir;
    RunResult r = run_check(dir, {"--help"});
    // rfind from position 0 can match only at the very start, so this is a prefix test; the help
    // text after the usage line may change freely.
    EXPECT_EQ(r.out.rfind(kUsage, 0), 0u) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

#ifndef _WIN32
// A sealed image larger than 4 GiB, so that no 32-bit length or offset can
// hold it: a hole followed by "abcde" and its trailer (leading zeros leave
// a zero register alone).
TEST(CheckLarge, SparseImageBeyond4GiB)
{
    TempDir dir;
    struct statvfs fs;
    ASSERT_EQ(statvfs(dir.path.c_str(), &fs), 0);
    // The casts widen both factors before they are multiplied. 5 GiB covers the file, which is a
    // little over 4 GiB, even when every byte takes up space.
    if (static_cast<long long>(fs.f_bavail) * static_cast<long long>(fs.f_frsize) < 5 * (1LL << 30))
        GTEST_SKIP() << "needs 5 GiB free in case the file system cannot hold a hole";
    // 4294971401 bytes; cut to 32 bits this would be 4105. The final 9 are the five letters and
    // the four trailer bytes.
    const long long size = (1LL << 32) + 4096 + 9;
    const std::string path = dir / "big";
    make_sparse_file(path, size);
    std::string tail = "abcde";
    uint32_t crc = bitwise_crc32(reinterpret_cast<const unsigned char*>(tail.data()), tail.size(), 0);
    for (int i = 0; i < 4; i++)
        tail += static_cast<char>(crc >> (8 * i));
    // Opened without O_TRUNC, which would discard the hole.
    int fd = open(path.c_str(), O_WRONLY);
    ASSERT_EQ(pwrite(fd, tail.data(), tail.size(), size - 9), 9);
    close(fd);

    RunResult r = run_check(dir, {path});
    EXPECT_EQ(r.out, path + ": OK\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);

    // One byte of the hole changed: no longer sealed.
    fd = open(path.c_str(), O_WRONLY);
    // Just past 4 GiB and still inside the hole, as the tail starts 4096 bytes after that mark. An
    // offset cut to 32 bits would land on byte 1.
    ASSERT_EQ(pwrite(fd, "\x01", 1, (1LL << 32) + 1), 1);
    close(fd);
    // The quiet option drops only OK lines, so the FAILED line is still expected.
    r = run_check(dir, {"-q", path});
    EXPECT_EQ(r.out, path + ": FAILED\n");
    EXPECT_EQ(r.status, 1);
}
#endif

}  // namespace
