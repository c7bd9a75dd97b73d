// tailsum-check end to end against its built binary, on images sealed by
// the built tailsum: exact standard output and error, and exit status.
#include "crc/soft_crc32.h"
#include "image_files.h"
#include "sealed_images.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>
#ifndef _WIN32
#include <sys/statvfs.h>
#endif

namespace {

const std::string kUsage =
    "usage: tailsum-check [-q|--quiet] [-s|--status] [--json] [--raw] [--fill B] [--length N] [--] [FILE...]\n"
    "       tailsum-check [-q|--quiet] [-s|--status] [--json] [--fill B] [--expect FILE] [--timeout SECONDS]\n"
    "                     --remote TARGET --address ADDR --length N\n";

RunResult run_check(const TempDir& dir, const std::vector<std::string>& args, const std::string& input = "",
                    const char* stdout_path = nullptr)
{
    RunConditions conditions;
    conditions.seconds = 60;
    conditions.stdout_path = stdout_path;
    return run_program(TAILSUM_CHECK_BIN, dir, args, {}, conditions, &input);
}

// Seals bytes with the built tailsum into dir/name.
void seal(const TempDir& dir, const std::string& name, const std::string& bytes)
{
    write_file(dir / ".body", bytes);
    RunResult r = run_tool(dir, {dir / ".body", dir / name});
    ASSERT_EQ(r.status, 1) << r.out;
    unlink((dir / ".body").c_str());
}

TEST(CheckSealed, ImagesOfManySizesAreOk)
{
    TempDir dir;
    std::vector<std::string> args;
    std::string expected;
    for (size_t len : {1u, 2u, 3u, 15u, 16u, 17u, 255u, 256u, 4096u, 65537u, 300000u}) {
        std::string name = "img" + std::to_string(len);
        seal(dir, name, pattern(len, static_cast<unsigned>(len)));
        args.push_back(dir / name);
        expected += dir / name + ": OK\n";
    }
    RunResult r = run_check(dir, args);
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

// In a case's strings, {dir} stands for its temporary directory; files are
// made by setup.
struct Case {
    const char* name;
    std::function<void(const TempDir&)> setup;
    std::vector<std::string> args;
    std::string input;  // standard input
    std::string expected_out;
    std::string expected_err;
    int expected_status;
    bool stdout_full = false;  // standard output a node like /dev/full in the folder, not captured
};

std::string expand(std::string s, const TempDir& dir)
{
    for (size_t at; (at = s.find("{dir}")) != std::string::npos;)
        s.replace(at, 5, dir.path);
    return s;
}

// --json's CRC-32/MPEG-2 field of bytes, with the ", " before it.
std::string mpeg2_field(const std::string& bytes) { return ", \"crc32_mpeg2\": \"" + hex32(mpeg2_crc(bytes)) + "\""; }

const std::string kLsbFirst = ", \"byte_order\": \"least-significant-first\"";
const std::string kMsbFirst = ", \"byte_order\": \"most-significant-first\"";

const std::string kAbcSealed("abc\xd0\x98\x65\xca", 7);

// A sealed image larger than the reading block, for a pipe. Its trailer
// must not end in 0x00, or cutting that byte would leave it sealed.
std::string sealed_pattern(size_t len)
{
    std::string image = pattern(len, 98);
    uint32_t crc = bytewise_crc32(reinterpret_cast<const unsigned char*>(image.data()), image.size(), 0);
    for (int i = 0; i < 4; i++)
        image += static_cast<char>(crc >> (8 * i));
    return image;
}

const std::string kLargeSealed = sealed_pattern(3 << 20);

TEST(CheckFixtures, LargeImageTrailerDoesNotEndInZero) { EXPECT_NE(kLargeSealed.back(), '\0'); }

// good_and_bad's damaged images.
const std::string kGood = sealed_of("firmware image");
const std::string kCut = kGood.substr(0, kGood.size() - 1);
const std::string kAdded = kGood + "\x01";

void good_and_bad(const TempDir& d)
{
    seal(d, "good", "firmware image");
    EXPECT_EQ(read_file(d / "good"), kGood);
    write_file(d / "cut", kCut);
    write_file(d / "added", kAdded);
    write_file(d / "erased_padding", kGood + std::string(16, '\xff'));
    // Zeros after the trailer keep the check at 0: a limit of the format.
    write_file(d / "zero_padding", kGood + std::string(16, '\0'));
    seal(d, "good2", "another");
}

// The line of a failed image that no cause explains.
std::string unexplained_line(const std::string& name, const std::string& image)
{
    return "tailsum-check: " + name + ": " + unexplained(image) + "\n";
}

const Case kCases[] = {
    {"GoodAndDamaged", good_and_bad,
     {"{dir}/good", "{dir}/cut", "{dir}/added", "{dir}/erased_padding", "{dir}/zero_padding"}, "",
     "{dir}/good: OK\n{dir}/cut: FAILED\n{dir}/added: FAILED\n{dir}/erased_padding: FAILED\n"
     "{dir}/zero_padding: OK\n",
     unexplained_line("{dir}/cut", kCut) + unexplained_line("{dir}/added", kAdded) +
     "tailsum-check: {dir}/erased_padding: a sealed image of 18 bytes followed by 16 fill bytes 0xFF: pad before "
     "sealing (tailsum-pack --pad-to, or PAD_TO of tailsum_seal); for a readback of flash, check the image's bytes alone "
     "(tailsum-check --length 18) (padded-after-seal)\n"
     "tailsum-check: WARNING: 3 of 5 images did NOT match\n",
     1},
    {"MissingFileAndDirectoryAmongGoodOnes", good_and_bad,
     {"{dir}/good", "{dir}/missing", "{dir}/good2", "{dir}", "{dir}/good"}, "",
     "{dir}/good: OK\n{dir}/missing: FAILED open or read\n{dir}/good2: OK\n{dir}: FAILED open or read\n"
     "{dir}/good: OK\n",
     "tailsum-check: {dir}/missing: No such file or directory\ntailsum-check: {dir}: Is a directory\n"
     "tailsum-check: WARNING: 2 of 5 images did NOT match\n",
     1},
    {"StandardInputWithoutArguments", nullptr, {}, kAbcSealed, "-: OK\n", "", 0},
    {"StandardInputAsDash", good_and_bad, {"{dir}/good", "-"}, "abc", "{dir}/good: OK\n-: FAILED\n",
     "tailsum-check: -: 3 bytes: a sealed image has at least 5\n"
     "tailsum-check: WARNING: 1 of 2 images did NOT match\n", 1},
    {"LargeImageThroughPipe", nullptr, {"-"}, kLargeSealed, "-: OK\n", "", 0},
    {"LargeImageThroughPipeCutShort", nullptr, {}, kLargeSealed.substr(0, kLargeSealed.size() - 1),
     "-: FAILED\n",
     unexplained_line("-", kLargeSealed.substr(0, kLargeSealed.size() - 1)) +
         "tailsum-check: WARNING: 1 of 1 images did NOT match\n",
     1},
    {"QuietDropsOkLines", good_and_bad, {"-q", "{dir}/good", "{dir}/cut", "{dir}/good2"}, "",
     "{dir}/cut: FAILED\n",
     unexplained_line("{dir}/cut", kCut) + "tailsum-check: WARNING: 1 of 3 images did NOT match\n", 1},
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
    {"UnknownOptionsWithTerminalControls", nullptr, {"--\x1b[2K"}, "", "",
     "\\tailsum-check: unknown option '--\\033[2K'\n" + kUsage, 2},
    {"UnknownShortOptionThatIsAControl", nullptr, {"-\x1b"}, "", "",
     "\\tailsum-check: unknown option '-\\033'\n" + kUsage, 2},
    {"LongOptionGivenAnArgument", nullptr, {"--quiet=1", "x"}, "", "",
     "tailsum-check: option '--quiet' doesn't allow an argument\n" + kUsage, 2},
    {"AbbreviatedOptionGivenAnArgument", nullptr, {"--stat=yes"}, "", "",
     "tailsum-check: option '--stat' doesn't allow an argument\n" + kUsage, 2},
    {"HelpGivenAnArgument", nullptr, {"--help=all"}, "", "",
     "tailsum-check: option '--help' doesn't allow an argument\n" + kUsage, 2},
    {"FillWithoutItsByte", nullptr, {"--fill"}, "", "", "tailsum-check: option '--fill' requires an argument\n" + kUsage,
     2},
    {"FillBeyondAByte", nullptr, {"--fill", "0x100", "x"}, "", "",
     "tailsum-check: --fill takes a byte value (0 to 255, or 0x00 to 0xFF), not '0x100'\n" + kUsage, 2},
    {"LengthOfZero", nullptr, {"--length=0", "x"}, "", "",
     "tailsum-check: --length takes a number of bytes (decimal, or hexadecimal after 0x), not '0'\n" + kUsage, 2},
    // --remote's usage errors: nothing is asked of the target (none listens
    // on port 1).
    {"RemoteWithoutAddress", nullptr, {"--remote", "127.0.0.1:1", "--length", "16"}, "", "",
     "tailsum-check: --remote needs --address ADDR and --length N: the slot's first address and its bytes\n" + kUsage,
     2},
    {"RemoteWithoutLength", nullptr, {"--remote", "127.0.0.1:1", "--address", "0x08000000"}, "", "",
     "tailsum-check: --remote needs --address ADDR and --length N: the slot's first address and its bytes\n" + kUsage,
     2},
    {"RemoteWithAFile", nullptr, {"--remote", "127.0.0.1:1", "--address", "0", "--length", "16", "fw.bin"}, "", "",
     "tailsum-check: --remote checks a target's memory, not files: leave out 'fw.bin'\n" + kUsage, 2},
    {"RemoteWithRaw", nullptr, {"--raw", "--remote", "127.0.0.1:1", "--address", "0", "--length", "16"}, "", "",
     "tailsum-check: --raw is for files: --remote checks the slot's bytes as they are\n" + kUsage, 2},
    {"RemoteWithoutItsTarget", nullptr, {"--remote"}, "", "",
     "tailsum-check: option '--remote' requires an argument\n" + kUsage, 2},
    {"RemoteNotATarget", nullptr, {"--remote", "localhost:0", "--address", "0", "--length", "16"}, "", "",
     "tailsum-check: --remote takes HOST:PORT or a serial device, not 'localhost:0'\n" + kUsage, 2},
    {"AddressNotANumber", nullptr, {"--remote", "127.0.0.1:1", "--address", "0x0800_0000", "--length", "16"}, "", "",
     "tailsum-check: --address takes an address (decimal, or hexadecimal after 0x), not '0x0800_0000'\n" + kUsage, 2},
    {"SlotPastTheAddressSpace", nullptr,
     {"--remote", "127.0.0.1:1", "--address", "0xFFFFFFFFFFFFFFF0", "--length", "0x11"}, "", "",
     "tailsum-check: --address and --length: the slot passes the end of the address space\n" + kUsage, 2},
    {"TimeoutOfZero", nullptr, {"--remote", "127.0.0.1:1", "--address", "0", "--length", "16", "--timeout", "0"}, "",
     "", "tailsum-check: --timeout takes a number of seconds above 0 (such as 10 or 0.5), not '0'\n" + kUsage, 2},
    {"TimeoutNegative", nullptr, {"--timeout=-1", "--remote", "127.0.0.1:1"}, "", "",
     "tailsum-check: --timeout takes a number of seconds above 0 (such as 10 or 0.5), not '-1'\n" + kUsage, 2},
    {"TimeoutNotANumber", nullptr, {"--timeout", "1e3"}, "", "",
     "tailsum-check: --timeout takes a number of seconds above 0 (such as 10 or 0.5), not '1e3'\n" + kUsage, 2},
    {"ExpectWithoutRemote", nullptr, {"--expect", "fw.bin", "fw.bin"}, "", "",
     "tailsum-check: --expect goes with --remote TARGET\n" + kUsage, 2},
    {"AddressWithoutRemote", nullptr, {"--address", "0", "fw.bin"}, "", "",
     "tailsum-check: --address goes with --remote TARGET\n" + kUsage, 2},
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
     true},
    {"VersionToFullDevice", nullptr, {"--version"}, "", "", "tailsum-check: write error: No space left on device\n",
     1, true},
    {"ResultsToFullDevice", good_and_bad, {"{dir}/good", "{dir}/good2"}, "", "",
     "tailsum-check: write error: No space left on device\n", 1, true},
    {"FailedResultsToFullDevice", good_and_bad, {"{dir}/good", "{dir}/cut"}, "", "",
     unexplained_line("{dir}/cut", kCut) + "tailsum-check: WARNING: 1 of 2 images did NOT match\n"
     "tailsum-check: write error: No space left on device\n",
     1, true},
    {"StatusWritesNothingToFullDevice", good_and_bad, {"--status", "{dir}/good"}, "", "", "", 0, true},
    // A file that no known cause explains is said to, with its trailer and
    // the CRC it should hold; with --status, it is not.
    {"UnknownCauseSaysTheTrailerAndTheCrc",
     [](const TempDir& d) { write_file(d / "f", pattern(100, 3) + "\x12\x34\x56\x78"); },
     {"{dir}/f"}, "", "{dir}/f: FAILED\n",
     "tailsum-check: {dir}/f: the trailer 0x78563412 is not the CRC of the bytes before it (" +
         hex32(tailsum_crc(pattern(100, 3))) +
         "), and no known mix-up explains it\ntailsum-check: WARNING: 1 of 1 images did NOT match\n",
     1},
    {"StatusPrintsNoUnknownCause",
     [](const TempDir& d) { write_file(d / "f", pattern(100, 3) + "\x12\x34\x56\x78"); },
     {"-s", "{dir}/f", "{dir}/missing"}, "", "", "tailsum-check: {dir}/missing: No such file or directory\n", 1},
    {"StatusPrintsNoDiagnosis",
     [](const TempDir& d) { write_file(d / "f", pattern(100, 3) + be32(tailsum_crc(pattern(100, 3)))); },
     {"--status", "{dir}/f"}, "", "", "", 1},
    {"QuietKeepsTheDiagnosis",
     [](const TempDir& d) { write_file(d / "f", pattern(100, 3) + be32(tailsum_crc(pattern(100, 3)))); },
     {"--quiet", "{dir}/f"}, "", "{dir}/f: FAILED\n",
     "tailsum-check: {dir}/f: the trailer is the CRC stored most significant byte first: store it least "
     "significant byte first (byte-order)\ntailsum-check: WARNING: 1 of 1 images did NOT match\n",
     1},
    {"StandardInputIsDiagnosed", nullptr, {}, "abcdefgh" + le32(usual_crc("abcdefgh")), "-: FAILED\n",
     "tailsum-check: -: the trailer is the usual CRC-32 (as zlib, register from 0xFFFFFFFF, final XOR 0xFFFFFFFF), "
     "least significant byte first: sealed by a usual CRC-32 tool; seal with tailsum (crc32-iso-hdlc)\n"
     "tailsum-check: WARNING: 1 of 1 images did NOT match\n",
     1},
    {"LargeStandardInputIsDiagnosed", nullptr, {"--json"},
     kLargeSealed.substr(0, kLargeSealed.size() - 4) + be32(tailsum_crc(kLargeSealed.substr(0, kLargeSealed.size() - 4))),
     "{\"file\": \"-\", \"status\": \"FAILED\", \"format\": \"raw\", \"address\": null, \"size\": " + std::to_string(kLargeSealed.size()) + ", \"trailer\": \"" +
         hex32(value_of_le32(be32(tailsum_crc(kLargeSealed.substr(0, kLargeSealed.size() - 4))))) +
         "\", \"crc\": \"" + hex32(tailsum_crc(kLargeSealed.substr(0, kLargeSealed.size() - 4))) + "\"" +
         mpeg2_field(kLargeSealed.substr(0, kLargeSealed.size() - 4) +
                     be32(tailsum_crc(kLargeSealed.substr(0, kLargeSealed.size() - 4)))) +
         ", \"diagnosis\": {\"code\": \"byte-order\", \"message\": \"the trailer is the CRC stored most significant "
         "byte first: store it least significant byte first\", \"byte_order\": \"most-significant-first\"}}\n",
     "tailsum-check: -: the trailer is the CRC stored most significant byte first: store it least significant byte "
     "first (byte-order)\ntailsum-check: WARNING: 1 of 1 images did NOT match\n",
     1},
    // Every JSON field, for good, short, unreadable and standard input.
    {"JsonOfEachKindOfFile",
     [](const TempDir& d) {
         write_file(d / "good", kAbcSealed);
         for (int len = 0; len <= 4; len++)
             write_file(d / ("len" + std::to_string(len)), std::string(static_cast<size_t>(len), '\x01'));
     },
     {"--json", "{dir}/good", "{dir}/len0", "{dir}/len1", "{dir}/len3", "{dir}/len4", "{dir}/missing", "-"}, "abc",
     "{\"file\": \"{dir}/good\", \"status\": \"OK\", \"format\": \"raw\", \"address\": null, \"size\": 7, \"trailer\": \"0xCA6598D0\", \"crc\": "
     "\"0xCA6598D0\"" + mpeg2_field(kAbcSealed) + ", \"diagnosis\": null}\n"
     "{\"file\": \"{dir}/len0\", \"status\": \"FAILED\", \"format\": \"raw\", \"address\": null, \"size\": 0, \"trailer\": null, \"crc\": null" +
         mpeg2_field("") + ", \"diagnosis\": null}\n"
     "{\"file\": \"{dir}/len1\", \"status\": \"FAILED\", \"format\": \"raw\", \"address\": null, \"size\": 1, \"trailer\": null, \"crc\": null" +
         mpeg2_field("\x01") + ", \"diagnosis\": null}\n"
     "{\"file\": \"{dir}/len3\", \"status\": \"FAILED\", \"format\": \"raw\", \"address\": null, \"size\": 3, \"trailer\": null, \"crc\": null" +
         mpeg2_field("\x01\x01\x01") + ", \"diagnosis\": null}\n"
     "{\"file\": \"{dir}/len4\", \"status\": \"FAILED\", \"format\": \"raw\", \"address\": null, \"size\": 4, \"trailer\": \"0x01010101\", \"crc\": "
     "\"0x00000000\"" + mpeg2_field("\x01\x01\x01\x01") + ", \"diagnosis\": null}\n"
     "{\"file\": \"{dir}/missing\", \"status\": \"unreadable\", \"format\": null, \"address\": null, \"size\": null, \"trailer\": null, \"crc\": null, "
     "\"crc32_mpeg2\": null, \"diagnosis\": null, \"error\": \"No such file or directory\"}\n"
     "{\"file\": \"-\", \"status\": \"FAILED\", \"format\": \"raw\", \"address\": null, \"size\": 3, \"trailer\": null, \"crc\": null" +
         mpeg2_field("abc") + ", \"diagnosis\": null}\n",
     "tailsum-check: {dir}/len0: 0 bytes: a sealed image has at least 5\n"
     "tailsum-check: {dir}/len1: 1 bytes: a sealed image has at least 5\n"
     "tailsum-check: {dir}/len3: 3 bytes: a sealed image has at least 5\n"
     "tailsum-check: {dir}/len4: 4 bytes: a sealed image has at least 5\n"
     "tailsum-check: {dir}/missing: No such file or directory\n"
     "tailsum-check: -: 3 bytes: a sealed image has at least 5\n"
     "tailsum-check: WARNING: 6 of 7 images did NOT match\n",
     1},
    {"JsonQuietAndStatus", good_and_bad, {"--json", "--quiet", "{dir}/good"}, "", "", "", 0},
    {"JsonWithStatusPrintsNothing", good_and_bad, {"--json", "-s", "{dir}/cut"}, "", "", "", 1},
#ifndef _WIN32
    // Names that Windows does not allow, or cannot hold (bytes that are not
    // UTF-8).
    // Terminal controls in a name: escape sequences, backspace, vertical
    // tab, DEL, and C1's CSI as a byte and as UTF-8; other UTF-8 passes.
    {"NameWithTerminalControls",
     [](const TempDir& d) { seal(d, "x\x1b[1A\x1b[2K\b\v\t\x7f\x9b\xc2\x9b\xc3\xa9.sealed", "firmware"); },
     {"{dir}/x\x1b[1A\x1b[2K\b\v\t\x7f\x9b\xc2\x9b\xc3\xa9.sealed", "{dir}/\x1b[1A\x1b[2Kgood.sealed: OK"}, "",
     "\\{dir}/x\\033[1A\\033[2K\\010\\013\\011\\177\\233\\302\\233\xc3\xa9.sealed: OK\n"
     "\\{dir}/\\033[1A\\033[2Kgood.sealed: OK: FAILED open or read\n",
     "\\tailsum-check: {dir}/\\033[1A\\033[2Kgood.sealed: OK: No such file or directory\n"
     "tailsum-check: WARNING: 1 of 2 images did NOT match\n",
     1},
    // JSON strings: quotes, backslashes and controls escaped, valid UTF-8
    // as it is, an invalid byte as the code point of its value.
    {"JsonNames",
     [](const TempDir& d) { seal(d, "a\"b\\c\n\x1b[2K\x7f\xc2\x9b\xc3\xa9\xe9\xff", "firmware"); },
     {"--json", "{dir}/a\"b\\c\n\x1b[2K\x7f\xc2\x9b\xc3\xa9\xe9\xff"}, "",
     "{\"file\": \"{dir}/a\\\"b\\\\c\\n\\u001b[2K\\u007f\\u009b\xc3\xa9\\u00e9\\u00ff\", \"status\": \"OK\", "
     "\"format\": \"raw\", \"address\": null, \"size\": 12, \"trailer\": \"" + hex32(tailsum_crc("firmware")) + "\", \"crc\": \"" +
         hex32(tailsum_crc("firmware")) + "\"" + mpeg2_field(sealed_of("firmware")) + ", \"diagnosis\": null}\n",
     "", 0},
#endif
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Check : public ::testing::TestWithParam<Case> {};

TEST_P(Check, Run)
{
    const Case& c = GetParam();
    TempDir dir;
    const std::string full = dir / "full";
    if (c.stdout_full) {
#ifdef _WIN32
        GTEST_SKIP() << "needs a device node like /dev/full";
#else
        if (!make_full_node(full))
            GTEST_SKIP() << kNeedsRootForNode;
#endif
    }
    if (c.setup)
        c.setup(dir);
    std::vector<std::string> args;
    for (const std::string& a : c.args)
        args.push_back(expand(a, dir));
    RunResult r = run_check(dir, args, c.input, c.stdout_full ? full.c_str() : nullptr);
    EXPECT_EQ(r.out, expand(c.expected_out, dir));
    EXPECT_EQ(r.err, expand(c.expected_err, dir));
    EXPECT_EQ(r.status, c.expected_status);
}

INSTANTIATE_TEST_SUITE_P(EndToEnd, Check, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

// A file of a known cause, made from a small body, for each way that the
// line on standard error and the JSON object show one: no fields (erased),
// a length (trailer-erased; sealed-twice, which passes), either byte order,
// a length with its fill; and each of the other CRC-32s, so that the CLI
// suites run with each CRC implementation forced reach theirs. Every cause
// with its fields and words is diagnosis_test's.
struct Cause {
    const char* code;
    std::function<std::string(const std::string& body)> make;
    bool sealed;          // the file is a sealed image all the same
    std::string message;  // what it is and what to do
    std::string details;  // the JSON fields after the message
};

const Cause kCauses[] = {
    {"erased", [](const std::string& b) { return std::string(b.size() + 4, '\xff'); }, false,
     "every byte is 0xFF, as erased flash reads: nothing was programmed; program the sealed image", ""},
    {"trailer-erased", [](const std::string& b) { return b + std::string(4, '\xff'); }, false,
     "the trailer is FFFFFFFF, as erased flash reads, after 100 bytes that are not a sealed image: programmed "
     "without its trailer (from the unsealed ELF or HEX?); program the sealed image",
     ", \"length\": 100"},
    {"crc32-mpeg-2", [](const std::string& b) { return b + be32(mpeg2_crc(b)); }, false,
     "the trailer is the CRC-32/MPEG-2 of the bytes (0x04C11DB7 not reflected, register from 0xFFFFFFFF), most "
     "significant byte first: another CRC; seal with tailsum",
     kMsbFirst},
    {"crc32-mpeg-2-words", [](const std::string& b) { return b + le32(mpeg2_words_crc(b)); }, false,
     "the trailer is the CRC-32/MPEG-2 of the image read as 32-bit little-endian words, as a microcontroller's CRC "
     "unit computes it, least significant byte first: another CRC; seal with tailsum and check with its CRC on the "
     "device",
     kLsbFirst},
    {"crc32-iscsi", [](const std::string& b) { return b + le32(iscsi_crc(b)); }, false,
     "the trailer is the CRC-32C (Castagnoli, as iSCSI), least significant byte first: another CRC; seal with "
     "tailsum",
     kLsbFirst},
    {"padded-after-seal", [](const std::string& b) { return sealed_of(b) + std::string(20, '\xff'); }, false,
     "a sealed image of 104 bytes followed by 20 fill bytes 0xFF: pad before sealing (tailsum-pack --pad-to, or "
     "PAD_TO of tailsum_seal); for a readback of flash, check the image's bytes alone (tailsum-check --length 104)",
     ", \"length\": 104, \"fill\": \"0xFF\", \"fill_length\": 20"},
    {"crc-before-padding", [](const std::string& b) { return b + std::string(12, '\0') + le32(tailsum_crc(b)); },
     false,
     "an image of 100 bytes followed by 12 fill bytes 0x00, then the CRC of the image without the fill, least "
     "significant byte first: the CRC must cover the padding; pad before sealing",
     kLsbFirst + ", \"length\": 100, \"fill\": \"0x00\", \"fill_length\": 12"},
    {"sealed-twice", [](const std::string& b) { return sealed_of(sealed_of(b)); }, true,
     "the trailer is 00000000 after a sealed image of 104 bytes: sealed twice; seal once", ", \"length\": 104"},
};

void PrintTo(const Cause& c, std::ostream* os) { *os << c.code; }

class CheckCause : public ::testing::TestWithParam<Cause> {};

TEST_P(CheckCause, NamedInTextAndJson)
{
    const Cause& c = GetParam();
    TempDir dir;
    const std::string file = c.make(pattern(100, 3));
    const std::string path = dir / "img";
    write_file(path, file);
    const std::string line = "tailsum-check: " + path + ": " + c.message + " (" + c.code + ")\n";

    RunResult r = run_check(dir, {path});
    EXPECT_EQ(r.out, path + (c.sealed ? ": OK\n" : ": FAILED\n"));
    EXPECT_EQ(r.err, line + (c.sealed ? "" : "tailsum-check: WARNING: 1 of 1 images did NOT match\n"));
    EXPECT_EQ(r.status, c.sealed ? 0 : 1);

    const std::string trailer = file.substr(file.size() - 4);
    r = run_check(dir, {"--json", path});
    EXPECT_EQ(r.out, "{\"file\": \"" + path + "\", \"status\": \"" + (c.sealed ? "OK" : "FAILED") +
                         "\", \"format\": \"raw\", \"address\": null, \"size\": " + std::to_string(file.size()) + ", \"trailer\": \"" +
                         hex32(value_of_le32(trailer)) +
                         "\", \"crc\": \"" + hex32(tailsum_crc(file.substr(0, file.size() - 4))) + "\"" +
                         mpeg2_field(file) + ", \"diagnosis\": {\"code\": \"" + c.code + "\", \"message\": \"" + c.message + "\"" +
                         c.details + "}}\n");
    EXPECT_EQ(r.status, c.sealed ? 0 : 1);

    // Through a pipe too, from memory, and as standard input that is a file,
    // read again from where it stood.
    r = run_check(dir, {}, file);
    EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), "tailsum-check: -: " + c.message + " (" + c.code + ")\n");
    write_file(path, "xyz" + file);
    RunConditions from_file;
    from_file.seconds = 60;
    from_file.stdin_path = path.c_str();
    from_file.stdin_offset = 3;
    r = run_program(TAILSUM_CHECK_BIN, dir, {}, {}, from_file);
    EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), "tailsum-check: -: " + c.message + " (" + c.code + ")\n");
}

