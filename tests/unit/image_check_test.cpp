// The check library in process: one answer, field by field, for the same
// bytes whichever way they come (a regular file, a stream from where it
// stands, a pipe, memory), the decisions it takes on what a file loads, and
// an image in pieces checked as its bytes whole.
#include "crc/soft_crc32.h"
#include "formats/image_format.h"
#include "image/check.h"
#include "image/check_fields.h"
#include "image_files.h"
#include "platform/file_helpers.h"
#include "sealed_images.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

using image_files::hex_of;
using image_files::Piece;

const std::string kSlot = sealed_of(pattern(500, 4));

// A sealed image of 44 bytes at 0x100 whose bytes 8 to 31 are 0x00, as two
// pieces without them.
std::vector<Piece> gapped_pieces()
{
    const std::string image = sealed_of(pattern(8, 1) + std::string(24, '\0') + pattern(8, 2));
    return {{0x100, image.substr(0, 8)}, {0x120, image.substr(32)}};
}

struct Fixture {
    const char* name;
    std::string bytes;
    CheckOptions options;
    // What the fixture shows: the status, the cause's code (or null), the
    // fill that would make it check (or -1).
    const char* status;
    const char* code;
    int checks_with_fill;
};

CheckOptions with_length(unsigned long long length)
{
    CheckOptions o = default_check_options();
    o.has_length = true;
    o.length = length;
    return o;
}

CheckOptions as_raw()
{
    CheckOptions o = default_check_options();
    o.raw = true;
    return o;
}

const Fixture kFixtures[] = {
    {"Sealed", kSlot, default_check_options(), "OK", nullptr, -1},
    {"Unexplained", kSlot.substr(0, 300) + "x" + kSlot.substr(301), default_check_options(), "FAILED", nullptr, -1},
    {"Short", "abc", default_check_options(), "FAILED", nullptr, -1},
    {"PaddedAfterSeal", kSlot + std::string(40, '\xff'), default_check_options(), "FAILED", "padded-after-seal", -1},
    {"ReadbackWithLength", kSlot + std::string(40, '\xff'), with_length(kSlot.size()), "OK", nullptr, -1},
    {"ShorterThanLength", kSlot, with_length(kSlot.size() + 1), "FAILED", "shorter-than-length", -1},
    {"DfuSuffix", with_dfu_suffix(kSlot, true), default_check_options(), "OK", nullptr, -1},
    {"DfuSuffixWithLength", with_dfu_suffix(kSlot + std::string(40, '\xff'), true), with_length(kSlot.size()), "OK",
     nullptr, -1},
    {"DfuSuffixWithRaw", with_dfu_suffix(kSlot, true), as_raw(), "FAILED", "dfu-suffix", -1},
    // Reads as a DFU suffix but its CRC is wrong: raw bytes, --length taken.
    {"BadDfuSuffixWithLength", with_dfu_suffix(kSlot + std::string(40, '\xff'), false), with_length(kSlot.size()),
     "OK", nullptr, -1},
    {"BadDfuSuffix", with_dfu_suffix(kSlot, false), default_check_options(), "FAILED", nullptr, -1},
    {"Hex", hex_of({{0x2000, kSlot}}), default_check_options(), "OK", nullptr, -1},
    {"HexMalformed", hex_of({{0x2000, kSlot}}).substr(0, 100), default_check_options(), "FAILED", "malformed", -1},
    {"HexSealedAsRaw", sealed_of(hex_of({{0x2000, pattern(500, 4)}})), default_check_options(), "FAILED",
     "sealed-as-raw", -1},
    {"HexSealedAsRawWithRaw", sealed_of(hex_of({{0x2000, pattern(500, 4)}})), as_raw(), "OK", nullptr, -1},
    {"GapsOfZeros", hex_of(gapped_pieces()), default_check_options(), "FAILED", nullptr, 0x00},
};

void PrintTo(const Fixture& f, std::ostream* os) { *os << f.name; }

