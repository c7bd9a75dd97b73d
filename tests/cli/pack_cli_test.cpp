// tailsum-pack end to end: what only the program shows, its lines on
// standard output and error byte for byte (the success line, a failure of
// each kind, each note), its statuses, and what it leaves on the disk as
// processes, streams, descriptors, links, users and other tools meet it.
// What the engine decides of each input is pack_test's, the argument
// reader's values pack_arguments_test's.
#include "elf_builder.h"
#include "formats/elf_image.h"
#include "crc/soft_crc32.h"
#include "pack_files.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>
#ifndef _WIN32
#include <sys/file.h>
#endif

namespace {

using namespace elf_builder;

RunResult pack(const TempDir& dir, const std::vector<std::string>& args)
{
    return run_program(TAILSUM_PACK_BIN, dir, args);
}

// In a case's words, {dir} stands for its temporary folder.
std::string expand(std::string s, const TempDir& dir)
{
    for (size_t at; (at = s.find("{dir}")) != std::string::npos;)
        s.replace(at, 5, dir.path);
    return s;
}

const std::string kText = "TEXT-bytes-0123";

TEST(Pack, RawInputSealsAsTailsumDoes)
{
    TempDir dir;
    std::string bytes;
    for (int i = 0; i < 5000; i++)
        bytes += static_cast<char>(i * 31 + i / 7);
    write_file(dir / "in.bin", bytes);
    ASSERT_EQ(run_program(TAILSUM_BIN, dir, {dir / "in.bin", dir / "by_tailsum"}).status, 1);
    RunResult r = pack(dir, {dir / "in.bin", dir / "by_pack"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir / "by_pack"), read_file(dir / "by_tailsum"));
}

// The success line, byte for byte: of a plain run, and with the image's
// share of the slot or of --max-size; each output written, nothing else.
TEST(Pack, SuccessLines)
{
    const std::string app = build(arm_application());
    const struct {
        std::vector<std::string> options;
        std::string image;  // what OUTPUT holds before its trailer
        size_t image_size;  // the image's bytes, if not all of image
        const char* share;
    } cases[] = {
        {{}, kText + "DATA", 0, ""},
        {{"--pad-to", "0x40", "--fill", "0"}, kText + "DATA" + std::string(64 - 4 - 19, '\0'), 19,
         ", 29.7% of the slot"},
        {{"--max-size", "200"}, kText + "DATA", 0, ", 9.5% of --max-size"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        write_file(dir / "in", app);
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"--hex", dir / "out.hex", "--elf", dir / "out.elf", "--srec", dir / "out.srec",
                                 dir / "in", dir / "out.sealed"});
        RunResult r = pack(dir, args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        const std::string expected = sealed_of(c.image);
        EXPECT_EQ(r.out, success_line(dir / "out.sealed", expected, 0x08000000, c.image_size, c.share));
        EXPECT_TRUE(read_file(dir / "out.sealed") == expected);
        EXPECT_EQ(directory_entries(dir.path),
                  (std::vector<std::string>{"in", "out.elf", "out.hex", "out.sealed", "out.srec"}));
    }
}

std::vector<std::string> with_outputs(const TempDir& dir, std::vector<std::string> args)
{
    for (const std::string& a : {std::string("--hex"), dir / "out.hex", std::string("--elf"), dir / "out.elf",
                                 std::string("--srec"), dir / "out.srec"})
        args.push_back(a);
    if (kHasSha256)
        args.insert(args.end(), {"--manifest", dir / "out.json"});
    args.push_back(dir / "in");
    args.push_back(dir / "out.sealed");
    return args;
}

struct FailureWords {
    const char* name;
    std::string input;
    std::vector<std::string> options;
    std::string err;  // standard error, whole
    bool has_input = true;
    unsigned long long sparse_size = 0;  // INPUT made this large, a hole after its bytes
};

std::vector<FailureWords> failure_words()
{
    const std::string app = build(arm_application());
    Recipe far = arm_application();
    far.segments.pop_back();  // .data linked for RAM without a load address
    Recipe two_sections = arm_application();
    two_sections.sections = {{".text", kProgbits, kAlloc | kExec, 0x08000000, std::string(306, 't')},
                             {".data", kProgbits, kAlloc | kWrite, 0x08000132, std::string(12, 'd')}};
    two_sections.segments = {};
    Recipe high_entry = arm_application(true);
    high_entry.entry = 0x100000000ULL;
    const std::string raw(100, 'r');
    return {
        {"PadToTooSmall", app, {"--pad-to", "20"},
         "tailsum-pack: INPUT {dir}/in: the image is 19 bytes; sealed, 23 bytes, more than the 20 bytes of --pad-to "
         "20; the 4-byte trailer needs the slot's last 4 bytes: link the image into at most 16 bytes (in the linker "
         "script, e.g. LENGTH = 0x14 - 4)\n"},
        {"MaxSizeTooSmall", raw, {"--max-size", "0x40"},
         "tailsum-pack: INPUT {dir}/in: the image is 100 bytes; sealed, 104 bytes, more than the 64 bytes of "
         "--max-size 0x40\n"},
        // A sparse file of 6 GiB, refused by its size before it is read.
        {"RawInputOver2GiB", "raw bytes, then a hole", {"--raw"},
         "tailsum-pack: INPUT {dir}/in: the image is 6442450944 bytes; sealed it would be 6442450948 bytes, not below "
         "2^31 bytes\n",
         true, 6ULL << 30},
        {"SlotTooSmallForTwoSections", build(two_sections), {"--pad-to", "0x100"},
         "tailsum-pack: INPUT {dir}/in: section .text (0x08000000-0x08000131) ends beyond the slot, and section .data "
         "(0x08000132-0x0800013d) lies beyond it: the image from 0x08000000 to its end would be 318 bytes, more than "
         "the 252 bytes that --pad-to 0x100 leaves for it\n"},
        {"RamSectionWithoutSlotSize", build(far), {},
         "tailsum-pack: INPUT {dir}/in: section .data (0x20000000-0x20000003) lies 402653169 bytes after section "
         ".text (0x08000000-0x0800000e): the image from 0x08000000 to its end would be 402653188 bytes, almost all of "
         "them fill (a section for RAM linked without a load address? give it one in flash, e.g. AT> FLASH in the "
         "linker script, or choose sections with --section); give --max-size (or --pad-to) to seal an image that "
         "holds such a gap\n"},
        {"MissingInput", "", {}, "tailsum-pack: cannot open INPUT {dir}/in: No such file or directory\n", false},
        {"BadHexChecksum", ":0400000001020304F2\n:0100080011E7\n:00000001FF\n", {},
         "tailsum-pack: INPUT {dir}/in:2: bad checksum 0xe7, the record's bytes need 0xe6\n"},
        {"SrecWantedHexGiven", ":0400000001020304F2\n:00000001FF\n", {"--input-type", "srec"},
         "tailsum-pack: INPUT {dir}/in is an Intel HEX file, not S-records (its first line is no S-record)\n"},
        {"ElfWantedArchiveGiven", "!<arch>\nlibrary", {"--input-type", "elf"},
         "tailsum-pack: INPUT {dir}/in is an ar archive (a static library, not a linked program), not an ELF "
         "executable; give the linked program\n"},
        {"SectionOfRawInput", raw, {"--section", ".text"},
         "tailsum-pack: --section chooses sections of an ELF input, and INPUT {dir}/in is read as raw bytes\n"},
        {"AddressNotTheElfs", app, {"--address", "0x08001000"},
         "tailsum-pack: --address 0x08001000 is not where INPUT {dir}/in loads: its lowest load address is "
         "0x08000000. Give that address, or add --relocate to store the image elsewhere (an update slot)\n"},
        {"PastTheAddressSpace", raw, {"--address", "0xFFFFFFFFFFFFFFF0"},
         "tailsum-pack: --address 0xfffffffffffffff0: the 104 bytes of OUTPUT would run past the end of the address "
         "space\n"},
        {"HexPastFourGiB", raw, {"--address", "0xFFFFFFF0"},
         "tailsum-pack: HEX {dir}/out.hex: the 104 bytes at 0xfffffff0 reach past 4 GiB, which Intel HEX cannot "
         "address; give a lower --address\n"},
        {"SrecEntryPastFourGiB", build(high_entry), {},
         "tailsum-pack: SREC {dir}/out.srec: the entry point 0x100000000 lies past 4 GiB, which an S-record "
         "termination cannot hold\n"},
        {"LengthSymbolLocalNamesakes", build(debug_application()), {"--length-symbol", "twice"},
         "tailsum-pack: INPUT {dir}/in: symbol twice is ambiguous (--length-symbol): 2 local symbols have that name, "
         "at 0x08000008 in .header and 0x08000024 in .table, and no global one does; give the length field a name of "
         "its own, or make it global (not static)\n"},
    };
}

void PrintTo(const FailureWords& c, std::ostream* os) { *os << c.name; }

class PackFailureLines : public ::testing::TestWithParam<FailureWords> {};

// A failure of each kind: status 1, its line byte for byte, and no OUTPUT,
// HEX, SREC, ELF or manifest left, neither this run's nor an earlier one's;
// the input stays as it was.
TEST_P(PackFailureLines, SaysWhyAndLeavesNoOutput)
{
    const FailureWords& c = GetParam();
    TempDir dir;
    if (c.has_input)
        write_file(dir / "in", c.input);
    if (c.sparse_size != 0)
        std::filesystem::resize_file(dir / "in", c.sparse_size);
    leave_an_earlier_run(dir);
    RunResult r = pack(dir, with_outputs(dir, c.options));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, expand(c.err, dir));
    EXPECT_EQ(directory_entries(dir.path), c.has_input ? std::vector<std::string>{"in"} : std::vector<std::string>{});
    if (c.has_input && c.sparse_size == 0) {
        EXPECT_EQ(read_file(dir / "in"), c.input);
    }
}

