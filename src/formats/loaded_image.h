// The bytes that an input file puts into the device, as the readers of ELF,
// Intel HEX, S-record and UF2 files hand them over: pieces at their
// addresses, the gaps between them implied (they hold the fill byte), so
// that a gap costs no memory; and the one placement that orders and checks
// the pieces of every reader.
#ifndef TAILSUM_LOADED_IMAGE_H
#define TAILSUM_LOADED_IMAGE_H

#include <cstddef>
#include <string>
#include <vector>

// How a reader builds the image: gaps between the input's pieces hold fill;
// an image that would span more than span_limit bytes from the lowest
// address is refused, the error ending with limit_text (such as "the
// 1048572 bytes that --pad-to 1048576 leaves for it"); with a gap_limit, so
// is one whose pieces lie gap_limit bytes or more apart (0: any gap).
struct ImageLayout {
    unsigned char fill;
    unsigned long long span_limit;
    const char* limit_text;
    unsigned long long gap_limit;
};

// A run of bytes at an address, which point into the input or into the
// image's own decoded bytes.
struct ImagePiece {
    unsigned long long address;
    const unsigned char* bytes;
    size_t size;    // at least 1
    size_t origin;  // the reader's number of what it came from, for messages: a line, a block, a section
};

// Why place_pieces refused an image.
enum class PlacementFault { none, overlap, beyond_limit, gap };

struct LoadedImage {
    std::vector<ImagePiece> pieces;     // in address order, none overlapping; the gaps hold fill
    std::vector<unsigned char> decoded; // bytes a reader decoded (HEX, S-record digits), for pieces to point into:
                                        // move a LoadedImage, never copy it
    unsigned long long address;         // of the first piece
    unsigned long long size;            // from address to the last piece's end
    unsigned char fill;
    bool has_entry;                     // the input names where the program starts
    unsigned long long entry;
    std::vector<std::string> left_out;  // pieces of the input not taken, as "what (range)"
    PlacementFault fault;               // after a reader's refusal: the placement's, else none
};

// Orders image->pieces by address (pieces at one address keep their order)
// and checks them against layout: no two overlap, the image spans at most
// layout->span_limit bytes, and with a gap limit no piece lies that far or
// farther after the end of the one before it. Sets image->address, ->size
// (of all the pieces, even when too large) and ->fill. On a fault, false
// with image->fault set and *at the index of the piece where it shows: the
// first that ends beyond the limit (every later one lies beyond it too),
// the later of two that overlap (the other is *at - 1), the one after the
// gap. image->pieces must not be empty.
bool place_pieces(const ImageLayout* layout, LoadedImage* image, size_t* at);

// Copies n of the image's bytes from offset (counted from image->address,
// within image->size) to out: the pieces' bytes, fill between them.
void copy_image_bytes(const LoadedImage* image, unsigned long long offset, unsigned char* out, size_t n);

// printf's formatting into a string, for the readers' error texts (at most
// 511 bytes).
std::string format_text(const char* pattern, ...) __attribute__((format(printf, 1, 2)));

// An address range as the readers' messages write it: "0x08000000-0x080000ff"
// for size bytes from address (a range of no bytes names its address twice).
std::string range_text(unsigned long long address, unsigned long long size);

#endif
