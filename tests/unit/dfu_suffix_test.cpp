// The DFU suffix and the choice of a file's format, on fixtures: a suffix
// as dfu-suffix -a wrote it, and the first bytes of each format.
#include "formats/dfu_suffix.h"
#include "formats/image_format.h"
#include "bitwise_crc32.h"
#include "uf2_builder.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const unsigned char* bytes_of(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// "hello world firmware" after dfu-suffix -v 0x1234 -p 0x5678 -d 0x0102 -a.
const std::string kDfuFile = std::string("hello world firmware") +
                             std::string("\x02\x01\x78\x56\x34\x12\x00\x01UFD\x10\x5a\xd6\x9f\xa6", 16);

TEST(DfuSuffix, ReadsTheFieldsThatDfuSuffixWrote)
{
    DfuSuffix s;
    ASSERT_TRUE(read_dfu_suffix(bytes_of(kDfuFile) + kDfuFile.size() - kDfuSuffixBytes, &s));
    EXPECT_EQ(s.device, 0x0102);
    EXPECT_EQ(s.product, 0x5678);
    EXPECT_EQ(s.vendor, 0x1234);
    EXPECT_EQ(s.dfu_version, 0x0100);
    EXPECT_EQ(s.crc, 0xA69FD65Au);
    // The CRC's rule: of the bytes before it, from 0xFFFFFFFF, no final XOR.
    EXPECT_EQ(bitwise_crc32(bytes_of(kDfuFile), kDfuFile.size() - 4, 0xFFFFFFFFu), s.crc);
}

TEST(DfuSuffix, NeedsItsSignatureAndLength)
{
    for (size_t at : {8u, 9u, 10u, 11u}) {
        SCOPED_TRACE(at);
        std::string damaged = kDfuFile;
        damaged[damaged.size() - kDfuSuffixBytes + at] ^= 0x20;
        DfuSuffix s;
        EXPECT_FALSE(read_dfu_suffix(bytes_of(damaged) + damaged.size() - kDfuSuffixBytes, &s));
    }
}

// Each format from its first bytes; the DFU suffix from the last 16.
TEST(ImageFormat, ToldFromTheFirstAndLastBytes)
{
    const std::string uf2 = uf2_builder::build({{0x0, "ab"}});
    const struct {
        std::string file;
        ImageFormat format;
        const char* name;
    } cases[] = {
        {":100000000102030405060708090A0B0C0D0E0F1068\r\n:00000001FF\r\n", ImageFormat::intel_hex, "intel-hex"},
        {"S00600004844521B\nS1050000AABB95\nS9030000FC\n", ImageFormat::srec, "s-record"},
        {std::string("\x7f" "ELF\x01\x01\x01", 7) + std::string(60, '\0'), ImageFormat::elf, "elf"},
        {uf2, ImageFormat::uf2, "uf2"},
        {kDfuFile, ImageFormat::dfu, "dfu"},
        {"hello world firmware", ImageFormat::raw, "raw"},
        {std::string("\x02\x01\x78\x56\x34\x12\x00\x01UFD\x10\x5a\xd6\x9f\xa6", 16), ImageFormat::raw, "raw"},
        {":1000", ImageFormat::raw, "raw"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t head = std::min(c.file.size(), kImageFormatHeadBytes);
        const unsigned char* last16 =
            c.file.size() > kDfuSuffixBytes ? bytes_of(c.file) + c.file.size() - kDfuSuffixBytes : nullptr;
        const ImageFormat format = image_format_of(bytes_of(c.file), head, last16, c.file.size());
        EXPECT_EQ(format, c.format);
        EXPECT_STREQ(image_format_name(format), c.name);
    }
}

}  // namespace
