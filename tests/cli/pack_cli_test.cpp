// tailsum-pack end to end: what it writes for each kind of input, what it
// refuses, and what it leaves on the disk either way.
#include "elf_builder.h"
#include "formats/elf_image.h"
#include "formats/intel_hex.h"
#include "formats/srec.h"
#include "crc/soft_crc32.h"
#include "flat_image.h"
#include "platform/sha256.h"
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

// A build without SHA-256 (TAILSUM_SHA256=OFF) refuses --manifest.
const bool kHasSha256 = std::string(TAILSUM_SHA256_LIBRARY) != "none";

RunResult pack(const TempDir& dir, const std::vector<std::string>& args)
{
    return run_program(TAILSUM_PACK_BIN, dir, args);
}

unsigned int crc_of(const std::string& bytes)
{
    soft_crc32_init();
    return soft_crc32(bytes.data(), static_cast<int>(bytes.size()), 0);
}

std::string sealed(const std::string& image)
{
    unsigned int crc = crc_of(image);
    std::string out = image;
    for (int i = 0; i < 4; i++)
        out += static_cast<char>(crc >> (8 * i));
    return out;
}

// The success line for the sealed bytes at address, whose image is
// image_size bytes (all but the trailer by default), share its share of the
// slot as the line words it.
std::string success_line(const std::string& output, const std::string& bytes, unsigned long long address,
                         size_t image_size = 0, const std::string& share = "")
{
    char line[256];
    std::snprintf(line, sizeof line, "%s: %zu bytes at 0x%08llX-0x%08llX, crc 0x%08X, image %zu bytes%s\n",
                  output.c_str(), bytes.size(), address, address + bytes.size() - 1,
                  crc_of(bytes.substr(0, bytes.size() - 4)), image_size != 0 ? image_size : bytes.size() - 4,
                  share.c_str());
    return line;
}

const ImageLayout kLayout = {0xFF, 0x7FFFFFFB, "the test's limit", 0};

// The bytes and address that a HEX or ELF file holds, by the program's own
// readers.
FlatImage decoded(const std::string& path, bool elf, ElfTarget* target = nullptr)
{
    std::string file = read_file(path);
    LoadedImage image = {};
    ElfFile elf_file;
    std::string error;
    const unsigned char* data = reinterpret_cast<const unsigned char*>(file.data());
    bool read = elf ? read_elf_file(data, file.size(), path.c_str(), nullptr, 0, &elf_file, &error) &&
                          read_elf_image(&elf_file, &kLayout, &image, &error)
                    : read_intel_hex(data, file.size(), path.c_str(), &kLayout, &image, &error);
    if (read && elf && target != nullptr)
        *target = elf_file.target;
    EXPECT_TRUE(read) << error;
    return flat(image);
}

// The bytes and address that an S-record file holds, by the program's own
// reader; the notes into *notes when given.
FlatImage decoded_srec(const std::string& path, SrecNotes* notes = nullptr)
{
    std::string file = read_file(path);
    LoadedImage image = {};
    std::string error;
    EXPECT_TRUE(read_srec(reinterpret_cast<const unsigned char*>(file.data()), file.size(), path.c_str(), &kLayout,
                          &image, notes, &error))
        << error;
    return flat(image);
}

// One S-record of type with data at address, its byte count and checksum
// right, without a line end.
std::string srec_record(unsigned type, unsigned long long address, const std::string& data)
{
    static const unsigned kAddressBytes[10] = {2, 2, 3, 4, 0, 2, 3, 4, 3, 2};
    std::string bytes;
    bytes += static_cast<char>(kAddressBytes[type] + data.size() + 1);
    for (unsigned i = kAddressBytes[type]; i-- > 0;)
        bytes += static_cast<char>(address >> (8 * i));
    bytes += data;
    unsigned sum = 0;
    for (unsigned char c : bytes)
        sum += c;
    bytes += static_cast<char>(~sum);
    std::string line = "S" + std::to_string(type);
    for (unsigned char c : bytes) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02X", c);
        line += pair;
    }
    return line;
}

std::string hex_lines(std::vector<std::string> records, const std::string& line_end)
{
    std::string text;
    for (const std::string& r : records)
        text += r + line_end;
    return text;
}

const std::string kText = "TEXT-bytes-0123";

struct SealCase {
    const char* name;
    std::string input;               // the file's bytes
    std::vector<std::string> options;
    std::string image;               // what OUTPUT holds before its trailer
    unsigned long long address;
    unsigned long long entry;        // of the ELF written
    unsigned short machine;
    size_t image_size = 0;           // the image's bytes, if not all of image
    std::string share = "";          // the success line's share of the slot
};

std::vector<SealCase> seal_cases()
{
    const std::string app = build(arm_application());
    const std::string app64 = build(arm_application(true, true));
    const std::string gap = hex_lines({":020000040800F2", ":0400000001020304F2", ":0100080011E6",
                                       ":0400000508000009E6", ":00000001FF"},
                                      "\n");
    const std::string gap_crlf = hex_lines({":020000040800F2", ":0400000001020304F2", ":0100080011E6",
                                            ":00000001FF"},
                                           "\r\n");
    const std::string hex_image = std::string("\x01\x02\x03\x04\xff\xff\xff\xff\x11", 9);
    // The same bytes as S1 records with a count and a start address, as S2
    // records without a start address (as srec_cat writes when there is
    // none), and as S3 records after a header.
    const std::string s1 = hex_lines({srec_record(1, 0x1000, "\x01\x02\x03\x04"), srec_record(1, 0x1008, "\x11"),
                                      srec_record(5, 2, ""), srec_record(9, 0x1004, "")},
                                     "\n");
    const std::string s2_crlf = hex_lines({srec_record(2, 0x20000, "\x01\x02\x03\x04"),
                                           srec_record(2, 0x20008, "\x11")},
                                          "\r\n");
    const std::string s3 = hex_lines({srec_record(0, 0, "app.s37"), srec_record(3, 0x08000008, "\x11"),
                                      srec_record(3, 0x08000000, "\x01\x02\x03\x04"), srec_record(7, 0x08000009, "")},
                                     "\n");
    return {
        {"ElfDataAfterText", app, {}, kText + "DATA", 0x08000000, 0x08000009, 40},
        {"Elf64BigEndian", app64, {}, kText + "DATA", 0x08000000, 0x08000009, 40},
        {"ElfPaddedWithZeros", app, {"--pad-to", "0x40", "--fill", "0"},
         kText + "DATA" + std::string(64 - 4 - 19, '\0'), 0x08000000, 0x08000009, 40, 19, ", 29.7% of the slot"},
        {"ElfPaddedToMaxSize", app, {"--pad-to", "64", "--max-size", "0x40"},
         kText + "DATA" + std::string(64 - 4 - 19, '\xff'), 0x08000000, 0x08000009, 40, 19, ", 29.7% of the slot"},
        {"ElfUnderMaxSize", app, {"--max-size", "200"}, kText + "DATA", 0x08000000, 0x08000009, 40, 0,
         ", 9.5% of --max-size"},
        {"ElfSectionChosen", app, {"--section", ".data"}, "DATA", 0x0800000f, 0x08000009, 40},
        {"HexWithGapLf", gap, {}, hex_image, 0x08000000, 0x08000009, 0},
        {"HexWithGapCrLf", gap_crlf, {"--input-type", "hex"}, hex_image, 0x08000000, 0x08000000, 0},
        {"SrecS1CountAndStart", s1, {}, hex_image, 0x1000, 0x1004, 0},
        {"SrecS2CrLfNoStart", s2_crlf, {"--input-type", "srec"}, hex_image, 0x20000, 0x20000, 0},
        {"SrecS3AfterHeader", s3, {}, hex_image, 0x08000000, 0x08000009, 0},
        {"RawAtAddress", "raw bytes", {"--address", "0x1000"}, "raw bytes", 0x1000, 0x1000, 0},
        {"ElfRelocated", app, {"--address", "0x08040000", "--relocate"}, kText + "DATA", 0x08040000, 0x08000009, 40},
    };
}