void expect_same(const CheckFields& got, const CheckFields& want, const char* way)
{
    SCOPED_TRACE(way);
    EXPECT_EQ(got.sealed, want.sealed);
    EXPECT_STREQ(got.status, want.status);
    EXPECT_STREQ(got.format, want.format);
    EXPECT_EQ(got.has_address, want.has_address);
    EXPECT_EQ(got.address, want.address);
    EXPECT_EQ(got.size, want.size);
    EXPECT_EQ(got.has_trailer, want.has_trailer);
    EXPECT_EQ(got.trailer, want.trailer);
    EXPECT_EQ(got.crc, want.crc);
    EXPECT_STREQ(got.code, want.code);
    EXPECT_EQ(got.message, want.message);
    EXPECT_STREQ(got.byte_order, want.byte_order);
    EXPECT_EQ(got.has_length, want.has_length);
    EXPECT_EQ(got.length, want.length);
    EXPECT_EQ(got.has_fill, want.has_fill);
    EXPECT_EQ(got.fill_length, want.fill_length);
    EXPECT_EQ(got.has_checks_with_fill, want.has_checks_with_fill);
    EXPECT_EQ(got.checks_with_fill, want.checks_with_fill);
    EXPECT_EQ(got.has_crc32_mpeg2, want.has_crc32_mpeg2);
    EXPECT_EQ(got.crc32_mpeg2, want.crc32_mpeg2);
}

class ImageCheck : public ::testing::TestWithParam<Fixture> {
protected:
    void SetUp() override { soft_crc32_init(); }
};