INSTANTIATE_TEST_SUITE_P(Causes, CheckCause, ::testing::ValuesIn(kCauses),
                         [](const ::testing::TestParamInfo<Cause>& info) {
                             std::string name = info.param.code;
                             for (char& ch : name)
                                 if (ch == '-')
                                     ch = '_';
                             return name;
                         });

// A stream is kept in memory up to 16 MiB to be diagnosed: one of exactly
// that size is, one byte more is checked as before but gets no cause, only
// its trailer and the CRC it should hold.
TEST(CheckStream, KeptUpTo16MiBForADiagnosis)
{
    soft_crc32_init();
    TempDir dir;
    for (size_t size : {size_t{16} << 20, (size_t{16} << 20) + 1}) {
        std::string file = pattern(size - 4, 5);
        const uint32_t crc = soft_crc32(file.data(), static_cast<int>(file.size()), 0);
        file += be32(crc);
        RunResult r = run_check(dir, {}, file);
        EXPECT_EQ(r.out, "-: FAILED\n");
        // The one not kept is not searched for a cause, and not said to be.
        const std::string cause = size == (size_t{16} << 20)
                                      ? "tailsum-check: -: the trailer is the CRC stored most significant byte first: "
                                        "store it least significant byte first (byte-order)\n"
                                      : "tailsum-check: -: the trailer " + hex32(value_of_le32(be32(crc))) +
                                            " is not the CRC of the bytes before it (" + hex32(crc) + ")\n";
        EXPECT_EQ(r.err, cause + "tailsum-check: WARNING: 1 of 1 images did NOT match\n") << size;
    }
}