void PrintTo(const SealCase& c, std::ostream* os) { *os << c.name; }

class PackSeals : public ::testing::TestWithParam<SealCase> {};

// OUTPUT is the image sealed; the HEX, the SREC and the ELF hold exactly
// OUTPUT at the address, the SREC and the ELF with the same start address;
// nothing else is left in the folder.
TEST_P(PackSeals, OutputHexSrecAndElf)
{
    const SealCase& c = GetParam();
    TempDir dir;
    write_file(dir / "in", c.input);
    std::vector<std::string> args = c.options;
    for (const char* a : {"--hex", "out.hex", "--elf", "out.elf", "--srec", "out.srec"})
        args.push_back(a[0] == '-' ? a : dir / a);
    args.push_back(dir / "in");
    args.push_back(dir / "out.sealed");
    RunResult r = pack(dir, args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::string expected = sealed(c.image);
    EXPECT_EQ(r.out, success_line(dir / "out.sealed", expected, c.address, c.image_size, c.share));
    EXPECT_EQ(hex_bytes(read_file(dir / "out.sealed")), hex_bytes(expected));
    FlatImage hex = decoded(dir / "out.hex", false);
    EXPECT_EQ(std::string(hex.bytes.begin(), hex.bytes.end()), expected);
    EXPECT_EQ(hex.address, c.address);
    ElfTarget target;
    FlatImage elf = decoded(dir / "out.elf", true, &target);
    EXPECT_EQ(std::string(elf.bytes.begin(), elf.bytes.end()), expected);
    EXPECT_EQ(elf.address, c.address);
    EXPECT_EQ(elf.entry, c.entry);
    EXPECT_EQ(target.machine, c.machine);
    SrecNotes notes;
    FlatImage srec = decoded_srec(dir / "out.srec", &notes);
    EXPECT_EQ(std::string(srec.bytes.begin(), srec.bytes.end()), expected);
    EXPECT_EQ(srec.address, c.address);
    EXPECT_EQ(srec.entry, c.entry);
    EXPECT_EQ(notes.header, "out.srec");
    EXPECT_TRUE(notes.has_count);
    EXPECT_EQ(directory_entries(dir.path),
              (std::vector<std::string>{"in", "out.elf", "out.hex", "out.sealed", "out.srec"}));
}

INSTANTIATE_TEST_SUITE_P(Inputs, PackSeals, ::testing::ValuesIn(seal_cases()),
                         [](const ::testing::TestParamInfo<SealCase>& info) { return info.param.name; });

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

// A file that an earlier, successful run left, and a temporary file of a
// killed run: a failure must leave neither.
void leave_an_earlier_run(const TempDir& dir)
{
    for (const char* name : {"out.sealed", "out.hex", "out.elf", "out.srec", "out.json", ".out.sealed.Killed1.sealing"})
        if (kHasSha256 || std::string(name) != "out.json")
            write_file(dir / name, "earlier");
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

struct FailCase {
    const char* name;
    std::string input;  // "" for no input file at all
    std::vector<std::string> options;
    std::vector<std::string> messages;  // parts of standard error
};

std::vector<FailCase> fail_cases()
{
    const std::string app = build(arm_application());
    Recipe far = arm_application();
    far.segments.pop_back();  // .data linked for RAM without a load address
    Recipe beyond = far;
    beyond.sections[1].addr = 0x88000000;
    Recipe two_sections = arm_application();
    two_sections.sections = {{".text", kProgbits, kAlloc | kExec, 0x08000000, std::string(306, 't')},
                             {".data", kProgbits, kAlloc | kWrite, 0x08000132, std::string(12, 'd')}};
    two_sections.segments = {};
    Recipe avr_eeprom_only = arm_application();
    avr_eeprom_only.machine = kElfMachineAvr;
    avr_eeprom_only.sections = {{".eeprom", kProgbits, kAlloc, 0x810000, "ee"}};
    avr_eeprom_only.segments = {};
    // .data 16 bytes into a segment 8 bytes below 2^64: loaded at 0x8 if
    // the address wrapped.
    Recipe wraps = arm_application(true);
    wraps.sections = {{".text", kProgbits, kAlloc | kExec, 0x1000, std::string(16, 't')},
                      {".data", kProgbits, kAlloc | kWrite, 0x1010, "DATA"}};
    wraps.segments = {{0x1000, 0xFFFFFFFFFFFFFFF8ULL, 0, 2}};
    const std::string raw(100, 'r');
    const std::string s1 = srec_record(1, 0x1000, "\x01\x02\x03\x04");
    std::string bad_sum = s1, bad_count = s1;
    bad_sum[bad_sum.size() - 1] ^= 1;
    bad_count[3] ^= 1;  // 07 becomes 06
    const std::string header = srec_record(0, 0, "HDR") + "\n";
    const std::string end = srec_record(9, 0, "") + "\n";
    return {
        // 19 bytes fit the slot but for the trailer, which needs its last 4.
        {"PadToTooSmall", app, {"--pad-to", "20"},
         {"the image is 19 bytes; sealed, 23 bytes, more than the 20 bytes of --pad-to 20; the 4-byte trailer "
          "needs the slot's last 4 bytes: link the image into at most 16 bytes (in the linker script, e.g. "
          "LENGTH = 0x14 - 4)"}},
        {"PadToTooSmallForRaw", raw, {"--pad-to", "100"},
         {"the image is 100 bytes; sealed, 104 bytes, more than the 100 bytes of --pad-to 100"}},
        {"MaxSizeTooSmall", raw, {"--max-size", "0x40"},
         {"the image is 100 bytes; sealed, 104 bytes, more than the 64 bytes of --max-size 0x40"}},
        {"PadToBelowMaxSize", raw, {"--pad-to", "0x40", "--max-size", "0x80"},
         {"the image is 100 bytes; sealed, 104 bytes, more than the 64 bytes of --pad-to 0x40"}},
        {"RamSectionFarFromSlot", build(far), {"--pad-to", "0x10000"},
         {"section .data (0x20000000-0x20000003) lies beyond the slot", "AT> FLASH"}},
        {"SpanOverTwoGiB", build(beyond), {}, {"section .data (0x88000000-0x88000003) lies beyond the slot"}},
        // The same RAM section and no slot's size: 384 MiB of fill refused.
        {"RamSectionWithoutSlotSize", build(far), {},
         {"section .data (0x20000000-0x20000003) lies 402653169 bytes after section .text (0x08000000-0x0800000e): "
          "the image from 0x08000000 to its end would be 402653188 bytes, almost all of them fill (a section for RAM "
          "linked without a load address? give it one in flash, e.g. AT> FLASH in the linker script, or choose "
          "sections with --section); give --max-size (or --pad-to) to seal an image that holds such a gap\n"}},
        {"SlotTooSmallForTwoSections", build(two_sections), {"--pad-to", "0x100"},
         {"section .text (0x08000000-0x08000131) ends beyond the slot, and section .data (0x08000132-0x0800013d) "
          "lies beyond it: the image from 0x08000000 to its end would be 318 bytes, more than the 252 bytes that "
          "--pad-to 0x100 leaves for it\n"}},
        {"MissingInput", "", {}, {"cannot open INPUT", "No such file or directory"}},
        {"EmptyInput", std::string(), {"--raw"}, {}},
        {"BadHexChecksum", ":0400000001020304F2\n:0100080011E7\n:00000001FF\n", {},
         {"in:2: bad checksum 0xe7, the record's bytes need 0xe6"}},
        {"HexOverlap", ":0400000001020304F2\n:0400000001020304F2\n:00000001FF\n", {}, {"in:2: data at", "line 1"}},
        // Data 16 MiB after the data before it, and no slot's size given.
        {"HexGapOf16MiB", ":0400000001020304F2\n:020000040100F9\n:0400040005060708DE\n:00000001FF\n", {},
         {"/in:3: data at 0x01000004-0x01000007 lies 16777216 bytes after that of line 1 "
          "(0x00000000-0x00000003): the image from 0x00000000 to its end would be 16777224 bytes, almost all of "
          "them fill (data for RAM, from a section linked without a load address? give it one in flash, e.g. AT> "
          "FLASH in the linker script); give --max-size (or --pad-to) to seal an image that holds such a gap\n"}},
        {"SrecGapOf16MiB",
         header + srec_record(3, 0x20000000, "\x01\x02") + "\n" + srec_record(3, 0x21000002, "\x03") + "\n" +
             srec_record(7, 0, "") + "\n",
         {}, {"/in:3: data at 0x21000002-0x21000002 lies 16777216 bytes after that of line 2", "AT> FLASH"}},
        {"SlotTooSmallForAllTheRecords",
         ":10000000000102030405060708090A0B0C0D0E0F78\n:10001000101112131415161718191A1B1C1D1E1F68\n"
         ":10002000202122232425262728292A2B2C2D2E2F58\n:00000001FF\n",
         {"--pad-to", "20"},
         {"/in:2: data at 0x00000010-0x0000001f lies beyond the slot, as does the data after it, up to "
          "0x00000020-0x0000002f on line 3: the image from 0x00000000 to its end would be 48 bytes, more than the "
          "16 bytes that --pad-to 20 leaves for it\n"}},
        {"AddressNotTheElfs", app, {"--address", "0x08001000"},
         {"--address 0x08001000 is not where INPUT", "0x08000000", "--relocate"}},
        {"BadSrecChecksum", header + bad_sum + "\n" + end, {},
         {"in:2: bad checksum 0xdd, the record's bytes need 0xde"}},
        {"SrecBadByteCount", header + bad_count + "\n" + end, {},
         {"in:2: the record's byte count says 6 bytes but it holds 7"}},
        {"SrecOverlap", header + s1 + "\n" + srec_record(1, 0x1002, "\x05\x06") + "\n" + end, {},
         {"in:3: data at 0x00001002-0x00001003 overlaps that of line 2 (0x00001000-0x00001003)"}},
        {"SrecRecordAfterTermination", header + s1 + "\n" + end + s1 + "\n", {},
         {"in:4: a record after the termination record of line 3"}},
        {"SrecWantedHexGiven", ":0400000001020304F2\n:00000001FF\n", {"--input-type", "srec"},
         {"is an Intel HEX file, not S-records"}},
        {"HexWantedSrecGiven", header + s1 + "\n", {"--input-type", "hex"}, {"is an S-record file, not Intel HEX"}},
        {"HexPastFourGiB", raw, {"--address", "0xFFFFFFF0"}, {"reach past 4 GiB, which Intel HEX cannot address"}},
        {"HexRecordCrossesFourGiB",
         ":02000004FFFFFC\n:14FFF800000102030405060708090A0B0C0D0E0F1011121337\n:00000001FF\n", {},
         {"in:2: data at 0xfffffff8-0x10000000b runs past 0xffffffff"}},
        {"ElfLoadAddressWraps", build(wraps), {}, {"section .data lies 0x10 bytes into segment 0", "ELF64"}},
        {"PastTheAddressSpace", raw, {"--address", "0xFFFFFFFFFFFFFFF0"}, {"past the end of the address space"}},
        {"ElfWantedArchiveGiven", "!<arch>\nlibrary", {"--input-type", "elf"}, {"an ar archive (a static library"}},
        {"HexWantedElfGiven", app, {"--input-type", "hex"}, {"is an ELF file, not Intel HEX"}},
        {"SectionOfRawInput", raw, {"--section", ".text"}, {"--section chooses sections of an ELF input"}},
        {"NoFlashBytesInAvrElf", build(avr_eeprom_only), {}, {"has no loadable bytes", "in flash"}},
        {"LengthSymbolMissing", build(debug_application()), {"--length-symbol", "image_size"},
         {"INPUT ", "has no symbol image_size (--length-symbol)"}},
        {"LengthSymbolNotFourBytes", build(debug_application()), {"--length-symbol", "wide"},
         {"symbol wide is 8 bytes, not the 4 of a length field"}},
        {"LengthSymbolInBss", build(debug_application()), {"--length-symbol", "counter"},
         {"symbol counter is in section .bss, which has no bytes in the image"}},
        {"LengthSymbolLocalNamesakes", build(debug_application()), {"--length-symbol", "twice"},
         {"symbol twice is ambiguous (--length-symbol): 2 local symbols have that name, at 0x08000008 in .header "
          "and 0x08000024 in .table, and no global one does; give the length field a name of its own, or make it "
          "global (not static)"}},
        {"LengthSymbolWithoutSymbols", app, {"--length-symbol", "image_length"},
         {"has no symbol table to find image_length in"}},
    };
}

void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }

class PackFails : public ::testing::TestWithParam<FailCase> {};

// Exit 1 with the reason, and no OUTPUT, HEX or ELF left: neither this run's
// nor an earlier one's; the input stays as it was.
TEST_P(PackFails, LeavesNoOutput)
{
    const FailCase& c = GetParam();
    TempDir dir;
    bool has_input = std::string(c.name) != "MissingInput";
    if (has_input)
        write_file(dir / "in", c.input);
    leave_an_earlier_run(dir);
    RunResult r = pack(dir, with_outputs(dir, c.options));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("tailsum-pack: ", 0), 0u) << r.err;
    for (const std::string& m : c.messages)
        EXPECT_NE(r.err.find(m), std::string::npos) << r.err;
    EXPECT_EQ(directory_entries(dir.path), has_input ? std::vector<std::string>{"in"} : std::vector<std::string>{});
    if (has_input) {
        EXPECT_EQ(read_file(dir / "in"), c.input);
    }
}