TEST_P(ImageCheck, OneAnswerForEveryWayIn)
{
    const Fixture& given = GetParam();
    Fixture f = given;
    f.options.mpeg2 = true;
    TempDir dir;
    const std::string path = dir / "f";  // the name in a reader's message, whichever way
    CheckResult r;
    check_image_bytes(reinterpret_cast<const unsigned char*>(f.bytes.data()), f.bytes.size(), path.c_str(),
                      f.options, &r);
    const CheckFields from_memory = check_fields(r);
    // The CRC-32/MPEG-2 of the bytes judged, for all but the files whose
    // image was not judged.
    const std::string code = f.code != nullptr ? f.code : "";
    EXPECT_EQ(from_memory.has_crc32_mpeg2, code != "malformed" && code != "shorter-than-length");
    EXPECT_STREQ(from_memory.status, f.status);
    EXPECT_STREQ(from_memory.code, f.code);
    EXPECT_EQ(from_memory.has_checks_with_fill ? static_cast<int>(from_memory.checks_with_fill) : -1,
              f.checks_with_fill);
    EXPECT_EQ(from_memory.message.empty(), from_memory.sealed && f.code == nullptr) << from_memory.message;

    write_file(path, f.bytes);
    check_image_path(path.c_str(), f.options, &r);
    expect_same(check_fields(r), from_memory, "a regular file");

    // Standard input that is a file, from where it stands.
    write_file(dir / "g", "xyz" + f.bytes);
    int fd = open_file((dir / "g").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(lseek(fd, 3, SEEK_SET), 3);
    check_image_descriptor(fd, path.c_str(), f.options, &r);
    close(fd);
    expect_same(check_fields(r), from_memory, "a file from an offset");

#ifndef _WIN32
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    ASSERT_EQ(write(ends[1], f.bytes.data(), f.bytes.size()), static_cast<ssize_t>(f.bytes.size()));
    close(ends[1]);
    check_image_descriptor(ends[0], path.c_str(), f.options, &r);
    close(ends[0]);
    expect_same(check_fields(r), from_memory, "a pipe");
#endif
}

INSTANTIATE_TEST_SUITE_P(Fixtures, ImageCheck, ::testing::ValuesIn(kFixtures),
                         [](const ::testing::TestParamInfo<Fixture>& info) { return info.param.name; });

// The fields as the front ends render them: the trailer as tailsum reads it,
// the CRC it should hold, a cause's own fields.
TEST(CheckFields, OfACauseAndOfAnUnexplainedFailure)
{
    soft_crc32_init();
    const std::string body = pattern(100, 3);
    const std::string file = body + std::string(12, '\0') + le32(tailsum_crc(body));
    CheckResult r;
    check_image_bytes(reinterpret_cast<const unsigned char*>(file.data()), file.size(), "f", default_check_options(),
                      &r);
    CheckFields f = check_fields(r);
    EXPECT_STREQ(f.code, "crc-before-padding");
    EXPECT_EQ(f.trailer, tailsum_crc(body));
    EXPECT_EQ(f.crc, tailsum_crc(file.substr(0, file.size() - 4)));
    EXPECT_STREQ(f.byte_order, "least-significant-first");
    EXPECT_TRUE(f.has_length && f.has_fill);
    EXPECT_EQ(f.length, 100u);
    EXPECT_EQ(f.fill, 0x00u);
    EXPECT_EQ(f.fill_length, 12u);

    const std::string bad = body + "\x12\x34\x56\x78";
    check_image_bytes(reinterpret_cast<const unsigned char*>(bad.data()), bad.size(), "f", default_check_options(),
                      &r);
    f = check_fields(r);
    EXPECT_EQ(f.code, nullptr);
    EXPECT_EQ(f.byte_order, nullptr);
    EXPECT_FALSE(f.has_length || f.has_fill || f.has_checks_with_fill);
    char expected[160];
    std::snprintf(expected, sizeof expected,
                  "the trailer 0x78563412 is not the CRC of the bytes before it (0x%08X), and no known mix-up "
                  "explains it",
                  tailsum_crc(body));
    EXPECT_EQ(f.message, expected);

    // Without a diagnosis, the causes are not said to have been tried.
    CheckOptions quiet = default_check_options();
    quiet.diagnose = false;
    check_image_bytes(reinterpret_cast<const unsigned char*>(bad.data()), bad.size(), "f", quiet, &r);
    EXPECT_EQ(check_fields(r).message, std::string(expected).substr(0, std::string(expected).find(", and")));
}

TEST(CheckFields, OfAnUnreadableFile)
{
    TempDir dir;
    CheckResult r;
    check_image_path((dir / "missing").c_str(), default_check_options(), &r);
    const CheckFields f = check_fields(r);
    EXPECT_STREQ(f.status, "unreadable");
    EXPECT_FALSE(f.sealed);
    EXPECT_EQ(f.error, ENOENT);
    EXPECT_EQ(f.format, nullptr);
}

// Bytes that no fill or CRC mix-up matches by chance.
std::string varied(size_t size, unsigned step)
{
    std::string out(size, '\0');
    for (size_t i = 0; i < size; i++)
        out[i] = static_cast<char>(i * step + i / 7);
    return out;
}

// The trailer that a tool of that kind writes after body.
std::string trailer_of(const std::string& kind, const std::string& body)
{
    const int n = static_cast<int>(body.size());
    const uint32_t crc = soft_crc32(body.data(), n, 0);
    if (kind == "sealed")
        return le32(crc);
    if (kind == "byte-order")
        return std::string{static_cast<char>(crc >> 24), static_cast<char>(crc >> 16), static_cast<char>(crc >> 8),
                           static_cast<char>(crc)};
    if (kind == "crc32-iso-hdlc")
        return le32(soft_crc32(body.data(), n, 0xFFFFFFFFu) ^ 0xFFFFFFFFu);
    if (kind == "crc32-iscsi")
        return le32(crc32c(body.data(), n, 0xFFFFFFFFu) ^ 0xFFFFFFFFu);
    if (kind == "crc32-mpeg-2-words")
        return le32(crc32_mpeg2_words(body.data(), n, 0xFFFFFFFFu));
    return le32(0x12345678u);  // no cause
}

// The CRC-32/MPEG-2 of the bytes judged, whole, of a file read in pieces
// at once (a large one) and of its first bytes (--length), trailer
// included; none unless asked for.
TEST(ImageCheck, Mpeg2OfTheBytesJudged)
{
    soft_crc32_init();
    TempDir dir;
    const std::string image = sealed_of(varied(40u << 20, 131));
    const std::string path = dir / "big";
    write_file(path, image + std::string(100, '\xff'));
    CheckOptions o = with_length(image.size());
    CheckResult r;
    check_image_path(path.c_str(), o, &r);
    EXPECT_FALSE(check_fields(r).has_crc32_mpeg2);
    o.mpeg2 = true;
    check_image_path(path.c_str(), o, &r);
    const CheckFields f = check_fields(r);
    EXPECT_TRUE(f.sealed);
    EXPECT_TRUE(f.has_crc32_mpeg2);
    EXPECT_EQ(f.crc32_mpeg2, crc32_mpeg2(image.data(), static_cast<int>(image.size()), 0xFFFFFFFFu));
}

// An image of 20 MiB in pieces, as a sparse HEX gives it (the diagnosis
// reads it in two pieces at once, in blocks made from the pieces and the
// fill), against the same bytes whole in memory: data at its start and its
// end, its trailer of each kind; and one whose trailer, alone at the end,
// is the CRC of the data before the fill. Gaps of 0xFF and of 0x00, the
// whole image and its first bytes with --length; the CRC-32/MPEG-2 of the
// gaps from their length.
TEST(ImageCheck, InPiecesAsTheWholeBytes)
{
    soft_crc32_init();
    const unsigned base = 0x08000000;
    const size_t span = 20u << 20;
    const std::string first = varied(1000, 131), last = varied(60, 17);
    for (unsigned char fill : {0xFF, 0x00}) {
        for (const std::string kind : {"sealed", "byte-order", "crc32-iso-hdlc", "crc32-iscsi", "crc32-mpeg-2-words",
                                       "none", "crc-before-padding"}) {
            SCOPED_TRACE(kind + (fill == 0 ? ", fill 0x00" : ", fill 0xFF"));
            std::string whole = first + std::string(span - first.size(), static_cast<char>(fill));
            std::vector<Piece> pieces = {{base, first}};
            if (kind == "crc-before-padding") {
                whole.replace(span - 4, 4, le32(soft_crc32(first.data(), static_cast<int>(first.size()), 0)));
                pieces.push_back({base + static_cast<unsigned>(span) - 4, whole.substr(span - 4)});
            } else {
                whole.replace(span - 64, 60, last);
                whole.replace(span - 4, 4, trailer_of(kind, whole.substr(0, span - 4)));
                pieces.push_back({base + static_cast<unsigned>(span) - 64, whole.substr(span - 64)});
            }
            const std::string hex = hex_of(pieces);
            for (unsigned long long length : {0ULL, span - 100ULL}) {
                SCOPED_TRACE(length);
                CheckOptions o = length != 0 ? with_length(length) : default_check_options();
                o.fill = fill;
                o.mpeg2 = true;
                CheckResult r;
                check_image_bytes(reinterpret_cast<const unsigned char*>(hex.data()), hex.size(), "in.hex", o, &r);
                CheckFields got = check_fields(r);
                o.raw = true;
                check_image_bytes(reinterpret_cast<const unsigned char*>(whole.data()), whole.size(), "in", o, &r);
                const CheckFields want = check_fields(r);
                EXPECT_STREQ(got.format, "intel-hex");
                EXPECT_EQ(got.address, base);
                got.format = want.format;
                got.has_address = want.has_address;
                got.address = want.address;
                expect_same(got, want, "in pieces");
                if (length == 0) {
                    EXPECT_EQ(got.sealed, kind == "sealed");
                    EXPECT_STREQ(got.code, kind == "sealed" || kind == "none" ? nullptr : kind.c_str());
                }
            }
        }
    }
}

}  // namespace
