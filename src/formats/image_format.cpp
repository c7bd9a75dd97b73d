/*
 * Tells an image's format by trying one test per format in a fixed order, the first match winning,
 * and gives formats their names.
 */
#include "formats/image_format.h"
#include "formats/dfu_suffix.h"
#include "formats/elf_image.h"
#include "formats/intel_hex.h"
#include "formats/srec.h"
#include "formats/uf2.h"

const char* image_format_name(ImageFormat format)
{
    switch (format) {
    case ImageFormat::intel_hex:
        return "intel-hex";
    case ImageFormat::srec:
        return "s-record";
    case ImageFormat::elf:
        return "elf";
    case ImageFormat::uf2:
        return "uf2";
    case ImageFormat::dfu:
        return "dfu";
    case ImageFormat::raw:
        // raw shares the final return, which also answers for a value outside the enumerators.
        break;
    }
    return "raw";
}

ImageFormat image_format_of(const unsigned char* head, size_t head_size, const unsigned char* last16,
                            unsigned long long size)
{
    if (is_uf2(head, head_size))
        return ImageFormat::uf2;
    if (is_elf(head, head_size))
        return ImageFormat::elf;
    if (looks_like_intel_hex(head, head_size))
        return ImageFormat::intel_hex;
    if (looks_like_srec(head, head_size))
        return ImageFormat::srec;
    // Tried last, so a file recognised by its head keeps that format whatever its end looks like.
    // The null test comes first because a short file has no last 16 bytes to read.
    DfuSuffix suffix;
    if (last16 != nullptr && size > kDfuSuffixBytes && read_dfu_suffix(last16, &suffix))
        return ImageFormat::dfu;
    return ImageFormat::raw;
}