// The image inside a file as a programmer writes it: a slot sealed by the
// built tailsum-pack at kSlotAddress, held as its raw bytes, HEX and ELF,
// as S-records by srec_cat and with dfu-suffix's suffix; a HEX with a bad
// record, or sealed as raw bytes by the built tailsum; gaps with --fill,
// --raw and --length as the program reads them; each in its lines, its
// JSON and through a pipe. What the check decides of each kind of file is
// diagnosis_test's.
using image_files::hex_of;
using image_files::Piece;

constexpr unsigned kSlotAddress = 0x08004000;
constexpr size_t kSlotBytes = 1024;
const char kSlotAddressText[] = "0x08004000";

// The body of the slot, sealed by tailsum-pack into dir/slot.bin, .hex and
// .elf; returns the sealed slot's bytes.
std::string pack_slot(const TempDir& dir)
{
    write_file(dir / "app.bin", pattern(600, 9));
    RunResult r = run_program(TAILSUM_PACK_BIN, dir,
                              {"--pad-to", std::to_string(kSlotBytes), "--address", std::to_string(kSlotAddress),
                               "--hex", dir / "slot.hex", "--elf", dir / "slot.elf", dir / "app.bin",
                               dir / "slot.bin"});
    EXPECT_EQ(r.status, 0) << r.err;
    return read_file(dir / "slot.bin");
}