INSTANTIATE_TEST_SUITE_P(Inputs, PackFails, ::testing::ValuesIn(fail_cases()),
                         [](const ::testing::TestParamInfo<FailCase>& info) { return info.param.name; });

// Pieces 16 MiB apart (HEX, ELF) pass with the slot's size given, and just
// below 16 MiB without; raw input of that size passes as it is.
TEST(Pack, GapsOf16MiBTakeTheSlotsSize)
{
    const std::string gap = ":0400000001020304F2\n:020000040100F9\n:0400040005060708DE\n:00000001FF\n";
    const std::string below = ":0400000001020304F2\n:020000040100F9\n:0400030005060708DF\n:00000001FF\n";
    Recipe elf_gap = arm_application();
    elf_gap.sections = {{".text", kProgbits, kAlloc | kExec, 0x08000000, "code"},
                        {".data", kProgbits, kAlloc | kWrite, 0x09000004, "data"}};
    elf_gap.segments = {};
    const struct {
        const char* name;
        std::string input;
        std::vector<std::string> options;
        unsigned long long size;
    } cases[] = {
        {"gap with --max-size", gap, {"--max-size", "0x1000010"}, 0x100000C},
        {"gap with --pad-to", gap, {"--pad-to", "0x1000010"}, 0x1000010},
        {"ELF gap with --max-size", build(elf_gap), {"--max-size", "0x1000010"}, 0x100000C},
        {"gap just below 16 MiB", below, {}, 0x100000B},
        {"raw", std::string(17u << 20, '\xff'), {"--raw"}, (17u << 20) + 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        write_file(dir / "in", c.input);
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"-q", dir / "in", dir / "out.sealed"});
        RunResult r = pack(dir, args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(read_file(dir / "out.sealed").size(), c.size);
    }
}

