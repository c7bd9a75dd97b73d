// One image, given as pieces of bytes at their addresses, in the file of
// each format that tailsum-check decodes (Intel HEX, S-records, ELF, UF2),
// for the tests of the check, without a tool of those formats.
#ifndef TAILSUM_IMAGE_FILES_H
#define TAILSUM_IMAGE_FILES_H

#include "elf_builder.h"
#include "uf2_builder.h"

#include <string>
#include <vector>

namespace image_files {

struct Piece {
    unsigned address;
    std::string bytes;
};

// A record's bytes, its checksum added, as uppercase hexadecimal digits.
// HEX's checksum is the two's complement of the bytes' sum, S-records' the
// ones' complement.
inline std::string record_digits(std::string raw, bool ones_complement)
{
    unsigned sum = 0;
    for (char c : raw)
        sum += static_cast<unsigned char>(c);
    raw += static_cast<char>(ones_complement ? ~sum : -sum);
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (char c : raw) {
        out += digits[static_cast<unsigned char>(c) >> 4];
        out += digits[c & 15];
    }
    return out;
}

inline std::string hex_record(unsigned type, unsigned offset, const std::string& data)
{
    std::string raw{static_cast<char>(data.size()), static_cast<char>(offset >> 8), static_cast<char>(offset),
                    static_cast<char>(type)};
    return ":" + record_digits(raw + data, false) + "\n";
}

// Intel HEX: for each piece an extended linear address record, then 16 data
// bytes a record; the end record; LF line ends.
inline std::string hex_of(const std::vector<Piece>& pieces)
{
    std::string out;
    for (const Piece& p : pieces) {
        out += hex_record(4, 0, std::string{static_cast<char>(p.address >> 24), static_cast<char>(p.address >> 16)});
        for (size_t at = 0; at < p.bytes.size(); at += 16)
            out += hex_record(0, (p.address + at) & 0xFFFF, p.bytes.substr(at, 16));
    }
    return out + hex_record(1, 0, "");
}

inline std::string srec_record(char type, unsigned address, const std::string& data)
{
    std::string raw{static_cast<char>(data.size() + 5), static_cast<char>(address >> 24),
                    static_cast<char>(address >> 16), static_cast<char>(address >> 8), static_cast<char>(address)};
    return std::string("S") + type + record_digits(raw + data, true) + "\n";
}

// Motorola S3 records, 16 data bytes a record, then an S7 termination
// record; LF line ends.
inline std::string srec_of(const std::vector<Piece>& pieces)
{
    std::string out;
    for (const Piece& p : pieces)
        for (size_t at = 0; at < p.bytes.size(); at += 16)
            out += srec_record('3', p.address + static_cast<unsigned>(at), p.bytes.substr(at, 16));
    return out + srec_record('7', 0, "");
}

// A 32-bit ELF executable with one loadable section, and its segment, for
// each piece.
inline std::string elf_of(const std::vector<Piece>& pieces)
{
    elf_builder::Recipe recipe;
    for (const Piece& p : pieces) {
        const int at = static_cast<int>(recipe.sections.size());
        recipe.sections.push_back({".data" + std::to_string(at), elf_builder::kProgbits,
                                   elf_builder::kAlloc | elf_builder::kWrite, p.address, p.bytes});
        recipe.segments.push_back({p.address, p.address, at, 1});
    }
    return elf_builder::build(recipe);
}

// UF2 blocks of 256 bytes of the pieces, in order.
inline std::string uf2_of(const std::vector<Piece>& pieces)
{
    std::vector<uf2_builder::Block> blocks;
    for (const Piece& p : pieces)
        for (size_t at = 0; at < p.bytes.size(); at += 256)
            blocks.push_back({p.address + static_cast<unsigned>(at), p.bytes.substr(at, 256)});
    return uf2_builder::build(blocks);
}

}  // namespace image_files

#endif
