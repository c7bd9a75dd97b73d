// The device image check (src/device), from C++, on images sealed by the
// built tailsum: each is accepted whole and in pieces; a flipped bit, a cut,
// a byte other than zero added, and anything under 5 bytes are rejected.
#include "tailsum_image.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

std::string pattern(size_t len, unsigned seed)
{
    std::string bytes(len, '\0');
    for (char& b : bytes)
        b = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 16);
    return bytes;
}

// The image that the built tailsum writes for bytes.
std::string sealed_by_tool(const TempDir& dir, const std::string& bytes)
{
    write_file(dir / "body", bytes);
    RunResult r = run_tool(dir, {dir / "body", dir / "sealed"});
    EXPECT_EQ(r.status, 1) << r.out;
    return read_file(dir / "sealed");
}

bool is_sealed(const std::string& image)
{
    return tailsum_image_is_sealed(image.data(), image.size());
}

// The streaming verdict with image fed in pieces of piece bytes.
bool is_sealed_in_pieces(const std::string& image, size_t piece)
{
    tailsum_image_check check;
    tailsum_image_check_init(&check);
    for (size_t done = 0; done < image.size(); done += piece)
        tailsum_image_check_update(&check, image.data() + done, std::min(piece, image.size() - done));
    return tailsum_image_check_final(&check);
}

const size_t kSourceLengths[] = {1, 2, 3, 4, 15, 16, 17, 255, 256, 1000, 4096, 65537};

TEST(ImageCheck, ImagesSealedByTheToolAreAccepted)
{
    TempDir dir;
    for (size_t len : kSourceLengths) {
        SCOPED_TRACE("source length " + std::to_string(len));
        std::string image = sealed_by_tool(dir, pattern(len, static_cast<unsigned>(len)));
        ASSERT_EQ(image.size(), len + 4);
        EXPECT_TRUE(is_sealed(image));
        EXPECT_EQ(tailsum_crc32(0, image.data(), image.size()), 0u);
        for (size_t piece : {1u, 3u, 64u, 4096u})
            EXPECT_TRUE(is_sealed_in_pieces(image, piece)) << "pieces of " << piece;
    }
}

// The bytes whose bits are flipped: all of a smaller image; of a larger one,
// about 60 spread over it and the trailer.
std::vector<size_t> bytes_to_flip(size_t size)
{
    std::vector<size_t> positions;
    size_t step = size <= 1004 ? 1 : size / 61;
    for (size_t i = 0; i < size - 4; i += step)
        positions.push_back(i);
    for (size_t i = size - 4; i < size; i++)
        positions.push_back(i);
    return positions;
}

TEST(ImageCheck, EachFlippedBitIsRejected)
{
    TempDir dir;
    for (size_t len : kSourceLengths) {
        SCOPED_TRACE("source length " + std::to_string(len));
        std::string image = sealed_by_tool(dir, pattern(len, static_cast<unsigned>(len) + 1));
        for (size_t byte : bytes_to_flip(image.size())) {
            for (int bit = 0; bit < 8; bit++) {
                std::string flipped = image;
                flipped[byte] = static_cast<char>(flipped[byte] ^ (1 << bit));
                ASSERT_FALSE(is_sealed(flipped)) << "byte " << byte << " bit " << bit;
                ASSERT_FALSE(is_sealed_in_pieces(flipped, 7)) << "byte " << byte << " bit " << bit;
            }
        }
    }
}

// Zeros after the trailer keep the CRC at 0, as with the tool's own check;
// anything else added or a byte cut is caught.
TEST(ImageCheck, CutAndAddedBytes)
{
    TempDir dir;
    struct Case {
        const char* name;
        bool cut;
        std::string added;
        bool sealed;
    };
    const Case cases[] = {
        {"last byte cut", true, "", false},
        {"0xFF added", false, "\xff", false},
        {"0x01 added", false, "\x01", false},
        {"zeros added", false, std::string(3, '\0'), true},
    };
    for (size_t len : kSourceLengths) {
        std::string image = sealed_by_tool(dir, pattern(len, static_cast<unsigned>(len) + 2));
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", source length " + std::to_string(len));
            std::string changed = (c.cut ? image.substr(0, image.size() - 1) : image) + c.added;
            EXPECT_EQ(is_sealed(changed), c.sealed);
            EXPECT_EQ(is_sealed_in_pieces(changed, 5), c.sealed);
        }
    }
}

// Only the length rejects what is shorter than a byte and its trailer: the
// first 0 to 4 bytes of a sealed image, and 0 to 4 zeros, whose CRC is 0.
TEST(ImageCheck, UnderFiveBytesIsRejected)
{
    TempDir dir;
    std::string image = sealed_by_tool(dir, std::string(1, '\0'));
    ASSERT_EQ(image, std::string(5, '\0'));
    EXPECT_TRUE(is_sealed(image));
    EXPECT_FALSE(tailsum_image_is_sealed(nullptr, 0));
    for (size_t len = 0; len < 5; len++) {
        EXPECT_FALSE(is_sealed(image.substr(0, len))) << "length " << len;
        EXPECT_FALSE(is_sealed_in_pieces(image.substr(0, len), 1)) << "length " << len;
    }
}

}  // namespace