#if (defined(TAILSUM_SREC_CAT) || defined(TAILSUM_DFU_SUFFIX)) && !defined(_WIN32)
// Runs a host tool through the shell; false when it failed.
bool run_host_tool(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }
#endif

struct Container {
    const char* name;
    // Makes dir/f from the sealed slot (in dir/slot.*); an empty text goes
    // on, any other is the reason to skip.
    std::function<std::string(const TempDir& dir, const std::string& slot)> make;
    std::vector<std::string> options;
    std::string format;   // of the JSON
    std::string address;  // as the JSON gives it
    size_t size;
    bool sealed;
    // The start of the line on standard error, after "tailsum-check: {dir}/f: "
    // (the whole line with its line feed where it ends in one); null for
    // none. Of the slot and dir.
    std::function<std::string(const TempDir& dir, const std::string& slot)> cause;
    std::string json_end = "";  // how the JSON object ends; empty: not compared
};

// A cause of fixed words.
std::function<std::string(const TempDir&, const std::string&)> says(const std::string& text)
{
    return [text](const TempDir&, const std::string&) { return text; };
}

// What is said of a failed image that no cause explains, the one image(dir, slot).
std::function<std::string(const TempDir&, const std::string&)> says_unexplained(
    std::function<std::string(const TempDir&, const std::string&)> image)
{
    return [image](const TempDir& d, const std::string& slot) { return unexplained(image(d, slot)) + "\n"; };
}

