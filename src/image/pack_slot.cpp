// The pack engine's slot: the image padded and sealed, the length field
// written into it first; then where the slot goes in the device, checked
// against the input's own address and against what HEX, SREC and ELF can
// address.
#include "image/pack_steps.h"

#include "crc/soft_crc32.h"
#include "formats/intel_hex.h"
#include "formats/srec.h"

namespace {

// The sealed slot in an ELF for a debugger.
SealedSlot slot_of(const Pack* pack)
{
    return SealedSlot{pack->sealed.data(), pack->sealed.size(), pack->image_size, pack->address};
}

// Writes the sealed size into the 4 bytes of the length symbol, in the
// ELF's byte order.
bool write_length_field(Pack* pack, size_t sealed_size)
{
    const std::string& symbol = *pack->options->length_symbol;
    SealedSlot slot = {nullptr, sealed_size, pack->image_size, pack->image.address};
    size_t offset = 0;
    std::string error;
    if (!find_elf_length_field(&pack->elf, symbol.c_str(), &slot, &offset, &error)) {
        PackFacts facts = facts_of_input(pack);
        facts.text = symbol;
        facts.detail = error;
        return pack_fail(pack, PackFailure::length_field_unusable, facts);
    }
    put_elf_field(pack->sealed.data() + offset, sealed_size, 4, pack->target.byte_order == 2);
    return true;
}

// A note, unless quiet, when the image to seal (the slot's first bytes) is
// itself a sealed image (at least 5 bytes whose CRC is 0): it gets a second
// trailer.
void note_already_sealed(Pack* pack)
{
    const size_t size = pack->image_size;
    if (!pack->options->quiet && size >= 5 && size <= kLargestSealed &&
        soft_crc32(pack->sealed.data(), static_cast<int>(size), 0) == 0) {
        PackNote note;
        note.kind = PackNoteKind::already_sealed;
        note.input = pack->options->input;
        pack->report->notes.push_back(note);
    }
}

// A failure of the address with the slot's bytes and where they go.
bool fail_at(Pack* pack, PackFailure failure, PackRole role, const std::string& path)
{
    PackFacts facts = facts_of_file(role, path);
    facts.size = pack->sealed.size();
    facts.address = pack->address;
    return pack_fail(pack, failure, facts);
}

}  // namespace

unsigned long long entry_of(const Pack* pack) { return pack->image.has_entry ? pack->image.entry : pack->address; }

// The bytes, fill up to pad_to less the trailer, and the CRC of all of
// them, least significant byte first. The slot is made in INPUT's own
// memory when that is the image and has room (raw input); from the image's
// pieces, in memory of exactly its size, otherwise. Only the slot is kept
// of the image.
bool seal_image(Pack* pack)
{
    const PackOptions& o = *pack->options;
    PackOption limit;
    const size_t size = pack->image_size;
    if (size > image_room(o, &limit))
        return image_too_large(pack, size);
    size_t sealed_size = static_cast<size_t>(o.pad_to ? *o.pad_to : size + 4);
    if (pack->format == ImageFormat::raw) {
        pack->sealed.swap(pack->contents);
        if (pack->sealed.capacity() < sealed_size) {
            std::vector<unsigned char> room;
            room.reserve(sealed_size);
            room.assign(pack->sealed.begin(), pack->sealed.end());
            pack->sealed.swap(room);
        }
    } else {
        pack->sealed.reserve(sealed_size);
        pack->sealed.resize(size);
        copy_image_bytes(&pack->image, 0, pack->sealed.data(), size);
    }
    pack->image.pieces.clear();
    std::vector<unsigned char>().swap(pack->image.decoded);
    if (!pack->debug_elf && !o.length_symbol) {
        pack->elf = ElfFile();
        std::vector<unsigned char>().swap(pack->contents);  // the file's bytes are not needed any more
    }
    note_already_sealed(pack);
    pack->sealed.resize(sealed_size - 4, static_cast<unsigned char>(o.fill));
    if (o.length_symbol && !write_length_field(pack, sealed_size))
        return false;
    pack->crc = soft_crc32(pack->sealed.data(), static_cast<int>(pack->sealed.size()), 0);
    for (int i = 0; i < 4; i++)
        pack->sealed.push_back(static_cast<unsigned char>(pack->crc >> (8 * i)));
    return true;
}

bool choose_address(Pack* pack)
{
    const PackOptions& o = *pack->options;
    const bool placed = pack->format != ImageFormat::raw;
    pack->address = pack->image.address;
    if (o.address) {
        if (placed && *o.address != pack->image.address && !o.relocate) {
            PackFacts facts = facts_of_input(pack);
            facts.address = *o.address;
            facts.load_address = pack->image.address;
            return pack_fail(pack, PackFailure::address_not_input_address, facts);
        }
        pack->address = *o.address;
    }
    const unsigned long long size = pack->sealed.size();
    if (size - 1 > ~0ULL - pack->address)
        return fail_at(pack, PackFailure::address_space_overflow, PackRole::output, o.output);
    if (o.hex && !intel_hex_can_hold(pack->address, size))
        return fail_at(pack, PackFailure::output_beyond_4gib, PackRole::hex, *o.hex);
    if (o.srec && !srec_can_hold(pack->address, size))
        return fail_at(pack, PackFailure::output_beyond_4gib, PackRole::srec, *o.srec);
    if (o.srec && entry_of(pack) > 0xFFFFFFFFULL) {
        PackFacts facts = facts_of_file(PackRole::srec, *o.srec);
        facts.address = entry_of(pack);
        return pack_fail(pack, PackFailure::srec_entry_beyond_4gib, facts);
    }
    if (pack->debug_elf) {
        // Laid out before any output is written, so that a refusal has its own message.
        SealedSlot slot = slot_of(pack);
        std::string error;
        if (!lay_out_elf_debug_image(&pack->elf, &slot, &pack->debug_layout, &error)) {
            PackFacts facts = facts_of_file(PackRole::elf, *o.elf);
            facts.detail = error;
            return pack_fail(pack, PackFailure::debug_elf_unusable, facts);
        }
    }
    // An ELF64 holds whatever the check of the address space let through.
    if (o.elf && !elf_can_hold(&pack->target, pack->address, size))
        return fail_at(pack, PackFailure::output_beyond_4gib, PackRole::elf, *o.elf);
    return true;
}