INSTANTIATE_TEST_SUITE_P(Inputs, PackFailureLines, ::testing::ValuesIn(failure_words()),
                         [](const ::testing::TestParamInfo<FailureWords>& info) { return info.param.name; });

struct RefusalCase {
    const char* name;
    // Makes the names in dir and returns the arguments.
    std::function<std::vector<std::string>(const TempDir&)> arrange;
    const char* err;  // standard error, whole
};

std::vector<RefusalCase> refusal_cases()
{
    auto args = [](const TempDir& d, const std::string& output, const std::string& hex) {
        return std::vector<std::string>{"--hex", d / hex, "--elf", d / "out.elf", "--srec", d / "out.srec", d / "in",
                                        d / output};
    };
    return {
        {"OutputIsInput", [=](const TempDir& d) { return args(d, "in", "out.hex"); },
         "tailsum-pack: OUTPUT {dir}/in is the INPUT file {dir}/in (by another name or link); give the output a name "
         "of its own. Nothing was written or removed\n"},
        {"HexIsOutput", [=](const TempDir& d) { return args(d, "out.sealed", "out.sealed"); },
         "tailsum-pack: HEX {dir}/out.sealed and OUTPUT {dir}/out.sealed are the same file; give each its own name. "
         "Nothing was written or removed\n"},
        {"OutputIsFolder",
         [=](const TempDir& d) {
             make_directory(d / "folder");
             return args(d, "folder", "out.hex");
         },
         "tailsum-pack: OUTPUT {dir}/folder is a folder; give a file name. Nothing was written or removed\n"},
    };
}

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class PackRefuses : public ::testing::TestWithParam<RefusalCase> {};

// A same-file or folder output, each kind once: status 1 before anything
// is written, its line byte for byte, and nothing removed, not even the
// files of an earlier run.
TEST_P(PackRefuses, RemovesNothing)
{
    const RefusalCase& c = GetParam();
    TempDir dir;
    const std::string input = build(arm_application());
    write_file(dir / "in", input);
    leave_an_earlier_run(dir);
    std::vector<std::string> args = c.arrange(dir);
    std::vector<std::string> names = directory_entries(dir.path);
    RunResult r = pack(dir, args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, expand(c.err, dir));
    EXPECT_EQ(directory_entries(dir.path), names);
    EXPECT_EQ(read_file(dir / "in"), input);
    for (const char* name : {"out.sealed", "out.hex", "out.elf", "out.srec", ".out.sealed.Killed1.sealing"})
        EXPECT_EQ(read_file(dir / name), "earlier") << name;
}