std::string copy_to_f(const TempDir& dir, const std::string& name)
{
    write_file(dir / "f", read_file(dir / name));
    return "";
}

// A sealed image of 28 bytes at 0x1000 whose bytes 4 to 19 are `gap`, as two
// pieces without them.
std::vector<Piece> gapped_pieces(char gap)
{
    const std::string image = sealed_of(std::string("abcd") + std::string(16, gap) + "efgh");
    return {{0x1000, image.substr(0, 4)}, {0x1014, image.substr(20)}};
}

// Makes dir/f of the gapped image in a format's writer.
std::function<std::string(const TempDir&, const std::string&)> gapped(
    std::string (*writer)(const std::vector<Piece>&), char gap)
{
    return [writer, gap](const TempDir& d, const std::string&) {
        write_file(d / "f", writer(gapped_pieces(gap)));
        return std::string();
    };
}

// Makes dir/f of the unsealed body of the slot in a format's writer, sealed
// as raw bytes by the built tailsum.
std::function<std::string(const TempDir&, const std::string&)> raw_sealed(
    std::string (*writer)(const std::vector<Piece>&))
{
    return [writer](const TempDir& d, const std::string&) {
        seal(d, "f", writer({{kSlotAddress, pattern(600, 9)}}));
        return std::string();
    };
}

