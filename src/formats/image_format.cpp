/*
 * Chooses a file's format and finds its reader through one constant table. A format is told by
 * running the table's first-byte tests from the top, the first match winning. The DFU suffix at
 * the file's end is looked at only when no start matched, and raw is what remains. Two small
 * adapters give the S-record and ELF readers the signature that the table needs.
 */
#include "formats/image_format.h"
#include "formats/dfu_suffix.h"
#include "formats/elf_image.h"
#include "formats/intel_hex.h"
#include "formats/srec.h"
#include "formats/uf2.h"

namespace {

bool read_srec_image(const unsigned char* data, size_t size, const char* name, const ImageLayout* layout,
                     LoadedImage* image, std::string* error)
{
    return read_srec(data, size, name, layout, image, nullptr, error);
}

// The image's pieces point into data, not into the ElfFile.
bool read_elf(const unsigned char* data, size_t size, const char* name, const ImageLayout* layout,
              LoadedImage* image, std::string* error)
{
    ElfFile elf;
    // Placement runs only after the headers were read without error. No section names are given,
    // so the reader's default choice applies.
    return read_elf_file(data, size, name, nullptr, 0, &elf, error) && read_elf_image(&elf, layout, image, error);
}

// In the order the formats are told by their first bytes; raw last.
const ImageFormatInfo kFormats[] = {
    {ImageFormat::uf2, "uf2", "UF2", "UF2", false, is_uf2, read_uf2},
    {ImageFormat::elf, "elf", "ELF", "ELF", true, is_elf, read_elf},
    {ImageFormat::intel_hex, "intel-hex", "Intel HEX", "Intel HEX", true, looks_like_intel_hex, read_intel_hex},
    {ImageFormat::srec, "s-record", "S-record", "S-records", true, looks_like_srec, read_srec_image},
    {ImageFormat::dfu, "dfu", "DFU", "DFU", false, nullptr, nullptr},
    {ImageFormat::raw, "raw", "raw", "raw bytes", true, nullptr, nullptr},
};

}  // namespace

const ImageFormatInfo* image_format_info(ImageFormat format)
{
    for (const ImageFormatInfo& info : kFormats)
        if (info.format == format)
            return &info;
    // A value without a row gets the last one, raw, so the result is never null; raw must
    // therefore stay last.
    return &kFormats[sizeof kFormats / sizeof kFormats[0] - 1];
}

const char* image_format_name(ImageFormat format) { return image_format_info(format)->name; }

ImageFormat image_format_of_start(const unsigned char* data, size_t size)
{
    // Rows without a start test are passed over, so this never answers dfu.
    for (const ImageFormatInfo& info : kFormats)
        if (info.starts != nullptr && info.starts(data, size))
            return info.format;
    return ImageFormat::raw;
}

ImageFormat image_format_of(const unsigned char* head, size_t head_size, const unsigned char* last16,
                            unsigned long long size)
{
    const ImageFormat format = image_format_of_start(head, head_size);
    if (format != ImageFormat::raw)
        return format;
    // A file that starts as an ELF stays an ELF even when it ends in a DFU suffix. The null test
    // comes before last16 is read.
    DfuSuffix suffix;
    if (last16 != nullptr && size > kDfuSuffixBytes && read_dfu_suffix(last16, &suffix))
        return ImageFormat::dfu;
    return ImageFormat::raw;
}
