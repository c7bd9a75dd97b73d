// The Motorola S-record reader and writer: records of every type and the
// errors each is refused for, the writer's records read back, and both
// against what srec_cat and objcopy write and read.
#include "formats/srec.h"
#include "test_util.h"
#include "flat_image.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// 0xFF is the byte the cases below expect in the gaps between records.
const ImageLayout kLayout = {0xFF, 0x7FFFFFFB, "the test's limit", 0};

std::string as_string(const std::vector<unsigned char>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The pointer is into the string's own buffer and is valid only while that string lives unchanged.
const unsigned char* as_bytes(const std::string& text) { return reinterpret_cast<const unsigned char*>(text.data()); }

// The line end follows the last record too; a text without a final one is made by adding a record
// to the result.
std::string lines(std::vector<std::string> records, const std::string& line_end = "\n")
{
    std::string text;
    for (const std::string& r : records)
        text += r + line_end;
    return text;
}

// A case with bytes must be read and one without must be refused. The defaults describe a file of
// data records alone: no header, no entry address and no termination record.
struct SrecCase {
    const char* name;
    std::string text;
    unsigned long long address;
    std::string bytes;        // expected, or "" for an error
    // Only a part is needed, so a row can leave out the rest of a long message.
    const char* error = "";   // a part of the expected error
    bool has_entry = false;
    unsigned long long entry = 0;
    std::string header = "";
    // The digit of the termination record, 7, 8 or 9, or 0 for none.
    unsigned termination = 0;
};

std::vector<SrecCase> srec_cases()
{
    // A record is its type, a count of the bytes after it, an address, data and a checksum that is
    // the complement of the sum. Here 06 + 00 + 00 + 61 + 70 + 70 = 0x147, and the complement of
    // 0x47 is B8.
    const std::string header = "S0060000617070B8";  // "app"
    // The first record fills 0x1000-0x1003 and the second puts one byte at 0x1006, which leaves a
    // gap of two bytes. The address of the S9 record is the entry address.
    const std::string s1 = "S107100001020304DE", s1_gap = "S104100605E0", s9 = "S9031001EB";
    const std::string s2 = "S20808000001020304E5", s8 = "S804080004EF";
    const std::string s3 = "S3090800000001020304E4", s7 = "S70508000009E9";
    const std::string bytes = "\x01\x02\x03\x04";
    // The count byte can say at most 255: 4 bytes of address, 250 of data and 1 of checksum make
    // the longest S3 record.
    std::string all(250, '\0');
    for (int i = 0; i < 250; i++)
        all[i] = static_cast<char>(i);
    const std::string longest =
        "S3FF08000000000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F202122232425262728292A2B2C2D2E2"
        "F303132333435363738393A3B3C3D3E3F404142434445464748494A4B4C4D4E4F505152535455565758595A5B5C5D5E5F60616263"
        "6465666768696A6B6C6D6E6F707172737475767778797A7B7C7D7E7F808182838485868788898A8B8C8D8E8F909192939495969798"
        "999A9B9C9D9E9FA0A1A2A3A4A5A6A7A8A9AAABACADAEAFB0B1B2B3B4B5B6B7B8B9BABBBCBDBEBFC0C1C2C3C4C5C6C7C8C9CACBCCCD"
        "CECFD0D1D2D3D4D5D6D7D8D9DADBDCDDDEDFE0E1E2E3E4E5E6E7E8E9EAEBECEDEEEFF0F1F2F3F4F5F6F7F8F963";
    // The numbers in the messages come from the records. S105 at 0x1002 holds 5 - 2 - 1 = 2 data
    // bytes, so it overlaps 0x1002-0x1003. Three bytes at 0xFFFE would end at 0x10000, past what
    // an S1 address can name. S5 and S6 carry the number of data records in the address field, so
    // 0002 matches two records and 0003 is refused.
    return {
        {"S1WithS9", lines({header, s1, s9}), 0x1000, bytes, "", true, 0x1001, "app", 9},
        {"S2WithS8", lines({s2, s8}), 0x080000, bytes, "", true, 0x080004, "", 8},
        {"S3WithS7", lines({s3, s7}), 0x08000000, bytes, "", true, 0x08000009, "", 7},
        {"CrLf", lines({header, s1, s9}, "\r\n"), 0x1000, bytes, "", true, 0x1001, "app", 9},
        {"NoLineEndAtTheEnd", lines({s1}) + s9, 0x1000, bytes, "", true, 0x1001, "", 9},
        {"NoTermination", lines({s1}), 0x1000, bytes},
        {"LowerCaseDigits", lines({"S107100001020304de"}), 0x1000, bytes},
        {"GapFilled", lines({s1, s1_gap, s9}), 0x1000, bytes + "\xff\xff\x05", "", true, 0x1001, "", 9},
        {"SortedByAddress", lines({s1_gap, s1}), 0x1000, bytes + "\xff\xff\x05"},
        {"CountsMatch", lines({s1, s1_gap, "S5030002FA", s9}), 0x1000, bytes + "\xff\xff\x05", "", true, 0x1001, "", 9},
        {"S6Count", lines({s1, s1_gap, "S604000002F9"}), 0x1000, bytes + "\xff\xff\x05"},
        {"LongestRecord", lines({longest}), 0x08000000, all},
        {"TerminationOfAnotherWidth", lines({s3, s9}), 0x08000000, bytes, "", true, 0x1001, "", 9},
        {"BadChecksum", lines({s1, "S104100605E1"}), 0, "", "srec:2: bad checksum 0xe1, the record's bytes need 0xe0"},
        {"ByteCountTooLarge", lines({"S108100001020304DE"}), 0, "", "srec:1: the record's byte count says 8 bytes but "
                                                                     "it holds 7"},
        {"ByteCountTooSmall", lines({"S106100001020304DE"}), 0, "", "srec:1: the record's byte count says 6"},
        {"NotADigit", lines({s1, "S10410060GE0"}), 0, "", "srec:2: 'G' in column 10 is not a hexadecimal digit"},
        {"OddDigits", lines({"S107100001020304D"}), 0, "", "srec:1: not an S-record"},
        {"NotARecord", lines({":0400000001020304F2"}), 0, "", "srec:1: not an S-record"},
        {"ShorterThanItsAddress", lines({"S304080000F3"}), 0, "", "srec:1: an S3 record holds at least 5 bytes"},
        {"ReservedType", lines({s1, "S4031002EA"}), 0, "", "srec:2: unknown record type S4"},
        {"Overlap", lines({s1, "S10510020909D6"}), 0, "", "srec:2: data at 0x00001002-0x00001003 overlaps that of "
                                                           "line 1 (0x00001000-0x00001003)"},
        {"DataAfterTermination", lines({s1, s9, s1_gap}), 0, "", "srec:3: a record after the termination record of "
                                                                  "line 2"},
        {"CountDoesNotMatch", lines({s1, s1_gap, "S5030003F9"}), 0, "", "srec:3: the count record says 3 data "
                                                                         "records, but 2 come before it"},
        {"CountWithData", lines({s1, "S50400010AF0"}), 0, "", "srec:2: an S5 record holds no data"},
        {"PastTheRecordsAddresses", lines({"S106FFFE010203F6"}), 0, "",
         "srec:1: data at 0x0000fffe-0x00010000 runs past 0xffff, the last address of an S1 record"},
        {"NoData", lines({header, s9}), 0, "", "srec: no data records"},
        {"BeyondSpan", lines({s1, "S20808000001020304E5"}), 0, "", "srec:2: data at 0x00080000-0x00080003 lies beyond "
                                                                    "the slot"},
    };
}

void PrintTo(const SrecCase& c, std::ostream* os) { *os << c.name; }

class SrecReader : public ::testing::TestWithParam<SrecCase> {};

TEST_P(SrecReader, ReadsRecords)
{
    const SrecCase& c = GetParam();
    ImageLayout layout = kLayout;
    // The BeyondSpan row depends on this: its records lie 0x7F000 bytes apart, more than the
    // 0x10000 allowed here.
    layout.span_limit = 0x10000;
    LoadedImage image;
    SrecNotes notes;
    std::string error;
    bool read = read_srec(as_bytes(c.text), c.text.size(), "srec", &layout, &image, &notes, &error);
    // The notes are compared only for a file that was read as its row says.
    if (!read_as_expected(c, read, error, image))
        return;
    EXPECT_EQ(notes.has_header, !c.header.empty());
    EXPECT_EQ(notes.header, c.header);
    EXPECT_EQ(notes.termination, c.termination);
    // S3 data pairs with S7, so the row that ends it with S9 is read but reported as not matching.
    // A file with no termination record counts as matching.
    EXPECT_EQ(srec_termination_matches(&notes), std::string(c.name) != "TerminationOfAnotherWidth");
}

INSTANTIATE_TEST_SUITE_P(Cases, SrecReader, ::testing::ValuesIn(srec_cases()),
                         [](const ::testing::TestParamInfo<SrecCase>& info) { return info.param.name; });

TEST(SrecReader, RecognisedByContent)
{
    // One well-formed record is enough, even a termination record alone. A lower-case s, an odd
    // number of digits, a digit that is not hexadecimal and the reserved type S4 are each enough
    // to say no.
    const struct {
        const char* text;
        bool srec;
    } cases[] = {
        {"S00600004844521B", true}, {"S9030000FC", true},  {"S107100001020304DE", true},
        {"S4031002EA", false},      {"S9030000F", false}, {"s9030000FC", false},
        {":00000001FF", false},     {"SX030000FC", false}, {"S903000GFC", false},
    };
    for (const auto& c : cases) {
        const std::string text = c.text;
        EXPECT_EQ(looks_like_srec(as_bytes(text), text.size()), c.srec) << text;
    }
}

// Writes into a vector through a sink and gives the text back. A failed write is recorded as a
// test failure, and what was written until then is still returned.
std::string written(const char* header, unsigned long long entry, unsigned long long address,
                    const std::vector<unsigned char>& bytes)
{
    std::vector<unsigned char> out;
    ByteSink sink = vector_sink(&out);
    EXPECT_TRUE(write_srec(header, entry, address, bytes.data(), bytes.size(), &sink));
    return as_string(out);
}

// 13 is odd, so the bytes run through all 256 values before they repeat.
std::vector<unsigned char> pattern(size_t size)
{
    std::vector<unsigned char> bytes;
    for (size_t i = 0; i < size; i++)
        bytes.push_back(static_cast<unsigned char>(i * 13 + 5));
    return bytes;
}

TEST(SrecWriter, WritesTheRecordsOfTheInterface)
{
    // The smallest width that holds the last address and the entry.
    EXPECT_EQ(written("app", 0x1001, 0x1000, {1, 2, 3, 4}), lines({"S0060000617070B8", "S107100001020304DE",
                                                                   "S5030001FB", "S9031001EB"},
                                                                  "\r\n"));
    // An empty header still gives an S0 record, one with no data: its count of 3 covers the
    // address and the checksum.
    EXPECT_EQ(written("", 0x080004, 0x080000, {1, 2, 3, 4}),
              lines({"S0030000FC", "S20808000001020304E5", "S5030001FB", "S804080004EF"}, "\r\n"));
    EXPECT_EQ(written("", 0x08000009, 0x08000000, {1, 2, 3, 4}),
              lines({"S0030000FC", "S3090800000001020304E4", "S5030001FB", "S70508000009E9"}, "\r\n"));
    // What decides is the last address and not the one after it: 4 bytes from 0xFFFC end at 0xFFFF
    // and fit S1, while a fifth lies at 0x10000 and needs S2. In the same way 5 bytes from
    // 0xFFFFFC end at 0x1000000 and need S3.
    EXPECT_EQ(srec_data_type(0xFFFC, 4, 0), 1u);
    EXPECT_EQ(srec_data_type(0xFFFC, 5, 0), 2u);
    EXPECT_EQ(srec_data_type(0, 4, 0x10000), 2u) << "an entry above the data widens the records";
    EXPECT_EQ(srec_data_type(0xFFFFFC, 5, 0), 3u);
    // A header longer than one record is cut to what one holds.
    const std::string name(300, 'n');
    const std::string out = written(name.c_str(), 0, 0, {1});
    EXPECT_EQ(out.substr(0, 8), "S0FF0000");
    // After the two characters of the type come the count byte and the 255 bytes it counts, two
    // digits each, so the line end is at 2 + 512. The name has 252 of those bytes, after 2 of
    // address and before 1 of checksum.
    EXPECT_EQ(out.find("\r\n"), 2 + 2 * 256u);
}

TEST(SrecWriter, CountRecordsForManyRecords)
{
    // 65,535 records of 32 bytes take S5; one more takes S6.
    for (size_t records : {65535u, 65536u}) {
        // S5 counts in 16 bits and S6 in 24, so 65535 is the last number that fits S5.
        const std::string out = written("big", 0, 0x01000000, pattern(records * 32));
        // The text ends in a line end at size - 2. Starting the search at size - 3 skips it and
        // finds the one before the termination record, where the count record ends.
        const size_t last = out.rfind("\r\n", out.size() - 3);
        // The record lies between that line end and the one before it; the 2 steps over the CR and
        // LF.
        const std::string count = out.substr(out.rfind("\r\n", last - 1) + 2, last - out.rfind("\r\n", last - 1) - 2);
        EXPECT_EQ(count, records == 65535 ? "S503FFFFFE" : "S604010000FA");
        LoadedImage back;
        std::string error;
        // The notes may be null where the caller does not want them.
        ASSERT_TRUE(read_srec(as_bytes(out), out.size(), "out", &kLayout, &back, nullptr, &error)) << error;
        EXPECT_EQ(back.size, records * 32);
    }
}

TEST(SrecWriter, ReadsBackAsTheSameBytes)
{
    const std::vector<unsigned char> image = pattern(70001);
    // 70001 bytes do not fit in 16-bit addresses, so even the data at 0 needs wider records. From
    // 0xFFFEE000 the image ends at 0xFFFFF170, still below the 32-bit limit.
    for (unsigned long long address : {0x0ULL, 0x100ULL, 0x08000000ULL, 0xFFFEE000ULL}) {
        SCOPED_TRACE(address);
        ASSERT_TRUE(srec_can_hold(address, image.size()));
        // An entry one above the start shows that the entry address is kept apart from the address
        // of the data.
        const std::string out = written("app.sealed", address + 1, address, image);
        LoadedImage back;
        SrecNotes notes;
        std::string error;
        ASSERT_TRUE(read_srec(as_bytes(out), out.size(), "out", &kLayout, &back, &notes, &error)) << error;
        EXPECT_EQ(flat(back).bytes, image);
        EXPECT_EQ(back.address, address);
        EXPECT_TRUE(back.has_entry);
        EXPECT_EQ(back.entry, address + 1);
        EXPECT_EQ(notes.header, "app.sealed");
        EXPECT_TRUE(notes.has_count);
        EXPECT_TRUE(srec_termination_matches(&notes));
    }
    // The last 32-bit address can hold one byte; a second would need a 33rd bit.
    EXPECT_FALSE(srec_can_hold(0xFFFFFFFF, 2));
    EXPECT_TRUE(srec_can_hold(0xFFFFFFFF, 1));
}

// A sink that takes only so many pieces, as a full disk does.
bool take_three(void* context, const unsigned char*, size_t)
{
    // The context is the caller's counter. The refused piece is counted too.
    int* taken = static_cast<int*>(context);
    return ++*taken <= 3;
}

TEST(SrecWriter, StopsWhenTheSinkRefuses)
{
    int taken = 0;
    ByteSink sink = {take_three, &taken};
    const std::vector<unsigned char> image = pattern(1000);
    EXPECT_FALSE(write_srec("app", 0, 0, image.data(), image.size(), &sink));
    // Three pieces taken and the fourth refused: a writer that went on after the refusal would
    // have made this larger.
    EXPECT_EQ(taken, 4);
}

// The other tools, where installed: what they write reads as the bytes
// given them; what the writer writes they take as valid and read back.
#ifndef _WIN32
bool have(const char* tool) { return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0; }

// ASSERT_EQ returns only from this function. After a failed command the test goes on, with the
// failure recorded.
void run(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

// Uses EXPECT_TRUE because the fatal ASSERT macros can only be used in functions that return void.
FlatImage read_back(const std::string& path, SrecNotes* notes)
{
    const std::string text = read_file(path);
    LoadedImage image;
    std::string error;
    EXPECT_TRUE(read_srec(as_bytes(text), text.size(), path.c_str(), &kLayout, &image, notes, &error)) << error;
    return flat(image);
}

TEST(SrecTools, SrecCatLayoutsReadAsItsBytes)
{
    if (!have("srec_cat"))
        GTEST_SKIP() << "needs srec_cat (srecord)";
    TempDir dir;
    const std::vector<unsigned char> image = pattern(3000);
    write_file(dir / "in.bin", as_string(image));
    // The layouts vary address width, line length and line ends, and the last leaves out the
    // header and the count, which the reader has to manage without. Each has an offset that its
    // address width can hold.
    const struct {
        const char* options;
        unsigned long long offset;
        unsigned data_type;
    } layouts[] = {
        {"-address-length=2", 0x100, 1},
        {"-address-length=3 -line-length=80", 0x08000, 2},
        {"-address-length=4 -line-length=46", 0x08000000, 3},
        {"-line-length=520 -execution-start-address=0x08000101", 0x08000000, 3},
        {"-address-length=4 -line-length=20 -crlf", 0x20, 3},
        {"-disable=header -disable=data-count", 0x08000000, 3},
    };
    for (const auto& l : layouts) {
        SCOPED_TRACE(l.options);
        char command[512];
        std::snprintf(command, sizeof command, "srec_cat '%s' -binary -offset 0x%llx -o '%s' %s", (dir / "in.bin").c_str(),
                      l.offset, (dir / "out.srec").c_str(), l.options);
        run(command);
        SrecNotes notes;
        FlatImage back = read_back(dir / "out.srec", &notes);
        EXPECT_EQ(back.bytes, image);
        EXPECT_EQ(back.address, l.offset);
        // data_types has bit n set for records of type Sn. Comparing the whole value, 8 for S3,
        // also shows that no other data type was found.
        EXPECT_EQ(notes.data_types, 1u << l.data_type);
        // The entry is checked only where the options set one.
        if (std::string(l.options).find("execution-start") != std::string::npos) {
            EXPECT_TRUE(back.has_entry);
            EXPECT_EQ(back.entry, 0x08000101u);
        }
    }
}

TEST(SrecTools, ObjcopyOutputsReadAsItsBytes)
{
    if (!have("objcopy"))
        GTEST_SKIP() << "needs objcopy (binutils)";
    TempDir dir;
    const std::vector<unsigned char> image = pattern(3000);
    write_file(dir / "in.bin", as_string(image));
    for (const char* options : {"", "--srec-forceS3", "--srec-len 8", "--srec-forceS3 --srec-len 64"}) {
        SCOPED_TRACE(options);
        // Raw input starts at address 0, and --change-addresses moves it to 0x08000000. In the
        // expression the slash binds tighter than the plus, so each path is joined before it goes
        // into the command.
        run("objcopy -I binary -O srec --change-addresses 0x08000000 " + std::string(options) + " '" + dir / "in.bin" +
            "' '" + dir / "out.srec" + "'");
        SrecNotes notes;
        FlatImage back = read_back(dir / "out.srec", &notes);
        EXPECT_EQ(back.bytes, image);
        EXPECT_EQ(back.address, 0x08000000u);
        EXPECT_TRUE(srec_termination_matches(&notes));
    }
}

// For 16-, 24- and 32-bit slots: srec_info takes the writer's output as
// valid, and srec_cat and objcopy read it back as the image.
TEST(SrecTools, WriterOutputValidAndDecodedByTheTools)
{
    if (!have("srec_cat") || !have("srec_info"))
        GTEST_SKIP() << "needs srec_cat and srec_info (srecord)";
    // objcopy is optional here: without it only its part is left out and the rest of the test
    // still runs.
    const bool objcopy = have("objcopy");
    TempDir dir;
    const std::vector<unsigned char> image = pattern(5000);
    // With 5000 bytes the three addresses need S1, S2 and S3 records in turn.
    for (unsigned long long address : {0x100ULL, 0x080000ULL, 0x08000000ULL}) {
        SCOPED_TRACE(address);
        write_file(dir / "out.srec", written("app.sealed", address, address, image));
        run("srec_info '" + dir / "out.srec" + "' > '" + dir / "info.txt" + "' 2>&1");
        const std::string info = read_file(dir / "info.txt");
        EXPECT_NE(info.find("app.sealed"), std::string::npos) << info;
        // Leaving out the first letter catches both "Warning" and "warning". The command sends its
        // error output into the same file, so warnings printed there are seen too.
        EXPECT_EQ(info.find("arning"), std::string::npos) << info;
        // The negative offset moves the data down to 0. Without it the binary file would begin
        // with filler from address 0 up to the image.
        run("srec_cat '" + dir / "out.srec" + "' -offset -" + std::to_string(address) + " -o '" + dir / "cat.bin" +
            "' -binary");
        EXPECT_EQ(read_file(dir / "cat.bin"), as_string(image));
        if (objcopy) {
            // No offset is needed here, because objcopy starts a binary file at the lowest address
            // that holds data.
            run("objcopy -I srec -O binary '" + dir / "out.srec" + "' '" + dir / "objcopy.bin" + "'");
            EXPECT_EQ(read_file(dir / "objcopy.bin"), as_string(image));
        }
    }
}
#endif

}  // namespace