// What is said of a file whose own bytes are sealed and whose image, in
// words of its format, is not.
std::function<std::string(const TempDir&, const std::string&)> says_sealed_as_raw(const std::string& format)
{
    return says("the file's own bytes are sealed as raw bytes (as tailsum seals a file), but not the " + format +
                " image it holds: a programmer loading it as " + format +
                " writes no trailer; seal the image with tailsum-pack (sealed-as-raw)\n");
}

const std::string kSealedAsRawJson = "\"diagnosis\": {\"code\": \"sealed-as-raw\", \"message\": \"the file's own bytes "
                                     "are sealed as raw bytes (as tailsum seals a file), but not the ";

const std::string kQuoted = std::string("\"") + kSlotAddressText + "\"";
const std::string kGapAddress = "\"0x00001000\"";
const std::string kChecksWithZeros = "the image is sealed with 0x00 in its gaps: check it with --fill 0x00\n";

const Container kContainers[] = {
    {"SealedRaw", [](const TempDir& d, const std::string&) { return copy_to_f(d, "slot.bin"); }, {}, "raw", "null",
     kSlotBytes, true, nullptr},
    {"SealedHex", [](const TempDir& d, const std::string&) { return copy_to_f(d, "slot.hex"); }, {}, "intel-hex",
     kQuoted, kSlotBytes, true, nullptr},
    {"SealedElf", [](const TempDir& d, const std::string&) { return copy_to_f(d, "slot.elf"); }, {}, "elf", kQuoted,
     kSlotBytes, true, nullptr},
    {"SealedSrec",
     [](const TempDir& d, const std::string&) -> std::string {
#if defined(TAILSUM_SREC_CAT) && !defined(_WIN32)
         return run_host_tool(std::string(TAILSUM_SREC_CAT) + " '" + d / "slot.bin" + "' -binary -offset " +
                              std::to_string(kSlotAddress) + " -o '" + d / "f" + "'")
                    ? ""
                    : "srec_cat failed";
#else
         (void)d;
         return "needs srec_cat";
#endif
     },
     {}, "s-record", kQuoted, kSlotBytes, true, nullptr},
    {"SealedWithSuffixOfDfuSuffix",
     [](const TempDir& d, const std::string&) -> std::string {
#if defined(TAILSUM_DFU_SUFFIX) && !defined(_WIN32)
         copy_to_f(d, "slot.bin");
         return run_host_tool(std::string(TAILSUM_DFU_SUFFIX) + " -v 0x0483 -p 0xdf11 -a '" + d / "f" + "'")
                    ? ""
                    : "dfu-suffix failed";
#else
         (void)d;
         return "needs dfu-suffix";
#endif
     },
     {}, "dfu", "null", kSlotBytes, true, nullptr},
    {"HexWithABadChecksum",
     [](const TempDir& d, const std::string& slot) {
         std::string hex = hex_of({{kSlotAddress, slot}});
         char& digit = hex[hex.find('\n', hex.find('\n') + 1) - 1];  // the last of line 2
         digit = digit == '0' ? '1' : '0';
         write_file(d / "f", hex);
         return std::string();
     },
     {}, "intel-hex", "null", 0, false, says("not a valid Intel HEX file: {dir}/f:2: bad checksum")},
    {"RawChecksTheFileItself", [](const TempDir& d, const std::string&) { return copy_to_f(d, "slot.hex"); },
     {"--raw"}, "raw", "null", 0, false,
     says_unexplained([](const TempDir& d, const std::string&) { return read_file(d / "f"); })},
    // A gap between two pieces, sealed as 0x00: only --fill 0 gives that
    // slot, which the failure says (in the other formats with gaps:
    // diagnosis_test).
    {"GapIsErasedFlash", gapped(hex_of, '\0'), {}, "intel-hex", kGapAddress, 28, false, says(kChecksWithZeros),
     "\"diagnosis\": null, \"checks_with_fill\": \"0x00\"}"},
    {"GapFilledAsAsked", gapped(hex_of, '\0'), {"--fill", "0"}, "intel-hex", kGapAddress, 28, true, nullptr},
    {"GapOfErasedFlashFilledWithZeros", gapped(hex_of, '\xff'), {"--fill", "0x00"}, "intel-hex", kGapAddress, 28,
     false, says("the image is sealed with 0xFF in its gaps: check it with --fill 0xFF\n"),
     "\"diagnosis\": null, \"checks_with_fill\": \"0xFF\"}"},
    // Only the usual fills are tried.
    {"GapOfAnotherFill", gapped(hex_of, '\x5a'), {}, "intel-hex", kGapAddress, 28, false,
     says_unexplained([](const TempDir&, const std::string&) {
         const std::vector<Piece> pieces = gapped_pieces('\x5a');
         return pieces[0].bytes + std::string(16, '\xff') + pieces[1].bytes;
     }),
     "\"diagnosis\": null}"},
    {"GapOfAnotherFillFilledAsAsked", gapped(hex_of, '\x5a'), {"--fill", "0x5a"}, "intel-hex", kGapAddress, 28,
     true, nullptr},
    // A HEX file sealed as raw bytes by the built tailsum: what it loads has
    // no trailer (the other formats: diagnosis_test).
    {"HexSealedAsRaw", raw_sealed(hex_of), {}, "intel-hex", kQuoted, 600, false, says_sealed_as_raw("Intel HEX"),
     kSealedAsRawJson + "Intel HEX image it holds: a programmer loading it as Intel HEX writes no trailer; seal the "
                        "image with tailsum-pack\"}}"},
    // A readback of flash: the sealed slot, then erased flash.
    {"ReadbackWithLength",
     [](const TempDir& d, const std::string& slot) {
         write_file(d / "f", slot + std::string(3000, '\xff'));
         return std::string();
     },
     {"--length", std::to_string(kSlotBytes)}, "raw", "null", kSlotBytes, true, nullptr},
    {"ReadbackAsHexWithLength",
     [](const TempDir& d, const std::string& slot) {
         write_file(d / "f", hex_of({{kSlotAddress, slot + std::string(100, '\xff')}}));
         return std::string();
     },
     {"--length", "0x400"}, "intel-hex", kQuoted, kSlotBytes, true, nullptr},
};

