/*
 * Reads a UF2 file, a row of equally sized blocks, into an image. read_uf2 checks a block's magic
 * numbers, flags and payload size, collects the main-flash payloads as pieces and lets
 * place_pieces order and check them; uf2_placement_error words a refusal. The pieces point into
 * the caller's buffer, which must therefore outlive the image.
 */
#include "formats/uf2.h"
#include "crc/byte_order.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

constexpr unsigned kFirstMagic = 0x0A324655;  // "UF2\n"
constexpr unsigned kSecondMagic = 0x9E5D5157;
constexpr unsigned kFinalMagic = 0x0AB16F30;

// The block's fields, least significant byte first.
unsigned field_at(const unsigned char* block, size_t offset) { return load_le32(block + offset); }

bool has_magic(const unsigned char* block)
{
    return field_at(block, 0) == kFirstMagic && field_at(block, 4) == kSecondMagic &&
           field_at(block, kUf2BlockBytes - 4) == kFinalMagic;
}

// The error of the placement's fault at piece `at`, naming the blocks.
std::string uf2_placement_error(const LoadedImage* image, size_t at, const char* name, const ImageLayout* layout)
{
    // For an overlap or a gap, at is at least 1, as place_pieces compares a piece only with the
    // one before it; at - 1 is therefore valid in those two branches.
    const ImagePiece& p = image->pieces[at];
    if (image->fault == PlacementFault::overlap)
        return format_text("%s: block %zu: data at 0x%08llx overlaps that of block %zu", name, p.origin, p.address,
                           image->pieces[at - 1].origin);
    if (image->fault == PlacementFault::gap)
        return format_text("%s: block %zu: data at 0x%08llx lies %llu bytes after that of block %zu", name, p.origin,
                           p.address, p.address - (image->pieces[at - 1].address + image->pieces[at - 1].size),
                           image->pieces[at - 1].origin);
    // When later pieces exist they lie beyond the limit too, so the longer message names the last
    // of them. image->size spans the whole list in both cases.
    if (at + 1 == image->pieces.size())
        return format_text("%s: block %zu: data at 0x%08llx lies beyond the slot: the image from 0x%08llx to it "
                           "would be %llu bytes, more than %s",
                           name, p.origin, p.address, image->address, image->size, layout->limit_text);
    return format_text("%s: block %zu: data at 0x%08llx lies beyond the slot, as does the data after it, up to "
                       "0x%08llx in block %zu: the image from 0x%08llx to its end would be %llu bytes, more than %s",
                       name, p.origin, p.address, image->pieces.back().address, image->pieces.back().origin,
                       image->address, image->size, layout->limit_text);
}

}  // namespace

// The size test must come first, because has_magic reads up to the block's last four bytes.
bool is_uf2(const unsigned char* data, size_t size) { return size >= kUf2BlockBytes && has_magic(data); }

bool read_uf2(const unsigned char* data, size_t size, const char* name, const ImageLayout* layout,
              LoadedImage* image, std::string* error)
{
    *image = LoadedImage{};
    // An empty input passes this test with zero blocks and is refused further down for holding no
    // data.
    if (size % kUf2BlockBytes != 0) {
        *error = format_text("%s: %zu bytes are not whole UF2 blocks of %zu bytes", name, size, kUf2BlockBytes);
        return false;
    }
    for (size_t i = 0; i < size / kUf2BlockBytes; i++) {
        const unsigned char* block = data + i * kUf2BlockBytes;
        if (!has_magic(block)) {
            *error = format_text("%s: block %zu: not a UF2 block (its magic numbers are wrong)", name, i);
            return false;
        }
        const unsigned flags = field_at(block, 8);
        const unsigned address = field_at(block, 12);
        const unsigned payload_size = field_at(block, 16);
        // A file container block refuses the whole file, unlike a block outside main flash, which
        // is only listed in left_out and passed over.
        if (flags & kUf2FileContainer) {
            *error = format_text("%s: block %zu: a piece of a file container, not flash", name, i);
            return false;
        }
        // Checked before the size is used, so that a piece cannot claim more bytes than its block
        // holds.
        if (payload_size > kUf2MostPayload) {
            *error = format_text("%s: block %zu: a payload of %u bytes, more than the %zu a block holds", name, i,
                                 payload_size, kUf2MostPayload);
            return false;
        }
        // The sum is made in 64 bits, since 32 would wrap at the top: 0xFFFFFF00 plus 0x100 gives
        // 0x100000000.
        if (flags & kUf2NotMainFlash) {
            image->left_out.push_back(format_text("block %zu, not main flash (0x%08x-0x%08llx)", i, address,
                                                  address + static_cast<unsigned long long>(payload_size)));
            continue;
        }
        // Empty payloads are dropped because place_pieces needs at least one byte in a piece.
        // Blocks may come in any address order; i stays with the piece as its origin, so messages
        // can name the block after sorting.
        if (payload_size > 0)
            image->pieces.push_back(ImagePiece{address, block + 32, payload_size, i});
    }
    // Must come before place_pieces, which reads the first piece without checking that there is
    // one.
    if (image->pieces.empty()) {
        *error = format_text("%s: no block holds data for the main flash", name);
        return false;
    }
    size_t at = 0;
    if (!place_pieces(layout, image, &at)) {
        *error = uf2_placement_error(image, at, name, layout);
        return false;
    }
    return true;
}
