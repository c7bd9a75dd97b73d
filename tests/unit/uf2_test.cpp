// The UF2 reader against files made by the test's own builder.
#include "formats/uf2.h"
#include "uf2_builder.h"
#include "flat_image.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using uf2_builder::Block;

// The pointer is good only while the string lives; a temporary passed here lasts to the end of the
// full expression, long enough for the call around it.
const unsigned char* bytes_of(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

std::string pattern(size_t len)
{
    std::string s(len, '\0');
    // The cast keeps the low 8 bits: byte 0 is 3, byte 36 is 255 and byte 37 wraps to 6. As 7 is
    // odd, all 256 values occur before the sequence repeats.
    for (size_t i = 0; i < len; i++)
        s[i] = static_cast<char>(i * 7 + 3);
    return s;
}

// The tests below depend on these values: 0xFF is the byte expected in gaps, and 1 << 20 is the
// size limit that the refusals quote as "1 MiB".
const ImageLayout kLayout = {0xFF, 1 << 20, "1 MiB", 0};

struct Good {
    const char* name;
    std::string file;
    // Expected start of the image: the lowest address among the blocks that count, whatever their
    // order in the file.
    unsigned long long address;
    std::string image;
};

TEST(Uf2, ReadsPayloadsInAddressOrder)
{
    const std::string image = pattern(1000);
    // In the gap case "ab" ends at 0x2002 and "cd" starts at 0x2004, so two fill bytes go between.
    // The flagged block at 0x0 must neither add bytes nor pull the start below 0x100.
    const Good cases[] = {
        {"in order", uf2_builder::of_image(0x10000000, image), 0x10000000, image},
        {"reversed", uf2_builder::of_image(0x10000000, image, true), 0x10000000, image},
        {"gap filled", uf2_builder::build({{0x2000, "ab"}, {0x2004, "cd"}}), 0x2000, std::string("ab\xff\xff" "cd")},
        {"not main flash left out",
         uf2_builder::build({{0x100, "xy"}, {0x0, "zz", kUf2NotMainFlash}}), 0x100, "xy"},
        {"payload of 476", uf2_builder::build({{0x0, pattern(476)}}), 0, pattern(476)},
    };
    for (const Good& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(is_uf2(bytes_of(c.file), c.file.size()));
        LoadedImage out;
        std::string error;
        ASSERT_TRUE(read_uf2(bytes_of(c.file), c.file.size(), "f.uf2", &kLayout, &out, &error)) << error;
        EXPECT_EQ(out.address, c.address);
        const std::vector<unsigned char> bytes = flat(out).bytes;
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), c.image);
    }
}

TEST(Uf2, RefusesDamagedFiles)
{
    Block bad_end{0x0, "ab"};
    bad_end.magic_end = 0x12345678;
    Block container{0x0, "ab"};
    container.flags = kUf2FileContainer;
    const std::string one = uf2_builder::build({{0x0, "ab"}});
    std::string too_long = one;
    // The payload size is a little-endian field at offset 16, so 477 (0x1DD) is stored as 0xDD,
    // 0x01. The two higher bytes are already zero.
    too_long[16] = static_cast<char>(477 & 0xFF);
    too_long[17] = static_cast<char>(477 >> 8);
    // Sizes in the messages run from the lowest address to the end of the data: 0x200000 + 2 is
    // 2097154. With several blocks beyond the slot, the one at the lowest address is named first,
    // here block 2 before block 0.
    const struct {
        std::string file;
        std::string error;
    } cases[] = {
        {one.substr(0, 511), "f.uf2: 511 bytes are not whole UF2 blocks of 512 bytes"},
        {one + uf2_builder::build({bad_end}), "f.uf2: block 1: not a UF2 block (its magic numbers are wrong)"},
        {uf2_builder::build({container}), "f.uf2: block 0: a piece of a file container, not flash"},
        {too_long, "f.uf2: block 0: a payload of 477 bytes, more than the 476 a block holds"},
        {uf2_builder::build({{0x100, "abcd"}, {0x102, "ef"}}), "f.uf2: block 1: data at 0x00000102 overlaps that of block 0"},
        {uf2_builder::build({{0x0, "ab", kUf2NotMainFlash}}), "f.uf2: no block holds data for the main flash"},
        {uf2_builder::build({{0x0, "ab"}, {0x200000, "cd"}}),
         "f.uf2: block 1: data at 0x00200000 lies beyond the slot: the image from 0x00000000 to it would be 2097154 "
         "bytes, more than 1 MiB"},
        {uf2_builder::build({{0x300000, "ef"}, {0x0, "ab"}, {0x200000, "cd"}}),
         "f.uf2: block 2: data at 0x00200000 lies beyond the slot, as does the data after it, up to 0x00300000 in "
         "block 0: the image from 0x00000000 to its end would be 3145730 bytes, more than 1 MiB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        LoadedImage out;
        std::string error;
        EXPECT_FALSE(read_uf2(bytes_of(c.file), c.file.size(), "f.uf2", &kLayout, &out, &error));
        EXPECT_EQ(error, c.error);
    }
}

TEST(Uf2, TellsUf2FromOtherBytes)
{
    const std::string file = uf2_builder::build({{0x0, "ab"}});
    EXPECT_FALSE(is_uf2(bytes_of(file), 511));
    std::string other = file;
    // Byte 4 belongs to the second magic number, so the first one still matches.
    other[4] ^= 1;
    EXPECT_FALSE(is_uf2(bytes_of(other), other.size()));
    EXPECT_FALSE(is_uf2(bytes_of(std::string(512, '\0')), 512));
}

}  // namespace
