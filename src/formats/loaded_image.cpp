/*
 * Puts a reader's pieces in address order, checks how they lie, and serves the image's bytes out
 * of them without building it whole. place_pieces must succeed first: it sorts the pieces and sets
 * the address, size and fill that copy_image_bytes works from. The two small formatters make texts
 * for the readers' errors.
 */
#include "formats/loaded_image.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

bool place_pieces(const ImageLayout* layout, LoadedImage* image, size_t* at)
{
    std::vector<ImagePiece>& pieces = image->pieces;
    std::stable_sort(pieces.begin(), pieces.end(),
                     [](const ImagePiece& a, const ImagePiece& b) { return a.address < b.address; });
    const unsigned long long lowest = pieces.front().address;
    // The last address rather than the end: an end of 2^64 cannot be stored.
    unsigned long long last = lowest;
    // Where pieces overlap, the one that starts last need not end last, so the whole list is
    // searched. size - 1 relies on a piece holding at least one byte.
    for (const ImagePiece& p : pieces)
        last = std::max(last, p.address + (p.size - 1));
    image->address = lowest;
    image->size = last - lowest + 1;
    image->fill = layout->fill;
    image->fault = PlacementFault::none;
    for (size_t i = 0; i < pieces.size() && image->fault == PlacementFault::none; i++) {
        const ImagePiece& p = pieces[i];
        // The first piece gets its own address here, so its gap is 0. For later ones the neighbour
        // is enough: the loop stops at the first fault, so the pieces already passed do not
        // overlap.
        const unsigned long long end_before = i > 0 ? pieces[i - 1].address + pieces[i - 1].size : lowest;
        if (i > 0 && p.address < end_before)
            image->fault = PlacementFault::overlap;
        else if (p.address + (p.size - 1) - lowest >= layout->span_limit)
            image->fault = PlacementFault::beyond_limit;
        else if (layout->gap_limit != 0 && p.address - end_before >= layout->gap_limit)
            image->fault = PlacementFault::gap;
        *at = i;
    }
    return image->fault == PlacementFault::none;
}

void copy_image_bytes(const LoadedImage* image, unsigned long long offset, unsigned char* out, size_t n)
{
    const unsigned long long from = image->address + offset;
    const unsigned long long to = from + n;
    // The first piece that ends after from.
    auto p = std::partition_point(image->pieces.begin(), image->pieces.end(),
                                  [from](const ImagePiece& piece) { return piece.address + piece.size <= from; });
    unsigned long long at = from;
    for (; at < to && p != image->pieces.end() && p->address < to; ++p) {
        if (p->address > at) {
            std::memset(out + (at - from), image->fill, static_cast<size_t>(p->address - at));
            at = p->address;
        }
        // Nonzero only when from lies inside the first piece: from 0x108 in a piece at 0x100 skips
        // 8 bytes.
        const size_t skip = static_cast<size_t>(at - p->address);
        const size_t take = static_cast<size_t>(std::min<unsigned long long>(p->size - skip, to - at));
        std::memcpy(out + (at - from), p->bytes + skip, take);
        at += take;
    }
    // Fills what lies after the last piece copied; when the range is already complete, this sets 0
    // bytes.
    std::memset(out + (at - from), image->fill, static_cast<size_t>(to - at));
}

std::string format_text(const char* pattern, ...)
{
    char text[512];
    va_list args;
    va_start(args, pattern);
    std::vsnprintf(text, sizeof text, pattern, args);
    va_end(args);
    return text;
}

std::string range_text(unsigned long long address, unsigned long long size)
{
    return format_text("0x%08llx-0x%08llx", address, address + size - (size > 0 ? 1 : 0));
}