void PrintTo(const Container& c, std::ostream* os) { *os << c.name; }

class CheckContainer : public ::testing::TestWithParam<Container> {};

TEST_P(CheckContainer, ImageInside)
{
    const Container& c = GetParam();
    TempDir dir;
    const std::string slot = pack_slot(dir);
    const std::string skip = c.make(dir, slot);
    if (!skip.empty())
        GTEST_SKIP() << skip;
    const std::string path = dir / "f";
    std::vector<std::string> args = c.options;
    args.push_back(path);
    RunResult r = run_check(dir, args);
    EXPECT_EQ(r.out, path + (c.sealed ? ": OK\n" : ": FAILED\n"));
    const std::string cause = c.cause ? expand(c.cause(dir, slot), dir) : "";
    if (cause.empty())
        EXPECT_EQ(r.err, c.sealed ? "" : "tailsum-check: WARNING: 1 of 1 images did NOT match\n");
    else
        EXPECT_EQ(r.err.rfind("tailsum-check: " + path + ": " + cause, 0), 0u) << r.err;
    EXPECT_EQ(r.status, c.sealed ? 0 : 1);

    args.insert(args.begin(), "--json");
    r = run_check(dir, args);
    std::string fields = "\"status\": \"" + std::string(c.sealed ? "OK" : "FAILED") + "\", \"format\": \"" + c.format +
                         "\", \"address\": " + c.address;
    if (c.size != 0)
        fields += ", \"size\": " + std::to_string(c.size) + ", ";
    const auto ends_as_told = [&c](const std::string& out) {
        const std::string end = c.json_end + "\n";
        return c.json_end.empty() || (out.size() >= end.size() && out.compare(out.size() - end.size(), end.size(), end) == 0);
    };
    EXPECT_NE(r.out.find(fields), std::string::npos) << r.out;
    EXPECT_TRUE(ends_as_told(r.out)) << r.out;

    // From memory too: through a pipe, with the same words.
    args.pop_back();
    r = run_check(dir, args, read_file(path));
    EXPECT_NE(r.out.find(fields), std::string::npos) << r.out;
    EXPECT_TRUE(ends_as_told(r.out)) << r.out;
    std::string piped_cause = cause;  // names the file "-"
    for (size_t at; (at = piped_cause.find(path)) != std::string::npos;)
        piped_cause.replace(at, path.size(), "-");
    if (!cause.empty()) {
        EXPECT_EQ(r.err.rfind("tailsum-check: -: " + piped_cause, 0), 0u) << r.err;
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, CheckContainer, ::testing::ValuesIn(kContainers),
                         [](const ::testing::TestParamInfo<Container>& info) { return info.param.name; });

#ifndef _WIN32
// Through one pipe for both streams the lines come in the order they were
// written: each file's cause, then its result, and the summary last.
TEST(CheckPipe, ResultsBeforeTheSummary)
{
    TempDir dir;
    seal(dir, "good", pattern(100, 1));
    write_file(dir / "bad", pattern(100, 2));
    write_file(dir / "erased", std::string(100, '\xff'));
    write_file(dir / "cut.hex", ":1000000001");
    const std::string command = "cd '" + dir.path + "' && " + TAILSUM_EMULATOR + " '" + TAILSUM_CHECK_BIN +
                                "' good bad erased cut.hex good 2>&1 | cat";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        out.append(buffer, n);
    pclose(pipe);  // the status is cat's
    EXPECT_EQ(out, "good: OK\n" + unexplained_line("bad", pattern(100, 2)) + "bad: FAILED\n"
                   "tailsum-check: erased: " + kCauses[0].message + " (erased)\nerased: FAILED\n"
                   "tailsum-check: cut.hex: not a valid Intel HEX file: cut.hex:1: the record says 16 data bytes but "
                   "holds 0 (malformed)\ncut.hex: FAILED\ngood: OK\n"
                   "tailsum-check: WARNING: 3 of 5 images did NOT match\n");
}
#endif

#ifdef _WIN32
// On Windows a backslash separates folders: a path is printed as it is.
TEST(CheckWindows, BackslashesPrintedAsTheyAre)
{
    TempDir dir;
    seal(dir, "good", pattern(100, 1));
    std::string name = dir / "good";
    for (char& c : name)
        if (c == '/')
            c = '\\';
    RunResult r = run_check(dir, {name});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, name + ": OK\n");
}
#endif

