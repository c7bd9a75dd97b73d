// Which format a file holds its image in, told from its first bytes and its
// last 16: the one choice that tailsum-check (and any other caller) makes
// before it reads a file whole.
#ifndef TAILSUM_IMAGE_FORMAT_H
#define TAILSUM_IMAGE_FORMAT_H

#include <cstddef>

enum class ImageFormat { raw, intel_hex, srec, elf, uf2, dfu };

// The format's name as tailsum-check's JSON gives it: "raw", "intel-hex",
// "s-record", "elf", "uf2", "dfu".
const char* image_format_name(ImageFormat format);

// How many of a file's first bytes image_format_of looks at (a UF2 block's).
constexpr size_t kImageFormatHeadBytes = 512;

// The format of a file of size bytes whose first head_size bytes (up to
// kImageFormatHeadBytes; fewer only when the file is shorter) are head and
// whose last 16 bytes are last16 (null when the file is not longer than
// 16 bytes): UF2, ELF, Intel HEX or S-record by their first bytes, else dfu
// when the file ends as a DFU suffix does (its CRC, which needs the whole
// file, is for the caller to check), else raw.
ImageFormat image_format_of(const unsigned char* head, size_t head_size, const unsigned char* last16,
                            unsigned long long size);

#endif
