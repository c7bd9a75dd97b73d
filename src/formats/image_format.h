// The formats that a file may hold its image in, as one table: each one's
// names, how its first bytes tell it, and its reader; and the choice that
// tailsum-check (and any other caller) makes from a file's first bytes and
// its last 16 before it reads the file whole.
#ifndef TAILSUM_IMAGE_FORMAT_H
#define TAILSUM_IMAGE_FORMAT_H

#include "formats/loaded_image.h"

#include <cstddef>
#include <string>

enum class ImageFormat { raw, intel_hex, srec, elf, uf2, dfu };

// Reads the image of the file in data (size bytes, named name in messages)
// into *image as layout says; false with *error set, naming the file.
using ImageReader = bool (*)(const unsigned char* data, size_t size, const char* name, const ImageLayout* layout,
                             LoadedImage* image, std::string* error);

struct ImageFormatInfo {
    ImageFormat format;
    const char* name;     // as tailsum-check's JSON gives it: "raw", "intel-hex", "s-record", "elf", "uf2", "dfu"
    const char* words;    // in messages: "Intel HEX" (an Intel HEX file, not a valid Intel HEX file)
    const char* read_as;  // what an input is read as, in tailsum-pack's messages: "S-records", "raw bytes"
    bool packed;          // tailsum-pack reads it (a UF2 or DFU file it seals as the bytes they are)
    bool (*starts)(const unsigned char* data, size_t size);  // told by its first bytes; null for raw and DFU
    ImageReader read;     // null for raw and DFU, whose own bytes hold the image
};

// The format's entry in the table, and its name there.
const ImageFormatInfo* image_format_info(ImageFormat format);
const char* image_format_name(ImageFormat format);

// How many of a file's first bytes image_format_of looks at (a UF2 block's).
constexpr size_t kImageFormatHeadBytes = 512;

// The first format of the table (UF2, ELF, Intel HEX, S-record) whose first
// bytes data (size of them) starts with, else raw.
ImageFormat image_format_of_start(const unsigned char* data, size_t size);

// The format of a file of size bytes whose first head_size bytes (up to
// kImageFormatHeadBytes; fewer only when the file is shorter) are head and
// whose last 16 bytes are last16 (null when the file is not longer than
// 16 bytes): as image_format_of_start tells it, else dfu when the file ends
// as a DFU suffix does (its CRC, which needs the whole file, is for the
// caller to check), else raw.
ImageFormat image_format_of(const unsigned char* head, size_t head_size, const unsigned char* last16,
                            unsigned long long size);

#endif