// A raw input larger than the image may be is refused by its size before
// it is read: a sparse file of 6 GiB, which reading would take seconds and
// gigabytes of memory for, against each limit.
TEST(Pack, RawInputTooLargeIsRefusedUnread)
{
    const unsigned long long size = 6ULL << 30;
    const struct {
        std::vector<std::string> options;
        std::string message;
    } cases[] = {
        {{"--max-size", "0x1000"}, "more than the 4096 bytes of --max-size 0x1000"},
        {{"--pad-to", "0x1000"}, "more than the 4096 bytes of --pad-to 0x1000"},
        {{"--raw"}, "not below 2^31 bytes"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        write_file(dir / "in", "raw bytes, then a hole");
        std::filesystem::resize_file(dir / "in", size);
        leave_an_earlier_run(dir);
        RunResult r = pack(dir, with_outputs(dir, c.options));
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("the image is " + std::to_string(size) + " bytes"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(directory_entries(dir.path), std::vector<std::string>{"in"});
    }
}

struct RefusalCase {
    const char* name;
    // Makes the names in dir and returns the arguments.
    std::function<std::vector<std::string>(const TempDir&)> arrange;
    const char* message;
};

std::vector<RefusalCase> refusal_cases()
{
    auto args = [](const TempDir& d, const std::string& output, const std::string& hex, const std::string& elf,
                   const std::string& srec = "out.srec") {
        return std::vector<std::string>{"--hex", d / hex, "--elf", d / elf, "--srec", d / srec, d / "in", d / output};
    };
    return {
        {"OutputIsInput", [=](const TempDir& d) { return args(d, "in", "out.hex", "out.elf"); },
         "OUTPUT " },
        {"HexIsOutput", [=](const TempDir& d) { return args(d, "out.sealed", "out.sealed", "out.elf"); },
         "are the same file"},
        {"SrecIsHex", [=](const TempDir& d) { return args(d, "out.sealed", "out.hex", "out.elf", "out.hex"); },
         "are the same file"},
        {"SrecIsInput", [=](const TempDir& d) { return args(d, "out.sealed", "out.hex", "out.elf", "in"); },
         "SREC "},
        {"SrecIsFolder",
         [=](const TempDir& d) {
             make_directory(d / "folder");
             return args(d, "out.sealed", "out.hex", "out.elf", "folder");
         },
         "is a folder"},
        {"OutputIsFolder",
         [=](const TempDir& d) {
             make_directory(d / "folder");
             return args(d, "folder", "out.hex", "out.elf");
         },
         "is a folder"},
#ifdef _WIN32
        {"ElfIsHexInAnotherCase", [=](const TempDir& d) { return args(d, "out.sealed", "out.hex", "OUT.HEX"); },
         "are the same file"},
#else
        // Links.
        {"OutputSymlinkToInput",
         [=](const TempDir& d) {
             symlink("in", (d / "link").c_str());
             return args(d, "link", "out.hex", "out.elf");
         },
         "is the INPUT file"},
        {"HexHardLinkToInput",
         [=](const TempDir& d) {
             link((d / "in").c_str(), (d / "hard").c_str());
             return args(d, "out.sealed", "hard", "out.elf");
         },
         "HEX "},
        {"ElfIsInputThroughFolderLink",
         [=](const TempDir& d) {
             symlink(".", (d / "here").c_str());
             return args(d, "out.sealed", "out.hex", "here/in");
         },
         "ELF "},
        {"ElfLinksToHex",
         [=](const TempDir& d) {
             symlink("out.hex", (d / "hex_link").c_str());
             return args(d, "out.sealed", "out.hex", "hex_link");
         },
         "are the same file"},
        {"SrecHardLinkToInput",
         [=](const TempDir& d) {
             link((d / "in").c_str(), (d / "hard").c_str());
             return args(d, "out.sealed", "out.hex", "out.elf", "hard");
         },
         "SREC "},
#endif
    };
}

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class PackRefuses : public ::testing::TestWithParam<RefusalCase> {};

// A same-file or folder output: exit 1 before anything is written, and
// nothing removed, not even the files of an earlier run.
TEST_P(PackRefuses, RemovesNothing)
{
    const RefusalCase& c = GetParam();
    TempDir dir;
    const std::string input = build(arm_application());
    write_file(dir / "in", input);
    leave_an_earlier_run(dir);
    std::vector<std::string> before_names = directory_entries(dir.path);
    std::vector<std::string> args = c.arrange(dir);
    std::vector<std::string> names = directory_entries(dir.path);
    RunResult r = pack(dir, args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Nothing was written or removed"), std::string::npos) << r.err;
    EXPECT_EQ(directory_entries(dir.path), names);
    EXPECT_EQ(read_file(dir / "in"), input);
    for (const char* name : {"out.sealed", "out.hex", "out.elf", "out.srec", ".out.sealed.Killed1.sealing"})
        EXPECT_EQ(read_file(dir / name), "earlier") << name;
}

INSTANTIATE_TEST_SUITE_P(Outputs, PackRefuses, ::testing::ValuesIn(refusal_cases()),
                         [](const ::testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

TEST(Pack, UsageErrorsTouchNothing)
{
    const std::vector<std::vector<std::string>> cases = {
        {"--pad-to", "010"},        {"--pad-to", "4"},           {"--fill", "256"},
        {"--max-size", "-1"},       {"--address", "0x"},         {"--address", "0x1FFFFFFFFFFFFFFFF"},
        {"--pad-to", " 64"},        {"--bogus"},                 {"--input-type", "coff"},
        {"--hex"},                  {"--raw=yes"},               {"--pad-to", "0x200", "--max-size", "0x100"},
        {"--length-symbol", "image_length"},  // of a raw input
    };
    for (const std::vector<std::string>& options : cases) {
        TempDir dir;
        write_file(dir / "in", "raw");
        leave_an_earlier_run(dir);
        std::vector<std::string> args = options;
        if (options.size() > 1 || options[0] != "--hex") {
            args.push_back(dir / "in");
            args.push_back(dir / "out.sealed");
        }
        RunResult r = pack(dir, args);
        EXPECT_EQ(r.status, 2) << options[0];
        EXPECT_NE(r.err.find(options[0].substr(0, options[0].find('='))), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("see tailsum-pack --help"), std::string::npos) << r.err;
        EXPECT_EQ(read_file(dir / "out.sealed"), "earlier");
        EXPECT_EQ(read_file(dir / ".out.sealed.Killed1.sealing"), "earlier");
    }
    TempDir dir;
    EXPECT_EQ(pack(dir, {"only-one"}).status, 2);
    RunResult help = pack(dir, {"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("ELF32 little-endian"), std::string::npos);
    EXPECT_EQ(pack(dir, {"--version"}).out, "tailsum-pack " TAILSUM_VERSION "\n");
}

// From an ELF input, --elf keeps the input whole around the slot: its
// sections under their names and addresses, the slot in its loadable
// sections; --length-symbol writes the sealed size into the field first, in
// the ELF's byte order, in every output. With --relocate the ELF is one
// segment at the new address.
TEST(PackDebugElf, KeepsTheInputAndFillsTheLengthField)
{
    for (int shape = 0; shape < 4; shape++) {
        SCOPED_TRACE(shape);
        Recipe recipe = debug_application(shape & 1, shape & 2);
        const std::string input = build(recipe);
        for (bool padded : {true, false}) {
            TempDir dir;
            write_file(dir / "in", input);
            std::vector<std::string> args = {"--length-symbol", "image_length", "--elf", dir / "out.elf",
                                             "--hex", dir / "out.hex", dir / "in", dir / "out.sealed"};
            if (padded)
                args.insert(args.begin(), {"--pad-to", "0x100"});
            RunResult r = pack(dir, args);
            ASSERT_EQ(r.status, 0) << r.err;
            const std::string slot = read_file(dir / "out.sealed");
            ASSERT_EQ(slot.size(), padded ? 0x100u : 0x38u);
            EXPECT_EQ(crc_of(slot), 0u);
            const unsigned char* field = reinterpret_cast<const unsigned char*>(slot.data()) + 8;
            EXPECT_EQ(elf_field(field, 4, recipe.big_endian), slot.size());
            EXPECT_EQ(r.out, success_line(dir / "out.sealed", slot, 0x08000000, 0x34,
                                          padded ? ", 20.3% of the slot" : ""));
            FlatImage hex = decoded(dir / "out.hex", false), elf = decoded(dir / "out.elf", true);
            EXPECT_EQ(std::string(hex.bytes.begin(), hex.bytes.end()), slot);
            EXPECT_EQ(std::string(elf.bytes.begin(), elf.bytes.end()), slot);
            ElfFile in_elf, out_elf;
            std::string error, out_file = read_file(dir / "out.elf");
            ASSERT_TRUE(read_elf_file(reinterpret_cast<const unsigned char*>(input.data()), input.size(), "in",
                                      nullptr, 0, &in_elf, &error));
            ASSERT_TRUE(read_elf_file(reinterpret_cast<const unsigned char*>(out_file.data()), out_file.size(),
                                      "out", nullptr, 0, &out_elf, &error));
            const std::vector<ElfSection>& in_sections = in_elf.sections;
            const std::vector<ElfSection>& out_sections = out_elf.sections;
            ASSERT_GT(out_sections.size(), in_sections.size());
            for (size_t i = 1; i < in_sections.size(); i++) {
                EXPECT_EQ(out_sections[i].name, in_sections[i].name);
                EXPECT_EQ(out_sections[i].addr, in_sections[i].addr);
                EXPECT_EQ(out_sections[i].load_address, in_sections[i].load_address);
            }
            EXPECT_EQ(out_sections.back().name, ".trailer");
        }
    }
    TempDir dir;
    write_file(dir / "in", build(debug_application()));
    RunResult r = pack(dir, {"--address", "0x08040000", "--relocate", "--elf", dir / "out.elf", dir / "in",
                             dir / "out.sealed"});
    ASSERT_EQ(r.status, 0) << r.err;
    ElfFile out_elf;
    std::string error, out_file = read_file(dir / "out.elf");
    ASSERT_TRUE(read_elf_file(reinterpret_cast<const unsigned char*>(out_file.data()), out_file.size(), "out",
                              nullptr, 0, &out_elf, &error));
    ASSERT_EQ(out_elf.sections.size(), 3u);
    EXPECT_EQ(out_elf.sections[1].name, ".image");
}

// The SHA-256 of a file's bytes, as lower-case hexadecimal digits.
std::string sha256_of_file(const std::string& path)
{
    const std::string bytes = read_file(path);
    unsigned char digest[kSha256Size];
    if (!sha256_digest(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest))
        return "no SHA-256";
    std::string text;
    for (unsigned char byte : digest) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", byte);
        text += two;
    }
    return text;
}

// What the manifest says of an output: its name as a JSON string, its size
// and its SHA-256 as the bytes on the disk give them; null for each when it
// is not written (name null).
struct ListedOutput {
    std::string name, size, sha256;
};

ListedOutput listed_output(const TempDir& dir, const char* name, const std::string& json_name)
{
    if (name == nullptr)
        return {"null", "null", "null"};
    return {"\"" + json_name + "\"", std::to_string(read_file(dir / name).size()),
            "\"" + sha256_of_file(dir / name) + "\""};
}

// The manifest: every name relative to its folder (null for an output not
// asked for), the sizes as integers, address, fill, CRC and entry as 0x and
// capital hexadecimal digits (the entry null for raw bytes), and the size
// and SHA-256 of each output written, as the files on the disk have them.
TEST(PackManifest, FactsOfTheRelease)
{
    if (!kHasSha256)
        GTEST_SKIP() << "this build has no SHA-256: PackManifest.RefusedWithoutSha256";
    struct Case {
        std::string input;
        std::vector<std::string> options;
        const char* hex;
        const char* srec;
        std::string slot_size;
        size_t size, image_size;
        const char* address;
        const char* entry;
    };
    const std::string app = build(debug_application());
    for (const Case& c : {Case{app, {"--pad-to", "0x40", "--fill", "0x5a"}, "out.hex", "sub/out.srec", "64", 64, 52,
                               "0x08000000", "\"0x08000009\""},
                          Case{app, {"--fill", "0x5a"}, nullptr, nullptr, "null", 0x34 + 4, 52, "0x08000000",
                               "\"0x08000009\""},
                          Case{"raw bytes", {"--fill", "0x5a", "--raw"}, "out.hex", nullptr, "null", 13, 9,
                               "0x00000000", "null"}}) {
        TempDir dir;
        write_file(dir / "in", c.input);
        std::vector<std::string> args = c.options;
        if (c.hex != nullptr)
            args.insert(args.end(), {"--hex", dir / c.hex});
        if (c.srec != nullptr)
            args.insert(args.end(), {"--srec", dir / c.srec});
        // A name that JSON escapes, where the system allows it.
#ifdef _WIN32
        const std::string elf_name = "out.elf", elf_json = "out.elf";
#else
        const std::string elf_name = "out \"elf\"", elf_json = "out \\\"elf\\\"";
#endif
        args.insert(args.end(), {"--elf", dir / elf_name, "--manifest", dir / "out.json", dir / "in",
                                 dir / "out.sealed"});
        RunResult r = pack(dir, args);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string slot = read_file(dir / "out.sealed");
        ASSERT_EQ(slot.size(), c.size);
        char hex_crc[16];
        std::snprintf(hex_crc, sizeof hex_crc, "0x%08X", crc_of(slot.substr(0, slot.size() - 4)));
        const ListedOutput sealed = listed_output(dir, "out.sealed", "out.sealed");
        const ListedOutput hex = listed_output(dir, c.hex, c.hex != nullptr ? c.hex : "");
        const ListedOutput elf = listed_output(dir, elf_name.c_str(), elf_json);
        const ListedOutput srec = listed_output(dir, c.srec, c.srec != nullptr ? c.srec : "");
        EXPECT_EQ(read_file(dir / "out.json"),
                  "{\"output\": " + sealed.name + ", \"hex\": " + hex.name + ", \"elf\": " + elf.name +
                      ", \"srec\": " + srec.name + ", \"input\": \"in\", \"size\": " + sealed.size +
                      ", \"image_size\": " + std::to_string(c.image_size) + ", \"slot_size\": " + c.slot_size +
                      ", \"address\": \"" + c.address + "\", \"fill\": \"0x5A\", \"crc\": \"" + hex_crc +
                      "\", \"sha256\": " + sealed.sha256 + ", \"hex_size\": " + hex.size +
                      ", \"hex_sha256\": " + hex.sha256 + ", \"elf_size\": " + elf.size +
                      ", \"elf_sha256\": " + elf.sha256 + ", \"srec_size\": " + srec.size +
                      ", \"srec_sha256\": " + srec.sha256 + ", \"entry\": " + c.entry +
                      ", \"tailsum_version\": \"" TAILSUM_VERSION "\"}\n");
    }
}

// The value of a field of a JSON object on one line, as it is written (a
// string with its quotes); "" when it is missing.
std::string json_field(const std::string& object, const std::string& key)
{
    size_t at = object.find("\"" + key + "\": ");
    if (at == std::string::npos)
        return "";
    at += key.size() + 4;
    size_t end = object[at] == '"' ? object.find('"', at + 1) + 1 : object.find_first_of(",}", at);
    return object.substr(at, end - at);
}

// A name lies in the manifest's folder or below it by its folder's final
// path, however it is spelt (through "..", a symbolic link, relative to the
// current folder); any other name is absolute: as given, or made so.
TEST(PackManifest, NamesRelativeToItsFolder)
{
    if (!kHasSha256)
        GTEST_SKIP() << "this build has no SHA-256: PackManifest.RefusedWithoutSha256";
    TempDir dir;
    ASSERT_TRUE(make_directory(dir / "rel"));
    write_file(dir / "in", "raw bytes");
    // The test's folder relative to the current one, where it has such a name.
    const std::string relative = std::filesystem::relative(dir.path).generic_string();
    struct Case {
        std::string manifest, output, hex, elf;
        const char *output_listed, *hex_listed, *elf_listed, *input_listed;  // null: as given
    };
    std::vector<Case> cases = {
        {dir / "rel/m.json", dir / "rel/o.sealed", dir / "rel/sub/o.hex", dir / "o.elf", "o.sealed", "sub/o.hex",
         nullptr, nullptr},
        {dir / "rel/m.json", dir / "rel/sub/../o.sealed", dir / "rel/../rel/sub/deeper/o.hex", dir / "rel/../o.elf",
         "o.sealed", "sub/deeper/o.hex", nullptr, nullptr},
        {dir / "m.json", dir / "rel/o.sealed", dir / "o.hex", dir / "o.elf", "rel/o.sealed", "o.hex", "o.elf", "in"},
    };
    if (!relative.empty())
        cases.push_back({relative + "/rel/m.json", relative + "/rel/o.sealed", dir / "rel/o.hex",
                         relative + "/rel/sub/o.elf", "o.sealed", "o.hex", "sub/o.elf", nullptr});
#ifndef _WIN32
    ASSERT_EQ(symlink("rel", (dir / "link").c_str()), 0);
    cases.push_back({dir / "link/m.json", dir / "rel/o.sealed", dir / "link/sub/o.hex", dir / "rel/../o.elf",
                     "o.sealed", "sub/o.hex", nullptr, nullptr});
#endif
    for (const Case& c : cases) {
        RunResult r = pack(dir, {"--hex", c.hex, "--elf", c.elf, "--manifest", c.manifest, dir / "in", c.output});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string manifest = read_file(c.manifest);
        EXPECT_EQ(json_field(manifest, "output"), "\"" + std::string(c.output_listed) + "\"") << manifest;
        EXPECT_EQ(json_field(manifest, "hex"), "\"" + std::string(c.hex_listed) + "\"") << manifest;
        EXPECT_EQ(json_field(manifest, "elf"), "\"" + (c.elf_listed != nullptr ? c.elf_listed : c.elf) + "\"")
            << manifest;
        EXPECT_EQ(json_field(manifest, "input"),
                  "\"" + (c.input_listed != nullptr ? std::string(c.input_listed) : dir / "in") + "\"")
            << manifest;
    }
    // INPUT and OUTPUT given relative to the current folder, outside the
    // manifest's: absolute names of the same files.
    if (!relative.empty()) {
        RunResult r = pack(dir, {"--manifest", dir / "rel/m.json", relative + "/in", relative + "/o.sealed"});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string manifest = read_file(dir / "rel/m.json");
        for (const char* key : {"input", "output"}) {
            std::string name = json_field(manifest, key);
            ASSERT_GE(name.size(), 2u) << manifest;
            name = name.substr(1, name.size() - 2);
            EXPECT_TRUE(std::filesystem::path(name).is_absolute()) << manifest;
            EXPECT_TRUE(std::filesystem::equivalent(name, dir / (key == std::string("input") ? "in" : "o.sealed")))
                << manifest;
        }
    }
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
    EXPECT_NE(r.err.find("--length-symbol image_length names a symbol of an ELF input, and INPUT"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("is read as Intel HEX; see tailsum-pack --help"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(dir / "out.sealed"), "earlier");
}

TEST(Pack, CannotWriteTheFolder)
{
    TempDir dir;
    write_file(dir / "in", "raw");
    write_file(dir / "file", "a file, not a folder");
    RunResult r = pack(dir, {dir / "in", dir / "file/out.sealed"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot make the folder"), std::string::npos) << r.err;
#ifndef _WIN32
    if (geteuid() != 0) {
        mkdir((dir / "locked").c_str(), 0555);
        r = pack(dir, {dir / "in", dir / "locked/out.sealed"});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("cannot create"), std::string::npos) << r.err;
        EXPECT_EQ(directory_entries(dir / "locked"), std::vector<std::string>{});
    }
#endif
    r = pack(dir, {dir / "in", dir / "new/folders/out.sealed"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir / "new/folders/out.sealed"), sealed("raw"));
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
    const std::string expected = sealed("raw" + std::string(0x1000 - 7, '\xff'));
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
    const std::string expected = sealed("raw");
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
    std::snprintf(hash, sizeof hash, "%08x", crc_of(name));
    std::string stale = "." + name.substr(0, 224) + "~" + hash + ".Stale1.sealing";
    write_file(dir / stale, "stale");
    RunResult r = pack(dir, {dir / "in", dir / name});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir / name), sealed("raw"));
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
    EXPECT_EQ(read_file(dir / "slots/target.sealed"), sealed("raw"));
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
    EXPECT_EQ(read_file(dir / "out.sealed"), sealed(kText + "DATA"));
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
    EXPECT_EQ(read_file(dir / "raw.sealed"), sealed(read_file(dir / "app.elf")));

    // Text neither HEX nor S-record: sealed as raw, with a note unless the
    // input is raw by the options or -q.
    const std::string text = "=0100 01 02 03\n=0108 11\n";
    write_file(dir / "app.txt", text);
    const std::vector<std::vector<std::string>> quiet_ones = {{"--raw"}, {"--input-type", "raw"}, {"-q"}};
    r = pack(dir, {dir / "app.txt", dir / "text.sealed"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "tailsum-pack: note: INPUT " + dir / "app.txt" +
                         " looks like text of another format (lines of printable characters), neither an ELF, an "
                         "Intel HEX nor an S-record file; it is sealed as raw bytes, as it is. Give --raw if that is "
                         "meant\n");
    EXPECT_EQ(read_file(dir / "text.sealed"), sealed(text));
    for (std::vector<std::string> args : quiet_ones) {
        args.push_back(dir / "app.txt");
        args.push_back(dir / "text.sealed");
        r = pack(dir, args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "") << args[0];
        EXPECT_EQ(read_file(dir / "text.sealed"), sealed(text));
    }

    // A termination record of none of the data records' widths is taken,
    // with a note; one of several widths' (as srec_cat writes) without.
    const struct {
        std::vector<std::string> records;
        const char* note;
    } terminations[] = {
        {{srec_record(2, 0x10000, "ab"), srec_record(9, 0x1234, "")},
         "its termination record is S9, which goes with S1 data records, not its S2 ones; its start address "
         "0x00001234 is taken as it is\n"},
        {{srec_record(1, 0xFFFE, "ab"), srec_record(2, 0x10000, "cd"), srec_record(9, 0x1234, "")}, ""},
    };
    for (const auto& t : terminations) {
        write_file(dir / "app.srec", hex_lines(t.records, "\n"));
        r = pack(dir, {"--elf", dir / "app.elf", dir / "app.srec", dir / "srec.sealed"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, std::string(t.note).empty() ? std::string()
                                                     : "tailsum-pack: note: INPUT " + dir / "app.srec" + ": " + t.note);
        EXPECT_EQ(decoded(dir / "app.elf", true).entry, 0x1234u);
        r = pack(dir, {"-q", dir / "app.srec", dir / "srec.sealed"});
        EXPECT_EQ(r.out + r.err, "");
    }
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
    EXPECT_EQ(r.out, printed + success_line("", sealed("firmware"), 0));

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

// An image that fits the slot only without its trailer is told so, whatever
// the input; an INPUT that is already sealed gets a note (not with -q).
TEST(Pack, SmallMistakesSaidOutLoud)
{
    TempDir dir;
    write_file(dir / "raw", std::string(1022, 'x'));
    write_file(dir / "app.hex", ":100000000102030405060708090A0B0C0D0E0F1068\n:00000001FF\n");
    const std::string hint = "; the 4-byte trailer needs the slot's last 4 bytes: link the image into at most "
                             "1020 bytes (in the linker script, e.g. LENGTH = 1K - 4)\n";
    RunResult r = pack(dir, {"--pad-to", "1024", dir / "raw", dir / "o"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tailsum-pack: INPUT " + dir / "raw" +
                         ": the image is 1022 bytes; sealed, 1026 bytes, more than the 1024 bytes of --pad-to 1024" +
                         hint);
    r = pack(dir, {"--pad-to", "18", dir / "app.hex", dir / "o"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("e.g. LENGTH = 0x12 - 4)\n"), std::string::npos) << r.err;
    r = pack(dir, {"--max-size", "17", dir / "app.hex", dir / "o"});
    EXPECT_NE(r.err.find("more than the 17 bytes of --max-size 17; the 4-byte trailer"), std::string::npos) << r.err;
    r = pack(dir, {"--pad-to", "1020", dir / "raw", dir / "o"});
    EXPECT_EQ(r.err.find("trailer needs"), std::string::npos) << r.err;

    write_file(dir / "fw", "firmware");
    ASSERT_EQ(pack(dir, {dir / "fw", dir / "fw.sealed"}).status, 0);
    r = pack(dir, {dir / "fw.sealed", dir / "twice"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "tailsum-pack: note: INPUT " + dir / "fw.sealed" +
                         " is already a sealed image (its CRC-32 is 0); it is sealed again, with a second trailer\n");
    r = pack(dir, {"-q", dir / "fw.sealed", dir / "twice"});
    EXPECT_EQ(r.out + r.err, "");
}

// One record of an S-record file as this test reads it.
struct SrecLine {
    unsigned type;
    unsigned long long address;
    size_t count;  // data bytes
};

// The records of text, each checked on its own: 'S', a type, uppercase
// digits, the byte count and checksum right, a CRLF line end.
std::vector<SrecLine> srec_lines(const std::string& text)
{
    static const unsigned kAddressBytes[10] = {2, 2, 3, 4, 0, 2, 3, 4, 3, 2};
    std::vector<SrecLine> lines;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find("\r\n", at);
        EXPECT_NE(end, std::string::npos) << "a line without CRLF at byte " << at;
        if (end == std::string::npos)
            break;
        const std::string line = text.substr(at, end - at);
        at = end + 2;
        EXPECT_TRUE(line.size() >= 10 && line[0] == 'S' && line[1] >= '0' && line[1] <= '9' &&
                    line.find_first_not_of("0123456789ABCDEF", 1) == std::string::npos && line.size() % 2 == 0)
            << line;
        if (::testing::Test::HasFailure())
            break;
        std::vector<unsigned> bytes;
        for (size_t i = 2; i < line.size(); i += 2)
            bytes.push_back(static_cast<unsigned>(std::stoul(line.substr(i, 2), nullptr, 16)));
        unsigned sum = 0;
        for (unsigned b : bytes)
            sum += b;
        EXPECT_EQ(bytes[0] + 1, bytes.size()) << line;
        EXPECT_EQ(sum & 0xFF, 0xFFu) << line;
        SrecLine record = {static_cast<unsigned>(line[1] - '0'), 0, 0};
        const unsigned width = kAddressBytes[record.type];
        for (unsigned i = 0; i < width; i++)
            record.address = record.address << 8 | bytes[1 + i];
        record.count = bytes.size() - 2 - width;
        lines.push_back(record);
    }
    return lines;
}

struct SrecWidthCase {
    const char* name;
    unsigned long long address, pad_to;
    unsigned data_type;  // of every data record; the termination is 10 - it
    unsigned count_type; // 5 or 6
};

const SrecWidthCase kSrecWidths[] = {
    {"S1", 0, 0x1000, 1, 5},
    {"S1UpToFFFF", 0xF000, 0x1000, 1, 5},
    {"S2Above16Bits", 0xF000, 0x1004, 2, 5},
    {"S2UpToFFFFFF", 0xFFF000, 0x1000, 2, 5},
    {"S3", 0x08000000, 0x1000, 3, 5},
    {"S6Above65535Records", 0x08000000, 0x200000, 3, 6},
};

void PrintTo(const SrecWidthCase& c, std::ostream* os) { *os << c.name; }

class PackSrecWidths : public ::testing::TestWithParam<SrecWidthCase> {};

// SREC: a header naming the file, data records of the narrowest type that
// holds the slot's last address, in order and covering OUTPUT, a count of
// them, and the matching termination holding the start address; the same
// line ends as the HEX.
TEST_P(PackSrecWidths, RecordsAsTheSlotNeeds)
{
    const SrecWidthCase& c = GetParam();
    TempDir dir;
    write_file(dir / "in", "raw");
    RunResult r = pack(dir, {"--address", std::to_string(c.address), "--pad-to", std::to_string(c.pad_to), "--srec",
                             dir / "slot.s19", "--hex", dir / "slot.hex", dir / "in", dir / "out.sealed"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string text = read_file(dir / "slot.s19");
    std::vector<SrecLine> lines = srec_lines(text);
    ASSERT_FALSE(HasFailure());
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines.front().type, 0u);
    EXPECT_EQ(text.substr(8, 16), "736C6F742E733139") << "the header holds slot.s19";
    unsigned long long next = c.address;
    size_t data_records = 0;
    for (size_t i = 1; i + 2 < lines.size(); i++) {
        EXPECT_EQ(lines[i].type, c.data_type) << "record " << i;
        EXPECT_EQ(lines[i].address, next) << "record " << i;
        next += lines[i].count;
        data_records++;
    }
    EXPECT_EQ(next, c.address + c.pad_to);
    EXPECT_EQ(lines[lines.size() - 2].type, c.count_type);
    EXPECT_EQ(lines[lines.size() - 2].address, data_records);
    EXPECT_EQ(lines.back().type, 10 - c.data_type);
    EXPECT_EQ(lines.back().address, c.address);
    EXPECT_NE(read_file(dir / "slot.hex").find("\r\n"), std::string::npos);
    FlatImage srec = decoded_srec(dir / "slot.s19");
    EXPECT_TRUE(std::string(srec.bytes.begin(), srec.bytes.end()) == read_file(dir / "out.sealed"));
}

INSTANTIATE_TEST_SUITE_P(Slots, PackSrecWidths, ::testing::ValuesIn(kSrecWidths),
                         [](const ::testing::TestParamInfo<SrecWidthCase>& info) { return info.param.name; });

// What S-records cannot hold is refused before anything is written: a slot
// reaching past 4 GiB, an entry point above it (an ELF64's).
TEST(Pack, SrecPastFourGiBRefused)
{
    Recipe high_entry = arm_application(true);
    high_entry.entry = 0x100000000ULL;
    const struct {
        std::string input;
        std::vector<std::string> options;
        const char* message;
    } cases[] = {
        {"raw", {"--address", "0xFFFFFFFD"}, "reach past 4 GiB, which S-records cannot address"},
        {build(high_entry), {}, "the entry point 0x100000000 lies past 4 GiB"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        write_file(dir / "in", c.input);
        write_file(dir / "out.srec", "earlier");
        std::vector<std::string> args = c.options;
        for (const std::string& a : {std::string("--srec"), dir / "out.srec", dir / "in", dir / "out.sealed"})
            args.push_back(a);
        RunResult r = pack(dir, args);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("SREC " + dir / "out.srec"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(directory_entries(dir.path), std::vector<std::string>{"in"});
    }
}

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
        EXPECT_TRUE(read_file(dir / "out.sealed") == sealed(read_file(dir / "objcopy.bin"))) << fill;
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
    const std::string expected = sealed(kText + "DATA");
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
