// A reader's image as the tests compare it: its bytes from the first
// address to the end, the gaps holding the fill, as one vector; and a
// table case of a record reader (Intel HEX, S-record) held against what the
// reader did.
#ifndef TAILSUM_FLAT_IMAGE_H
#define TAILSUM_FLAT_IMAGE_H

#include "formats/loaded_image.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

struct FlatImage {
    std::vector<unsigned char> bytes;
    unsigned long long address;
    bool has_entry;
    unsigned long long entry;
    std::vector<std::string> left_out;
};

inline FlatImage flat(const LoadedImage& image)
{
    FlatImage out = {std::vector<unsigned char>(static_cast<size_t>(image.size)), image.address, image.has_entry,
                     image.entry, image.left_out};
    copy_image_bytes(&image, 0, out.bytes.data(), out.bytes.size());
    return out;
}

// Whether a reader that returned read, with error, made image as case c
// expects: refused with c.error in its words where c.bytes is empty, else
// c.bytes at c.address and c's entry point. True where it read the image
// that c expects, for the checks a format adds.
template <class Case>
bool read_as_expected(const Case& c, bool read, const std::string& error, const LoadedImage& image)
{
    if (c.bytes.empty()) {
        EXPECT_FALSE(read);
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        return false;
    }
    EXPECT_TRUE(read) << error;
    if (!read)
        return false;
    const std::vector<unsigned char> bytes = flat(image).bytes;
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), c.bytes);
    EXPECT_EQ(image.address, c.address);
    EXPECT_EQ(image.has_entry, c.has_entry);
    if (c.has_entry) {
        EXPECT_EQ(image.entry, c.entry);
    }
    return true;
}

#endif