TEST(CheckHelp, GoesToStandardOutput)
{
    TempDir dir;
    RunResult r = run_check(dir, {"--help"});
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
    if (under_emulator())
        GTEST_SKIP() << "a 64-bit build's sizes, which the native build runs";
    TempDir dir;
    struct statvfs fs;
    ASSERT_EQ(statvfs(dir.path.c_str(), &fs), 0);
    if (static_cast<long long>(fs.f_bavail) * static_cast<long long>(fs.f_frsize) < 5 * (1LL << 30))
        GTEST_SKIP() << "needs 5 GiB free in case the file system cannot hold a hole";
    const long long size = (1LL << 32) + 4096 + 9;
    const std::string path = dir / "big";
    make_sparse_file(path, size);
    std::string tail = "abcde";
    uint32_t crc = bitwise_crc32(reinterpret_cast<const unsigned char*>(tail.data()), tail.size(), 0);
    for (int i = 0; i < 4; i++)
        tail += static_cast<char>(crc >> (8 * i));
    int fd = open(path.c_str(), O_WRONLY);
    ASSERT_EQ(pwrite(fd, tail.data(), tail.size(), size - 9), 9);
    close(fd);

    RunResult r = run_check(dir, {path});
    EXPECT_EQ(r.out, path + ": OK\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);

    // One byte of the hole changed: no longer sealed.
    fd = open(path.c_str(), O_WRONLY);
    ASSERT_EQ(pwrite(fd, "\x01", 1, (1LL << 32) + 1), 1);
    close(fd);
    r = run_check(dir, {"-q", path});
    EXPECT_EQ(r.out, path + ": FAILED\n");
    EXPECT_EQ(r.status, 1);
}
#endif

}  // namespace
