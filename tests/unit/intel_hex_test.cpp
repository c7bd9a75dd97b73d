// The Intel HEX reader on records of every type and the errors each is
// refused for, the writer's records, its output read back, and a writer
// whose sink refuses a piece.
#include "flat_image.h"
#include "formats/intel_hex.h"
#include "refusing_sink.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A gap limit of 0 sets no limit on gaps. ReadsBackAsTheSameBytes needs a span this wide, as its
// 70000-byte images exceed the 0x10000 that ReadsRecords sets in its own copy.
const ImageLayout kLayout = {0xFF, 0x7FFFFFFB, "the test's limit", 0};

std::string as_string(const std::vector<unsigned char>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// A row expects either bytes at an address or an error, with the trailing members left to their
// defaults. Bytes given as a plain literal end at its first zero, so UpTo4GiB passes a length of
// 8.
struct HexCase {
    const char* name;
    std::string text;
    unsigned long long address;
    std::string bytes;        // expected, or "" for an error
    const char* error = "";   // a part of the expected error
    bool has_entry = false;
    unsigned long long entry = 0;
};

// Lines of records, each ending in line_end.
std::string lines(std::vector<std::string> records, const std::string& line_end = "\n")
{
    std::string text;
    for (const std::string& r : records)
        text += r + line_end;
    return text;
}

// The checksum brings the sum of a record's bytes to 0 mod 256: here 01 + FF.
const std::string kEnd = ":00000001FF";

std::vector<HexCase> hex_cases()
{
    const std::string linear = ":020000040800F2";
    // The bytes before the checksum add up to 0x0E, and 0x100 - 0x0E = 0xF2. BadChecksum ends the
    // same record in F3.
    const std::string data = ":0400000001020304F2";
    // A type 02 record counts in units of 16, so 0x1000 puts the data at 0x10000, and the start
    // 1000:0020 becomes 0x10020. In LengthDisagrees and UnknownType the checksums are right, which
    // leaves one fault to find. Columns count from 1 at the colon, so the G is in column 16.
    // Crosses4GiB has 20 bytes from 0xFFFFFFF8, the last at 0x10000000B.
    return {
        {"LinearAddress", lines({linear, data, kEnd}), 0x08000000, "\x01\x02\x03\x04"},
        {"CrLf", lines({linear, data, kEnd}, "\r\n"), 0x08000000, "\x01\x02\x03\x04"},
        {"NoLineEndAfterEndRecord", lines({data}) + kEnd, 0, "\x01\x02\x03\x04"},
        {"SegmentAddress", lines({":020000021000EC", data, kEnd}), 0x10000, "\x01\x02\x03\x04"},
        {"GapFilled", lines({":0100000011EE", ":0100030022DA", kEnd}), 0, "\x11\xff\xff\x22"},
        {"StartLinearAddress", lines({data, ":0400000508000009E6", kEnd}), 0, "\x01\x02\x03\x04", "", true,
         0x08000009},
        {"StartSegmentAddress", lines({data, ":0400000310000020C9", kEnd}), 0, "\x01\x02\x03\x04", "", true,
         0x10020},
        {"BadChecksum", lines({linear, ":0400000001020304F3", kEnd}), 0, "", "hex:2: bad checksum 0xf3"},
        {"Overlap", lines({data, ":02000200555552", kEnd}), 0, "", "hex:2: data at 0x00000002-0x00000003 overlaps "
                                                                    "that of line 1"},
        {"NoData", lines({linear, kEnd}), 0, "", "no data records"},
        {"NoEndRecord", lines({data}), 0, "", "without an end record"},
        {"RecordAfterEnd", lines({data, kEnd, data}), 0, "", "hex:3: a record after the end record of line 2"},
        {"UnknownType", lines({data, ":00000006FA", kEnd}), 0, "", "hex:2: unknown record type 06"},
        {"LengthDisagrees", lines({":0500000001020304F1", kEnd}), 0, "", "hex:1: the record says 5 data bytes"},
        {"NotHex", lines({data, ":04000000010203G4F2", kEnd}), 0, "", "hex:2: 'G' in column 16"},
        {"BeyondSpan", lines({data, ":020000040001F9", ":0100000011EE", kEnd}), 0, "",
         "hex:3: data at 0x00010000-0x00010000 lies beyond the slot"},
        {"UpTo4GiB", lines({":02000004FFFFFC", ":08FFF8000001020304050607E5", kEnd}), 0xFFFFFFF8,
         std::string("\0\1\2\3\4\5\6\7", 8)},
        {"Crosses4GiB", lines({":02000004FFFFFC", ":14FFF800000102030405060708090A0B0C0D0E0F1011121337", kEnd}), 0, "",
         "hex:2: data at 0xfffffff8-0x10000000b runs past 0xffffffff, the last address of Intel HEX"},
    };
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of HexCase;
// without it a failure would print the raw bytes of the struct.
void PrintTo(const HexCase& c, std::ostream* os) { *os << c.name; }

class HexReader : public ::testing::TestWithParam<HexCase> {};

TEST_P(HexReader, ReadsRecords)
{
    const HexCase& c = GetParam();
    ImageLayout layout = kLayout;
    // BeyondSpan exceeds this by one: data at 0 and at 0x10000 make an image of 0x10001 bytes. The
    // span counts from the lowest address, so data at 0x08000000 still fits.
    layout.span_limit = 0x10000;
    LoadedImage image;
    std::string error;
    // Errors start with this name, and the table's "hex:2:" matches the end of "app.hex:2:".
    bool read = read_intel_hex(reinterpret_cast<const unsigned char*>(c.text.data()), c.text.size(), "app.hex",
                               &layout, &image, &error);
    read_as_expected(c, read, error, image);
}

// The row's name becomes part of the test's name, so it must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, HexReader, ::testing::ValuesIn(hex_cases()),
                         [](const ::testing::TestParamInfo<HexCase>& info) { return info.param.name; });

TEST(HexWriter, WritesTheRecordsOfTheInterface)
{
    const unsigned char bytes[18] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17};
    std::vector<unsigned char> out;
    ByteSink sink = vector_sink(&out);
    // A data record holds just the low 16 bits of its address. Only 8 bytes fit below 0x08020000,
    // so the writer ends the record there, writes a new 04 record and puts the other 10 bytes at
    // offset 0.
    ASSERT_TRUE(write_intel_hex(0x0801FFF8, bytes, sizeof bytes, &sink));
    EXPECT_EQ(as_string(out), lines({":020000040801F1", ":08FFF8000001020304050607E5", ":020000040802F0",
                                     ":0A00000008090A0B0C0D0E0F101179", kEnd},
                                    "\r\n"));
    // The sink still writes to this vector, so the first output has to go.
    out.clear();
    ASSERT_TRUE(write_intel_hex(0x100, bytes, 1, &sink));
    EXPECT_EQ(as_string(out), lines({":0101000000FE", kEnd}, "\r\n")) << "no 04 record while the upper bits are 0";
}

