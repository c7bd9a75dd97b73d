// Files for the tests of tailsum-pack and its engine: S-records and HEX
// text made record by record, an output read back by the formats' own
// readers, the success line, the files of an earlier run that a failed run
// must not leave, and slots of each width of S-record.
#ifndef TAILSUM_PACK_FILES_H
#define TAILSUM_PACK_FILES_H

#include "flat_image.h"
#include "formats/elf_image.h"
#include "formats/intel_hex.h"
#include "formats/srec.h"
#include "sealed_images.h"
#include "test_util.h"

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

// A build without SHA-256 (TAILSUM_SHA256=OFF) refuses a manifest.
const bool kHasSha256 = std::string(TAILSUM_SHA256_LIBRARY) != "none";

// One S-record of type with data at address, its byte count and checksum
// right, without a line end.
inline std::string srec_record(unsigned type, unsigned long long address, const std::string& data)
{
    static const unsigned kAddressBytes[10] = {2, 2, 3, 4, 0, 2, 3, 4, 3, 2};
    std::string bytes;
    bytes += static_cast<char>(kAddressBytes[type] + data.size() + 1);
    for (unsigned i = kAddressBytes[type]; i-- > 0;)
        bytes += static_cast<char>(address >> (8 * i));
    bytes += data;
    unsigned sum = 0;
    for (unsigned char c : bytes)
        sum += c;
    bytes += static_cast<char>(~sum);
    std::string line = "S" + std::to_string(type);
    for (unsigned char c : bytes) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02X", c);
        line += pair;
    }
    return line;
}

// The records, each ending in line_end.
inline std::string hex_lines(const std::vector<std::string>& records, const std::string& line_end)
{
    std::string text;
    for (const std::string& r : records)
        text += r + line_end;
    return text;
}

const ImageLayout kReadBackLayout = {0xFF, 0x7FFFFFFB, "the test's limit", 0};

// The bytes and address that a HEX or ELF file holds, by the formats' own
// readers; the ELF's target into *target when given.
inline FlatImage decoded(const std::string& path, bool elf, ElfTarget* target = nullptr)
{
    std::string file = read_file(path);
    LoadedImage image = {};
    ElfFile elf_file;
    std::string error;
    const unsigned char* data = reinterpret_cast<const unsigned char*>(file.data());
    bool read = elf ? read_elf_file(data, file.size(), path.c_str(), nullptr, 0, &elf_file, &error) &&
                          read_elf_image(&elf_file, &kReadBackLayout, &image, &error)
                    : read_intel_hex(data, file.size(), path.c_str(), &kReadBackLayout, &image, &error);
    if (read && elf && target != nullptr)
        *target = elf_file.target;
    EXPECT_TRUE(read) << error;
    return flat(image);
}

// The bytes and address that an S-record file holds, by the format's own
// reader; the notes into *notes when given.
inline FlatImage decoded_srec(const std::string& path, SrecNotes* notes = nullptr)
{
    std::string file = read_file(path);
    LoadedImage image = {};
    std::string error;
    EXPECT_TRUE(read_srec(reinterpret_cast<const unsigned char*>(file.data()), file.size(), path.c_str(),
                          &kReadBackLayout, &image, notes, &error))
        << error;
    return flat(image);
}

inline std::string bytes_of_image(const FlatImage& image) { return std::string(image.bytes.begin(), image.bytes.end()); }

// The success line for the sealed bytes at address, whose image is
// image_size bytes (all but the trailer by default), share its share of the
// slot as the line words it.
inline std::string success_line(const std::string& output, const std::string& bytes, unsigned long long address,
                                size_t image_size = 0, const std::string& share = "")
{
    char line[256];
    std::snprintf(line, sizeof line, "%s: %zu bytes at 0x%08llX-0x%08llX, crc 0x%08X, image %zu bytes%s\n",
                  output.c_str(), bytes.size(), address, address + bytes.size() - 1,
                  tailsum_crc(bytes.substr(0, bytes.size() - 4)), image_size != 0 ? image_size : bytes.size() - 4,
                  share.c_str());
    return line;
}

// The files that an earlier, successful run left (out.sealed, its HEX, ELF,
// SREC and, with SHA-256, its manifest out.json) and a temporary file of a
// killed run: a failure must leave none of them.
inline std::vector<std::string> earlier_run_names()
{
    std::vector<std::string> names = {"out.sealed", "out.hex", "out.elf", "out.srec", ".out.sealed.Killed1.sealing"};
    if (kHasSha256)
        names.push_back("out.json");
    return names;
}

inline void leave_an_earlier_run(const TempDir& dir)
{
    for (const std::string& name : earlier_run_names())
        write_file(dir / name, "earlier");
}

// Slots of each width of S-record: the type of the data records that their
// last address needs, and of the count record that their number needs.
struct SrecWidthCase {
    const char* name;
    unsigned long long address, pad_to;
    unsigned data_type;   // of every data record; the termination is 10 - it
    unsigned count_type;  // 5 or 6
};

const SrecWidthCase kSrecWidths[] = {
    {"S1", 0, 0x1000, 1, 5},
    {"S1UpToFFFF", 0xF000, 0x1000, 1, 5},
    {"S2Above16Bits", 0xF000, 0x1004, 2, 5},
    {"S2UpToFFFFFF", 0xFFF000, 0x1000, 2, 5},
    {"S3", 0x08000000, 0x1000, 3, 5},
    {"S6Above65535Records", 0x08000000, 0x200000, 3, 6},
};

inline void PrintTo(const SrecWidthCase& c, std::ostream* os) { *os << c.name; }

#endif