INSTANTIATE_TEST_SUITE_P(Outputs, PackRefuses, ::testing::ValuesIn(refusal_cases()),
                         [](const ::testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

// Each usage error, byte for byte: status 2, and nothing touched.
TEST(Pack, UsageErrorsTouchNothing)
{
    const std::vector<std::string> kIo = {"{dir}/in", "{dir}/out.sealed"};
    auto with_io = [&](std::vector<std::string> args) {
        args.insert(args.end(), kIo.begin(), kIo.end());
        return args;
    };
    const std::string number = " takes a number, decimal or 0x hexadecimal (no leading zero, sign or space), not '";
    const struct {
        std::vector<std::string> args;
        std::string err;  // after "tailsum-pack: ", before the pointer to --help
    } cases[] = {
        {with_io({"--pad-to", "010"}), "--pad-to" + number + "010'"},
        {with_io({"--pad-to", " 64"}), "--pad-to" + number + " 64'"},
        {with_io({"--max-size", "-1"}), "--max-size" + number + "-1'"},
        {with_io({"--address", "0x"}), "--address" + number + "0x'"},
        {with_io({"--address", "0x1FFFFFFFFFFFFFFFF"}), "--address" + number + "0x1FFFFFFFFFFFFFFFF'"},
        {with_io({"--pad-to", "4"}),
         "--pad-to 4 must leave room for the image and its 4-byte trailer, and stay below 2^31 bytes"},
        {with_io({"--fill", "256"}), "--fill takes a byte, 0 to 0xFF, not '256'"},
        {with_io({"--bogus"}), "unknown option --bogus"},
        {with_io({"--input-type", "coff"}), "--input-type takes auto, elf, hex, srec or raw, not 'coff'"},
        {{"--hex"}, "--hex needs a value"},
        {with_io({"--raw=yes"}), "--raw takes no value"},
        {with_io({"--pad-to", "0x200", "--max-size", "0x100"}),
         "--pad-to 0x200 makes every sealed image larger than --max-size 0x100"},
        {with_io({"--length-symbol="}), "--length-symbol needs a symbol name"},
        {with_io({"--hex", ""}), "a file name is empty"},
        {{"only-one"}, "INPUT and OUTPUT are needed"},
        {with_io({"--", "more"}), "more than INPUT and OUTPUT given"},
        // Of a raw input.
        {with_io({"--length-symbol", "image_length"}),
         "--length-symbol image_length names a symbol of an ELF input, and INPUT {dir}/in is read as raw bytes"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        write_file(dir / "in", "raw");
        leave_an_earlier_run(dir);
        std::vector<std::string> args;
        for (const std::string& a : c.args)
            args.push_back(expand(a, dir));
        RunResult r = pack(dir, args);
        EXPECT_EQ(r.status, 2) << c.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "tailsum-pack: " + expand(c.err, dir) + "; see tailsum-pack --help\n");
        EXPECT_EQ(read_file(dir / "out.sealed"), "earlier");
        EXPECT_EQ(read_file(dir / ".out.sealed.Killed1.sealing"), "earlier");
    }
    TempDir dir;
    RunResult help = pack(dir, {"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("ELF32 little-endian"), std::string::npos);
    EXPECT_EQ(pack(dir, {"--version"}).out, "tailsum-pack " TAILSUM_VERSION "\n");
}

// A build without SHA-256 refuses --manifest before it writes or removes
// anything: a manifest is never written without its SHA-256.
TEST(PackManifest, RefusedWithoutSha256)
{
    if (kHasSha256)
        GTEST_SKIP() << "this build has SHA-256 (" TAILSUM_SHA256_LIBRARY ")";
    TempDir dir;
    write_file(dir / "in", "raw bytes");
    write_file(dir / "out.sealed", "earlier");
    write_file(dir / "out.json", "earlier");
    RunResult r = pack(dir, {"--hex", dir / "out.hex", "--manifest", dir / "out.json", dir / "in", dir / "out.sealed"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "tailsum-pack: MANIFEST " + (dir / "out.json") +
                         ": this tailsum-pack was built without SHA-256 (TAILSUM_SHA256=OFF), which the manifest "
                         "holds for each output; build it with OpenSSL's libcrypto (libssl-dev), or leave out the "
                         "manifest. Nothing was written or removed\n");
    EXPECT_EQ(directory_entries(dir.path), (std::vector<std::string>{"in", "out.json", "out.sealed"}));
    EXPECT_EQ(read_file(dir / "out.sealed"), "earlier");
    EXPECT_EQ(read_file(dir / "out.json"), "earlier");
}

// --length-symbol names a symbol of an ELF: with a HEX input it is a usage
// error, which touches nothing.
TEST(PackDebugElf, LengthSymbolOfHexIsAUsageError)
{
    TempDir dir;
    write_file(dir / "in", ":0400000001020304F2\n:00000001FF\n");
    leave_an_earlier_run(dir);
    RunResult r = pack(dir, {"--length-symbol", "image_length", dir / "in", dir / "out.sealed"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "tailsum-pack: --length-symbol image_length names a symbol of an ELF input, and INPUT " +
                         dir / "in" + " is read as Intel HEX; see tailsum-pack --help\n");
    EXPECT_EQ(read_file(dir / "out.sealed"), "earlier");
}

TEST(Pack, CannotWriteTheFolder)
{
    TempDir dir;
    write_file(dir / "in", "raw");
    write_file(dir / "file", "a file, not a folder");
    RunResult r = pack(dir, {dir / "in", dir / "file/out.sealed"});
    EXPECT_EQ(r.status, 1);
#ifdef _WIN32
    EXPECT_NE(r.err.find("cannot make the folder"), std::string::npos) << r.err;
#else
    EXPECT_EQ(r.err, "tailsum-pack: OUTPUT " + dir / "file/out.sealed" + ": cannot make the folder " + dir / "file" +
                         ": Not a directory\n");
    if (geteuid() != 0) {
        mkdir((dir / "locked").c_str(), 0555);
        r = pack(dir, {dir / "in", dir / "locked/out.sealed"});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("cannot create"), std::string::npos) << r.err;
        EXPECT_EQ(directory_entries(dir / "locked"), std::vector<std::string>{});
    }
#endif
    EXPECT_EQ(directory_entries(dir.path), (std::vector<std::string>{"file", "in"}));
}

// Temporary files of the same final name that no process holds go first;
// one that a running build holds, and those of other names, stay.
TEST(Pack, TemporaryFiles)
{
    TempDir dir;
    write_file(dir / "in", "raw");
    const std::vector<std::string> kept = {".out.sealed.Held99.sealing", ".out.sealed.x.y.sealing",
                                           ".out.sealed.extra.Abc.sealing", ".out.sealedX.Abc.sealing",
                                           "out.sealed.Abc.sealing"};
    for (const std::string& name : kept)
        write_file(dir / name, "kept");
    write_file(dir / ".out.sealed.Stale1.sealing", "stale");
    write_file(dir / ".out.sealed.a-b_c.sealing", "stale");
#ifdef _WIN32
    // Held as a running tailsum-pack holds it: a lock on one byte at 2^62.
    HANDLE held = CreateFileW(windows_path((dir / ".out.sealed.Held99.sealing").c_str()).c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0,
                              nullptr);
    OVERLAPPED at = {};
    at.OffsetHigh = 0x40000000;
    ASSERT_TRUE(LockFileEx(held, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at));
#else
    int held = open((dir / ".out.sealed.Held99.sealing").c_str(), O_RDONLY);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
#endif
    RunResult r = pack(dir, {dir / "in", dir / "out.sealed"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> expected = kept;
    expected.push_back("in");
    expected.push_back("out.sealed");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(directory_entries(dir.path), expected);
    // A failure removes its own temporary file too.
    r = pack(dir, {"--max-size", "5", dir / "in", dir / "out.sealed"});
    EXPECT_EQ(r.status, 1);
    expected.erase(std::find(expected.begin(), expected.end(), "out.sealed"));
    EXPECT_EQ(directory_entries(dir.path), expected);
#ifdef _WIN32
    CloseHandle(held);
#else
    close(held);
#endif
}

// Many runs at once onto one OUTPUT (and HEX and ELF): none removes a
// temporary file that another holds or has just created, so every run
// succeeds, the last one's files are left whole, and no temporary file.
TEST(Pack, ConcurrentRunsOnOneOutput)
{
    // qemu-user can deadlock in a child forked by one of several threads.
    if (std::string(TAILSUM_EMULATOR) != "")
        GTEST_SKIP() << "runs under an emulator (" TAILSUM_EMULATOR "), whose fork from several threads can hang; "
                        "the native, i686 and Windows builds run it";
#ifdef _WIN32
    const int kRounds = 4;  // a process start costs much more under wine
#else
    const int kRounds = 40;
#endif
    const int kAtATime = 12;
    TempDir dir;
    write_file(dir / "in", "raw");
    const std::string expected = sealed_of("raw" + std::string(0x1000 - 7, '\xff'));
    const std::vector<std::vector<std::string>> variants = {
        {"--pad-to", "0x1000", dir / "in", dir / "out.sealed"},
        {"--pad-to", "0x1000", "--hex", dir / "out.hex", "--elf", dir / "out.elf", "--srec", dir / "out.srec",
         dir / "in", dir / "out.sealed"}};
    for (const std::vector<std::string>& args : variants) {
        for (int round = 0; round < kRounds; round++) {
            std::vector<RunResult> results(kAtATime);
            std::vector<TempDir> captures(kAtATime);
            std::vector<std::thread> runs;
            for (int i = 0; i < kAtATime; i++)
                runs.emplace_back([&, i] { results[i] = pack(captures[i], args); });
            for (std::thread& run : runs)
                run.join();
            for (const RunResult& r : results) {
                EXPECT_EQ(r.status, 0) << args.size() << " arguments, round " << round << ": " << r.err;
                EXPECT_EQ(r.err, "");
            }
            if (HasFailure())
                return;
        }
    }
    EXPECT_TRUE(read_file(dir / "out.sealed") == expected);
    FlatImage hex = decoded(dir / "out.hex", false);
    EXPECT_TRUE(std::string(hex.bytes.begin(), hex.bytes.end()) == expected);
    FlatImage elf = decoded(dir / "out.elf", true);
    EXPECT_TRUE(std::string(elf.bytes.begin(), elf.bytes.end()) == expected);
    FlatImage srec = decoded_srec(dir / "out.srec");
    EXPECT_TRUE(std::string(srec.bytes.begin(), srec.bytes.end()) == expected);
    EXPECT_EQ(directory_entries(dir.path),
              (std::vector<std::string>{"in", "out.elf", "out.hex", "out.sealed", "out.srec"}));
}

#ifndef _WIN32
// An output that names a file this run holds open (/dev/fd/N,
// /proc/self/fd/N): the INPUT or another output's temporary file, or none.
// Whatever N is, the run fails or writes every file right; never does OUTPUT
// end up holding the HEX or ELF bytes while the run says it succeeded.
TEST(Pack, OutputNamingADescriptorOfTheRun)
{
    const std::string expected = sealed_of("raw");
    int refused_as_temporary = 0;
    for (const char* folder : {"/dev/fd/", "/proc/self/fd/"}) {
        for (int fd = 3; fd <= 8; fd++) {
            for (const char* role : {"--hex", "--elf", "--srec"}) {
                TempDir dir;
                write_file(dir / "in", "raw");
                std::string alias = folder + std::to_string(fd);
                RunResult r = pack(dir, {role, alias, dir / "in", dir / "out.sealed"});
                std::string what = std::string(role) + " " + alias + ": " + r.err;
                EXPECT_EQ(read_file(dir / "in"), "raw") << what;
                if (r.status == 0) {
                    EXPECT_TRUE(read_file(dir / "out.sealed") == expected) << what;
                } else {
                    EXPECT_EQ(r.status, 1) << what;
                    EXPECT_NE(r.err.find(alias), std::string::npos) << what;
                    EXPECT_EQ(directory_entries(dir.path), std::vector<std::string>{"in"}) << what;
                    refused_as_temporary += r.err.find("the temporary file of OUTPUT") != std::string::npos;
                }
            }
        }
    }
    // OUTPUT's temporary file is open under one of those numbers.
    EXPECT_GE(refused_as_temporary, 1);
}

struct UnreadableInputCase {
    const char* name;
    // Makes the names in dir (beside the unreadable "in") and returns the
    // arguments.
    std::function<std::vector<std::string>(const TempDir&)> arrange;
    std::vector<std::string> kept;     // outputs that are INPUT by another name: left, and said so
    std::vector<std::string> removed;  // earlier outputs that are other files
};

std::vector<UnreadableInputCase> unreadable_input_cases()
{
    return {
        {"HardLinkAsOutput",
         [](const TempDir& d) {
             link((d / "in").c_str(), (d / "copy.bin").c_str());
             return std::vector<std::string>{"--hex", d / "out.hex", d / "in", d / "copy.bin"};
         },
         {"copy.bin"}, {"out.hex"}},
        {"SameNameSpelledWithDot",
         [](const TempDir& d) { return std::vector<std::string>{"--elf", d / "out.elf", d / "in", d / "./in"}; },
         {}, {"out.elf"}},
        {"HexThroughSymbolicLink",
         [](const TempDir& d) {
             symlink("in", (d / "link.hex").c_str());
             return std::vector<std::string>{"--hex", d / "link.hex", d / "in", d / "out.sealed"};
         },
         {"link.hex"}, {"out.sealed"}},
        {"ElfThroughHardLink",
         [](const TempDir& d) {
             link((d / "in").c_str(), (d / "hard.elf").c_str());
             return std::vector<std::string>{"--elf", d / "hard.elf", d / "in", d / "out.sealed"};
         },
         {"hard.elf"}, {"out.sealed"}},
        {"SrecThroughHardLink",
         [](const TempDir& d) {
             link((d / "in").c_str(), (d / "hard.srec").c_str());
             return std::vector<std::string>{"--srec", d / "hard.srec", "--hex", d / "out.hex", d / "in",
                                             d / "out.sealed"};
         },
         {"hard.srec"}, {"out.hex", "out.sealed"}},
        {"FifoGivenTwice",
         [](const TempDir& d) {
             mkfifo((d / "in.fifo").c_str(), 0666);
             return std::vector<std::string>{"--hex", d / "out.hex", d / "in.fifo", d / "in.fifo"};
         },
         {"in.fifo"}, {"out.hex"}},
    };
}

void PrintTo(const UnreadableInputCase& c, std::ostream* os) { *os << c.name; }

class PackCannotOpenInput : public ::testing::TestWithParam<UnreadableInputCase> {};

// An INPUT that the user running tailsum-pack may not read: the failure
// removes an earlier output only where its name and status show it to be
// another file, and leaves, with a message, every output that is INPUT by
// another name.
TEST_P(PackCannotOpenInput, RemovesOnlyOtherFiles)
{
    const UnreadableInputCase& c = GetParam();
    if (geteuid() != 0 || !emulator_command().empty() || !file_exists("/usr/bin/setpriv"))
        GTEST_SKIP() << "needs root, to run tailsum-pack as another user (setpriv), natively";
    TempDir dir;
    chmod(dir.path.c_str(), 0777);
    write_file(dir / "in", "firmware");
    chmod((dir / "in").c_str(), 0600);  // root's: the user nobody cannot open it
    for (const char* name : {"out.sealed", "out.hex", "out.elf"}) {
        write_file(dir / name, "earlier");
        chmod((dir / name).c_str(), 0666);
    }
    std::vector<std::string> args = c.arrange(dir);
    args.insert(args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", TAILSUM_PACK_BIN});
    RunResult r = run_program("/usr/bin/setpriv", dir, args);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("tailsum-pack: cannot open INPUT"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(dir / "in"), "firmware");
    for (const std::string& name : c.kept) {
        EXPECT_TRUE(file_exists(dir / name)) << name;
        EXPECT_NE(r.err.find("tailsum-pack: left " + dir / ""), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("remove it yourself if it is an earlier output"), std::string::npos) << r.err;
    }
    for (const std::string& name : c.removed)
        EXPECT_FALSE(file_exists(dir / name)) << name;
}

INSTANTIATE_TEST_SUITE_P(Outputs, PackCannotOpenInput, ::testing::ValuesIn(unreadable_input_cases()),
                         [](const ::testing::TestParamInfo<UnreadableInputCase>& info) { return info.param.name; });
#endif

// A name of 250 bytes: its temporary files are named after 224 bytes of it
// and a hash of the whole, and stale ones go.
TEST(Pack, LongestNames)
{
    TempDir dir;
    write_file(dir / "in", "raw");
    std::string name(250, 'n');
    char hash[9];
    std::snprintf(hash, sizeof hash, "%08x", tailsum_crc(name));
    std::string stale = "." + name.substr(0, 224) + "~" + hash + ".Stale1.sealing";
    write_file(dir / stale, "stale");
    RunResult r = pack(dir, {dir / "in", dir / name});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir / name), sealed_of("raw"));
    EXPECT_EQ(directory_entries(dir.path), (std::vector<std::string>{"in", name}));
}

#ifndef _WIN32
TEST(Pack, SymbolicLinkOutputSealedAtItsTarget)
{
    TempDir dir;
    write_file(dir / "in", "raw");
    mkdir((dir / "slots").c_str(), 0755);
    symlink("slots/target.sealed", (dir / "link").c_str());
    RunResult r = pack(dir, {dir / "in", dir / "link"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_link(dir / "link"), "slots/target.sealed");
    EXPECT_EQ(read_file(dir / "slots/target.sealed"), sealed_of("raw"));
    EXPECT_EQ(directory_entries(dir / "slots"), std::vector<std::string>{"target.sealed"});
}
#endif

#ifndef _WIN32
struct StreamOutputCase {
    const char* name;
    const char* option;   // of the stream output; nullptr: OUTPUT is the stream
    StreamKind stream;
    bool bad_input;       // INPUT is no ELF file, as --input-type elf asks for
    const char* message;  // in standard error of a failed run; nullptr for a run that succeeds
    bool manifest = false;  // a manifest file too, which holds the stream's size and SHA-256
};

const char kNotElf[] = "not an ELF executable";

const StreamOutputCase kStreamOutputCases[] = {
    {"HexToNullNode", "--hex", StreamKind::null_node, false, nullptr},
    {"OutputToNullNode", nullptr, StreamKind::null_node, false, nullptr},
    {"HexToNullNodeInAFailedRun", "--hex", StreamKind::null_node, true, kNotElf},
    {"ElfToLinkToNullNode", "--elf", StreamKind::link_to_null_node, false, nullptr},
    {"ManifestToLinkToNullNodeInAFailedRun", "--manifest", StreamKind::link_to_null_node, true, kNotElf},
    {"HexToFifo", "--hex", StreamKind::fifo, false, nullptr},
    {"HexToFifoWithManifest", "--hex", StreamKind::fifo, false, nullptr, true},
    {"OutputToNullNodeWithManifest", nullptr, StreamKind::null_node, false, nullptr, true},
    {"OutputToFifo", nullptr, StreamKind::fifo, false, nullptr},
    {"SrecToFifoInAFailedRun", "--srec", StreamKind::fifo, true, kNotElf},
    {"HexToFifoWithoutReader", "--hex", StreamKind::fifo_without_reader, false,
     "no process opened the FIFO for reading within 5 seconds; start its reader first"},
    {"ManifestToStdoutAppended", "--manifest", StreamKind::stdout_appended, false, nullptr},
    {"ManifestToStdoutAppendedInAFailedRun", "--manifest", StreamKind::stdout_appended, true, kNotElf},
    {"OutputToStdoutAppended", nullptr, StreamKind::stdout_appended, false, nullptr},
    {"HexToStdoutAtASharedOffset", "--hex", StreamKind::stdout_shared_offset, false, nullptr},
    {"SrecToStderrAppended", "--srec", StreamKind::stderr_appended, false, nullptr},
    {"HexToStdin", "--hex", StreamKind::stdin_link, false,
     "it names descriptor 0 of this process, which is not open for writing"},
    {"ElfToSocket", "--elf", StreamKind::socket, false, "it is a socket, which cannot be opened for writing"},
};

void PrintTo(const StreamOutputCase& c, std::ostream* os) { *os << c.name; }

class PackStreamOutput : public ::testing::TestWithParam<StreamOutputCase> {};

// An output that is a device, a FIFO, a socket or one of the run's own
// descriptors is written in place, exactly the bytes a regular file of its
// name would get, after every check: never renamed over or removed, nor the
// link that leads to it, a failed run writes nothing to it, and a log
// behind standard output keeps its lines, before and after. One that cannot
// be opened fails the run. The other outputs do as ever: written, or, after
// a failure, gone with the earlier run's.
TEST_P(PackStreamOutput, WrittenInPlaceNeverReplaced)
{
    const StreamOutputCase& c = GetParam();
    TempDir dir;
    make_directory(dir / "stream");
    StreamOutput stream(dir / "stream", c.stream);
    if (!stream.why_not().empty())
        GTEST_SKIP() << stream.why_not();
    const bool needs_manifest = c.manifest || (c.option != nullptr && std::string(c.option) == "--manifest");
    if (needs_manifest && !kHasSha256)
        GTEST_SKIP() << "this build has no SHA-256: PackManifest.RefusedWithoutSha256";
    const std::string input = c.bad_input ? "not an ELF file" : build(arm_application());
    write_file(dir / "in", input);
    const std::string other = c.option != nullptr ? "out.bin" : "out.hex";
    auto arguments = [&](const std::string& stream_path) {
        std::vector<std::string> args = {"-q", "--input-type", "elf", "--pad-to", "0x1000"};
        if (c.manifest)
            args.insert(args.end(), {"--manifest", dir / "out.json"});
        if (c.option != nullptr)
            args.insert(args.end(), {c.option, stream_path, dir / "in", dir / other});
        else
            args.insert(args.end(), {"--hex", dir / other, dir / "in", stream_path});
        return args;
    };
    // The same run with a regular file of the stream's name in ref/, beside
    // stream/: what the stream must get, and an earlier run's output for a
    // failed one.
    make_directory(dir / "ref");
    const std::string reference = dir / ("ref/" + std::filesystem::path(stream.path()).filename().string());
    RunResult first = pack(dir, arguments(reference));
    ASSERT_EQ(first.status, c.bad_input ? 1 : 0) << first.err;
    const std::string expected = c.message == nullptr ? read_file(reference) : "";
    const std::string other_expected = read_file(dir / other);
    // The stream's size and SHA-256 as the manifest gives them.
    const std::string key = c.option != nullptr ? std::string(c.option + 2) + "_" : "";
    auto stream_facts = [&] {
        std::string manifest = read_file(dir / "out.json");
        size_t size = manifest.find("\"" + key + "size\": "), sha256 = manifest.find("\"" + key + "sha256\": ");
        if (size == std::string::npos || sha256 == std::string::npos)
            return std::string("none in ") + manifest;
        return manifest.substr(size, manifest.find(',', size) - size) + manifest.substr(sha256, 80);
    };
    const std::string facts = c.manifest ? stream_facts() : "";

    RunConditions conditions = stream.start(30);
    RunResult r = run_program(TAILSUM_PACK_BIN, dir, arguments(stream.path()), {}, conditions);
    const std::string written = stream.written();
    if (c.message != nullptr) {
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    } else {
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
    }
    if (stream.seen()) {
        EXPECT_TRUE(written == expected) << written.size() << " bytes, not " << expected.size();
    }
    EXPECT_EQ(stream.changed(), "");
    EXPECT_EQ(read_file(dir / "in"), input);
    std::vector<std::string> names = stream.names();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(directory_entries(dir / "stream"), names);
    names = {"in", "ref", "stream"};
    if (c.message == nullptr) {
        names.push_back(other);
        EXPECT_TRUE(read_file(dir / other) == other_expected) << other;
        if (c.manifest) {
            names.push_back("out.json");
            EXPECT_EQ(stream_facts(), facts);
        }
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(directory_entries(dir.path), names);
}

INSTANTIATE_TEST_SUITE_P(Streams, PackStreamOutput, ::testing::ValuesIn(kStreamOutputCases),
                         [](const ::testing::TestParamInfo<StreamOutputCase>& info) { return info.param.name; });
#endif

// Each note and the warning, byte for byte on standard error; -q leaves
// out the success line and the notes.
TEST(Pack, NotesAndWarnings)
{
    TempDir dir;
    Recipe avr;
    avr.machine = kElfMachineAvr;
    avr.sections = {{".text", kProgbits, kAlloc | kExec, 0, kText},
                    {".data", kProgbits, kAlloc | kWrite, 0x800100, "DATA"},
                    {".eeprom", kProgbits, kAlloc, 0x810000, "ee"},
                    {".fuse", kProgbits, kAlloc, 0x820000, "f"}};
    // .data stored after .text in flash, run from data memory.
    avr.segments = {{0, 0, 0, 1}, {0x800100, 15, 1, 1}, {0x810000, 0x810000, 2, 1}, {0x820000, 0x820000, 3, 1}};
    write_file(dir / "avr.elf", build(avr));
    RunResult r = pack(dir, {dir / "avr.elf", dir / "out.sealed"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "tailsum-pack: note: INPUT " + dir / "avr.elf" +
                         ": left out .eeprom (0x00810000-0x00810001), .fuse (0x00820000-0x00820000): AVR memories "
                         "other than flash (EEPROM, fuses, lock bits, signature); choose sections with --section "
                         "to take others\n");
    r = pack(dir, {"-q", dir / "avr.elf", dir / "out.sealed"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out + r.err, "");

    write_file(dir / "app.elf", build(arm_application()));
    r = pack(dir, {"--raw", dir / "app.elf", dir / "raw.sealed"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "tailsum-pack: warning: INPUT " + dir / "app.elf" +
                         " is an ELF file; it is sealed as it is (--raw), headers and all, which no device starts. "
                         "To seal the program's binary image, give its executable target as TARGET <target> "
                         "instead of INPUT (tailsum_seal), or drop --raw.\n");

    write_file(dir / "app.txt", "=0100 01 02 03\n=0108 11\n");
    r = pack(dir, {dir / "app.txt", dir / "text.sealed"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "tailsum-pack: note: INPUT " + dir / "app.txt" +
                         " looks like text of another format (lines of printable characters), neither an ELF, an "
                         "Intel HEX nor an S-record file; it is sealed as raw bytes, as it is. Give --raw if that is "
                         "meant\n");

    write_file(dir / "app.srec", hex_lines({srec_record(2, 0x10000, "ab"), srec_record(9, 0x1234, "")}, "\n"));
    r = pack(dir, {dir / "app.srec", dir / "srec.sealed"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "tailsum-pack: note: INPUT " + dir / "app.srec" +
                         ": its termination record is S9, which goes with S1 data records, not its S2 ones; its start "
                         "address 0x00001234 is taken as it is\n");

    write_file(dir / "fw.sealed", sealed_of("firmware"));
    r = pack(dir, {dir / "fw.sealed", dir / "twice"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "tailsum-pack: note: INPUT " + dir / "fw.sealed" +
                         " is already a sealed image (its CRC-32 is 0); it is sealed again, with a second trailer\n");
}

#ifndef _WIN32
// Names are printed escaped (Windows forbids control bytes in names): a line feed or a terminal control in a name can
// neither forge a line nor split one, on standard output or error.
TEST(Pack, NamesAreEscaped)
{
    TempDir dir;
    const std::string output = dir / "out\n/x: 1 bytes at 0x0, crc 0x0\033[2K";
    const std::string printed = dir / "out\\n/x: 1 bytes at 0x0, crc 0x0\\033[2K";
    ASSERT_EQ(mkdir((dir / "out\n").c_str(), 0777), 0);
    write_file(dir / "in", "firmware");
    RunResult r = pack(dir, {dir / "in", output});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, printed + success_line("", sealed_of("firmware"), 0));

    const std::string input = dir / "in\nforged\r\\";
    write_file(input, "");
    r = pack(dir, {input, dir / "o"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tailsum-pack: INPUT " + dir / "in\\nforged\\r\\\\" +
                         " is empty; there is nothing to seal\n");

    // A section name inside a reader's error is escaped with the rest.
    write_file(dir / "app.elf", build(arm_application()));
    r = pack(dir, {"--section", ".text\ntailsum-pack: forged", dir / "app.elf", dir / "o"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tailsum-pack: INPUT " + dir / "app.elf" +
                         ": no section named .text\\ntailsum-pack: forged (--section)\n");
}
#endif

#ifndef _WIN32
bool have(const char* tool)
{
    return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// Each width of SREC is valid to srec_info and decodes, by objcopy and by
// srec_cat, to exactly OUTPUT.
TEST(Pack, SrecOutputReadByTools)
{
    if (!have("srec_info") || !have("srec_cat") || !have("objcopy"))
        GTEST_SKIP() << "needs srec_info and srec_cat (srecord) and objcopy (binutils)";
    for (const SrecWidthCase& c : kSrecWidths) {
        TempDir dir;
        write_file(dir / "in", "raw");
        RunResult r = pack(dir, {"--address", std::to_string(c.address), "--pad-to", std::to_string(c.pad_to),
                                 "--srec", dir / "out.srec", dir / "in", dir / "out.sealed"});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string srec = "'" + dir / "out.srec" + "'";
        EXPECT_EQ(std::system(("srec_info " + srec + " >/dev/null").c_str()), 0) << c.name;
        EXPECT_EQ(std::system(("objcopy -I srec -O binary " + srec + " '" + dir / "objcopy.bin" + "'").c_str()), 0);
        EXPECT_EQ(std::system(("srec_cat " + srec + " -offset -" + std::to_string(c.address) + " -o '" +
                               dir / "srec_cat.bin" + "' -binary")
                                  .c_str()),
                  0);
        const std::string output = read_file(dir / "out.sealed");
        EXPECT_TRUE(read_file(dir / "objcopy.bin") == output) << c.name;
        EXPECT_TRUE(read_file(dir / "srec_cat.bin") == output) << c.name;
    }
}
#endif

#ifdef TAILSUM_OBJCOPY
// A program linked for this host as S-records, by objcopy (its own widths
// and forced S3) and by srec_cat (the narrowest width each record needs, a
// count record, S5 or S6, CRLF), gives the ELF's slot, as its HEX does,
// without a word.
TEST(Pack, SrecOfToolsGivesTheElfsSlot)
{
    TempDir dir;
    const std::string elf = TAILSUM_PACK_BIN;
    ASSERT_EQ(pack(dir, {elf, dir / "elf.sealed"}).status, 0);
    const std::string expected = read_file(dir / "elf.sealed");
    std::vector<std::string> commands = {
        "'" TAILSUM_OBJCOPY "' -O ihex '" + elf + "' '" + dir / "in.hex" + "'",
        "'" TAILSUM_OBJCOPY "' -O srec '" + elf + "' '" + dir / "in.srec" + "'",
        "'" TAILSUM_OBJCOPY "' -O srec --srec-forceS3 '" + elf + "' '" + dir / "in.s37" + "'",
    };
    std::vector<std::string> inputs = {"in.hex", "in.srec", "in.s37"};
    if (have("srec_cat")) {
        commands.push_back("srec_cat '" + dir / "in.hex" + "' -intel -o '" + dir / "cat.srec" + "' -crlf");
        inputs.push_back("cat.srec");
    } else {
        std::printf("skipped: srec_cat's S-records (srecord not found)\n");
    }
    for (const std::string& command : commands)
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    EXPECT_NE(read_file(dir / "in.s37").find("\nS7"), std::string::npos);
    if (inputs.back() == "cat.srec") {
        const std::string cat = read_file(dir / "cat.srec");
        // S5 holds up to 65,535 records; a larger program (a sanitized
        // build) gets S6.
        EXPECT_TRUE(cat.find("\r\nS5") != std::string::npos || cat.find("\r\nS6") != std::string::npos)
            << "srec_cat wrote no count record";
    }
    for (const std::string& input : inputs) {
        RunResult r = pack(dir, {dir / input, dir / "out.sealed"});
        ASSERT_EQ(r.status, 0) << input << ": " << r.err;
        EXPECT_EQ(r.err, "") << input;
        EXPECT_TRUE(read_file(dir / "out.sealed") == expected) << input;
    }
}

// A program linked for this host, its slot against objcopy's.
TEST(Pack, SlotAsObjcopyMakesIt)
{
    TempDir dir;
    for (const char* fill : {"0xff", "0"}) {
        ASSERT_EQ(std::system(("'" TAILSUM_OBJCOPY "' -O binary --gap-fill " + std::string(fill) + " '" +
                               TAILSUM_PACK_BIN + "' '" + dir / "objcopy.bin" + "'")
                                  .c_str()),
                  0);
        RunResult r = pack(dir, {"--fill", fill, TAILSUM_PACK_BIN, dir / "out.sealed"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(read_file(dir / "out.sealed") == sealed_of(read_file(dir / "objcopy.bin"))) << fill;
    }
}
#endif

}  // namespace

#ifdef _WIN32
namespace {

// Windows' device names are streams: NUL by its name, as a \\.\ path and
// as nul.txt in a folder (which Windows takes for NUL) takes HEX or OUTPUT,
// and no file of that name appears, neither in a run that succeeds nor in
// one that fails; the other output is written, or gone after the failure.
TEST(PackWindowsPaths, DeviceNamesAreStreams)
{
    TempDir dir;
    const std::string input = build(arm_application());
    write_file(dir / "in", input);
    for (const std::string& device : {std::string("NUL"), std::string("\\\\.\\NUL"), dir / "nul.txt"}) {
        for (const char* role : {"--hex", "OUTPUT"}) {
            const bool hex = std::string(role) == "--hex";
            const std::string other = dir / (hex ? "out.sealed" : "out.hex");
            for (bool fails : {false, true}) {
                std::vector<std::string> args = {"--input-type", fails ? "hex" : "elf", "--hex",
                                                 hex ? device : other, dir / "in", hex ? other : device};
                RunResult r = pack(dir, args);
                std::string what = device + " as " + role + (fails ? " in a failed run: " : ": ") + r.err;
                EXPECT_EQ(r.status, fails ? 1 : 0) << what;
                std::vector<std::string> left = {"in"};
                if (!fails)
                    left.push_back(hex ? "out.sealed" : "out.hex");
                EXPECT_EQ(directory_entries(dir.path), left) << what;
            }
        }
    }
    EXPECT_EQ(read_file(dir / "in"), input);
}

// The input and all four outputs in a folder path of more than 260
// characters, with spaces and letters beyond ASCII in it and in the names;
// the folders that are missing are made.
TEST(PackWindowsPaths, LongUnicodePaths)
{
    TempDir dir;
    std::string folder = dir.path;
    for (int i = 0; folder.size() <= 300; i++)
        folder += "/Ordner für Übergrößen " + std::to_string(i) + " – ñandú";
    const std::string input = build(arm_application());
    const std::string in = dir / "fïrm wäre.elf";
    write_file(in, input);
    RunResult r = pack(dir, {"--hex", folder + "/slot ölçü.hex", "--elf", folder + "/slot ölçü.elf", "--srec",
                             folder + "/slot ölçü.srec", in, folder + "/slot ölçü.sealed"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string expected = sealed_of(kText + "DATA");
    EXPECT_EQ(r.out, folder + "/slot ölçü.sealed" + success_line("", expected, 0x08000000));
    EXPECT_EQ(hex_bytes(read_file(folder + "/slot ölçü.sealed")), hex_bytes(expected));
    FlatImage hex = decoded(folder + "/slot ölçü.hex", false);
    EXPECT_EQ(std::string(hex.bytes.begin(), hex.bytes.end()), expected);
    FlatImage elf = decoded(folder + "/slot ölçü.elf", true);
    EXPECT_EQ(std::string(elf.bytes.begin(), elf.bytes.end()), expected);
    SrecNotes notes;
    FlatImage srec = decoded_srec(folder + "/slot ölçü.srec", &notes);
    EXPECT_EQ(std::string(srec.bytes.begin(), srec.bytes.end()), expected);
    EXPECT_EQ(notes.header, "slot ölçü.srec");
    EXPECT_EQ(directory_entries(folder),
              (std::vector<std::string>{"slot ölçü.elf", "slot ölçü.hex", "slot ölçü.sealed", "slot ölçü.srec"}));
}

// SREC's header holds its name without the folder, whichever slash
// separates them.
TEST(PackWindowsPaths, SrecHeaderWithoutFolder)
{
    TempDir dir;
    write_file(dir / "in", "raw");
    std::string srec = dir / "out.s19";
    std::replace(srec.begin(), srec.end(), '/', '\\');
    RunResult r = pack(dir, {"--srec", srec, dir / "in", dir / "out.sealed"});
    ASSERT_EQ(r.status, 0) << r.err;
    SrecNotes notes;
    decoded_srec(dir / "out.s19", &notes);
    EXPECT_EQ(notes.header, "out.s19");
}

// An INPUT that another program holds open sharing only its deletion cannot
// be opened: an output that is it, by its own name or by a hard link, stays
// (it would be gone once the other program closed it), another goes.
TEST(PackWindowsPaths, InputHeldWithoutSharing)
{
    TempDir dir;
    write_file(dir / "in", "firmware");
    ASSERT_TRUE(CreateHardLinkW(windows_path((dir / "copy.bin").c_str()).c_str(),
                                windows_path((dir / "in").c_str()).c_str(), nullptr));
    HANDLE held = CreateFileW(windows_path((dir / "in").c_str()).c_str(), GENERIC_READ, FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    for (const char* output : {"in", "copy.bin"}) {
        write_file(dir / "out.hex", "earlier");
        RunResult r = pack(dir, {"--hex", dir / "out.hex", dir / "in", dir / output});
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("tailsum-pack: cannot open INPUT"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("in place: it may be INPUT"), std::string::npos) << r.err;
        EXPECT_FALSE(file_exists(dir / "out.hex")) << output;
    }
    CloseHandle(held);
    EXPECT_EQ(read_file(dir / "in"), "firmware");
    EXPECT_EQ(read_file(dir / "copy.bin"), "firmware");
}

}  // namespace
#endif