TEST(HexWriter, ReadsBackAsTheSameBytes)
{
    std::vector<unsigned char> image;
    // 70000 bytes are more than 64 KiB, so the image crosses a 64 KiB boundary wherever it starts.
    for (int i = 0; i < 70000; i++)
        image.push_back(static_cast<unsigned char>(i * 13 + 5));
    // 0x0800FFF3 leaves 13 bytes before the first boundary; from 0xFFFEE000 the image ends at
    // 0xFFFFF16F, still below 4 GiB.
    for (unsigned long long address : {0x0ULL, 0x08000000ULL, 0x0800FFF3ULL, 0xFFFEE000ULL}) {
        ASSERT_TRUE(intel_hex_can_hold(address, image.size()));
        std::vector<unsigned char> hex;
        ByteSink sink = vector_sink(&hex);
        ASSERT_TRUE(write_intel_hex(address, image.data(), image.size(), &sink));
        ImageLayout layout = kLayout;
        LoadedImage back;
        std::string error;
        ASSERT_TRUE(read_intel_hex(hex.data(), hex.size(), "out.hex", &layout, &back, &error)) << error;
        EXPECT_EQ(flat(back).bytes, image);
        EXPECT_EQ(back.address, address);
    }
    // The second byte would need address 0x100000000, which 32 bits cannot express; one byte just
    // fits.
    EXPECT_FALSE(intel_hex_can_hold(0xFFFFFFFF, 2));
    EXPECT_TRUE(intel_hex_can_hold(0xFFFFFFFF, 1));
}

// Whichever piece its sink refuses, the writer stops there and says so.
TEST(HexWriter, StopsAtTheFirstRefusedPiece)
{
    // From 0x0800FFF0 the first 16 bytes reach 0x08010000, so the refusals also fall on output
    // around a change of the upper address bits.
    std::vector<unsigned char> image(40, 0xA5);
    expect_stops_at_each_refused_piece(
        [&](const ByteSink* sink) { return write_intel_hex(0x0800FFF0, image.data(), image.size(), sink); }, 6);
}

}  // namespace
