// The bytes that an input file puts into the device, as the readers of ELF
// and Intel HEX files hand them to tailsum-pack.
#ifndef TAILSUM_LOADED_IMAGE_H
#define TAILSUM_LOADED_IMAGE_H

#include <string>
#include <vector>

// How a reader builds the image: gaps between the input's pieces hold fill;
// an image that would span more than span_limit bytes from the lowest
// address is refused, the error ending with limit_text (such as "the
// 1048572 bytes that --pad-to 1048576 leaves for it").
struct ImageLayout {
    unsigned char fill;
    unsigned long long span_limit;
    const char* limit_text;
};

struct LoadedImage {
    std::vector<unsigned char> bytes;  // from the lowest address, gaps filled
    unsigned long long address;        // of bytes[0]
    bool has_entry;                    // the input names where the program starts
    unsigned long long entry;
    std::vector<std::string> left_out; // pieces of the input not taken, as "what (range)"
};

// printf's formatting into a string, for the readers' error texts (at most
// 511 bytes).
std::string format_text(const char* pattern, ...) __attribute__((format(printf, 1, 2)));

// An address range as the readers' messages write it: "0x08000000-0x080000ff"
// for size bytes from address (a range of no bytes names its address twice).
std::string range_text(unsigned long long address, unsigned long long size);

#endif
