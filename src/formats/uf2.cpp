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

// A block's payload, where it goes.
struct Payload {
    unsigned long long address;
    size_t block;
    const unsigned char* data;
    size_t size;
};

}  // namespace

bool is_uf2(const unsigned char* data, size_t size) { return size >= kUf2BlockBytes && has_magic(data); }

bool read_uf2(const unsigned char* data, size_t size, const char* name, const ImageLayout* layout,
              LoadedImage* image, std::string* error)
{
    *image = LoadedImage{{}, 0, false, 0, {}};
    if (size % kUf2BlockBytes != 0) {
        *error = format_text("%s: %zu bytes are not whole UF2 blocks of %zu bytes", name, size, kUf2BlockBytes);
        return false;
    }
    std::vector<Payload> payloads;
    for (size_t i = 0; i < size / kUf2BlockBytes; i++) {
        const unsigned char* block = data + i * kUf2BlockBytes;
        if (!has_magic(block)) {
            *error = format_text("%s: block %zu: not a UF2 block (its magic numbers are wrong)", name, i);
            return false;
        }
        const unsigned flags = field_at(block, 8);
        const unsigned address = field_at(block, 12);
        const unsigned payload_size = field_at(block, 16);
        if (flags & kUf2FileContainer) {
            *error = format_text("%s: block %zu: a piece of a file container, not flash", name, i);
            return false;
        }
        if (payload_size > kUf2MostPayload) {
            *error = format_text("%s: block %zu: a payload of %u bytes, more than the %zu a block holds", name, i,
                                 payload_size, kUf2MostPayload);
            return false;
        }
        if (flags & kUf2NotMainFlash) {
            image->left_out.push_back(format_text("block %zu, not main flash (0x%08x-0x%08llx)", i, address,
                                                  address + static_cast<unsigned long long>(payload_size)));
            continue;
        }
        if (payload_size > 0)
            payloads.push_back(Payload{address, i, block + 32, payload_size});
    }
    if (payloads.empty()) {
        *error = format_text("%s: no block holds data for the main flash", name);
        return false;
    }
    std::stable_sort(payloads.begin(), payloads.end(),
                     [](const Payload& a, const Payload& b) { return a.address < b.address; });
    const unsigned long long lowest = payloads.front().address;
    unsigned long long end = lowest;
    for (size_t i = 0; i < payloads.size(); i++) {
        const Payload& p = payloads[i];
        if (i > 0 && p.address < end) {
            *error = format_text("%s: block %zu: data at 0x%08llx overlaps that of block %zu", name, p.block,
                                 p.address, payloads[i - 1].block);
            return false;
        }
        end = p.address + p.size;
        if (end - lowest > layout->span_limit) {
            *error = format_text("%s: block %zu: data at 0x%08llx lies beyond the slot: the image from 0x%08llx to "
                                 "it would be %llu bytes, more than %s",
                                 name, p.block, p.address, lowest, end - lowest, layout->limit_text);
            return false;
        }
    }
    image->address = lowest;
    image->bytes.assign(static_cast<size_t>(end - lowest), layout->fill);
    for (const Payload& p : payloads)
        std::memcpy(image->bytes.data() + (p.address - lowest), p.data, p.size);
    return true;
}
