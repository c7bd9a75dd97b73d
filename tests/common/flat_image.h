// A reader's image as the tests compare it: its bytes from the first
// address to the end, the gaps holding the fill, as one vector.
#ifndef TAILSUM_FLAT_IMAGE_H
#define TAILSUM_FLAT_IMAGE_H

#include "formats/loaded_image.h"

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

#endif
