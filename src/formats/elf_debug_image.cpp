/*
 * Wraps a sealed slot in a new ELF executable that keeps the input's sections, and finds where in
 * the image a symbol's 4-byte length field lies. Both jobs start from the section table that
 * read_elf_sections fills in and turn load addresses into slot offsets. The writer splits the slot
 * into loaded sections and added filler, fixes every file offset, and only then feeds the sink
 * front to back. The two passes must agree: the zeros between parts are differences of offsets
 * computed earlier. Loaded bytes are taken from the slot, the other sections' bytes from the
 * input.
 */
#include "formats/elf_debug_image.h"

#include "formats/elf_image.h"
#include "formats/loaded_image.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

const unsigned kSectionProgbits = 1;
const unsigned kSectionStrtab = 3;
const unsigned long long kSectionWrite = 1, kSectionExecinstr = 4;
const unsigned kSegmentLoad = 1;
const unsigned kSegmentExecute = 1, kSegmentWrite = 2, kSegmentRead = 4;
// From this many sections on, the counts go to section 0 (SHN_LORESERVE).
const unsigned kFirstReservedIndex = 0xff00;

// A run of the slot's bytes, in a section of the input or of its own.
struct SlotPiece {
    unsigned section;             // index in the output's section table
    unsigned long long vaddr;     // the section's run address
    unsigned long long address;   // its load address, in the slot
    unsigned long long size;
    unsigned flags;               // of its segment
};

// A section that this writer adds: a gap, the padding or the trailer.
struct AddedSection {
    unsigned name_offset;
    unsigned long long address, size;
};

// The output's fields in the input's byte order, appended to a buffer.
struct FieldWriter {
    std::vector<unsigned char>* out;
    bool big_endian;
    bool is64;
};

// Appends at the buffer's end, so a field's place in a header follows solely from the order of the
// calls and the widths before it.
void put(const FieldWriter* w, unsigned long long value, unsigned width)
{
    size_t at = w->out->size();
    w->out->resize(at + width);
    put_elf_field(w->out->data() + at, value, width, w->big_endian);
}

void put_word(const FieldWriter* w, unsigned long long value) { put(w, value, w->is64 ? 8 : 4); }

// The file alignment of a section's bytes: its own, up to 16.
unsigned long long file_alignment(unsigned long long addralign)
{
    // An alignment of 8 stays 8, while 0, 12 and 32 all give 1, so the result can be passed to
    // round_up, which divides by it.
    return addralign > 1 && addralign <= 16 && (addralign & (addralign - 1)) == 0 ? addralign : 1;
}

unsigned long long round_up(unsigned long long value, unsigned long long alignment)
{
    // For example 148 rounded to 16 is 163 / 16 * 16 = 160; a value already aligned stays as it
    // is.
    return (value + alignment - 1) / alignment * alignment;
}

// Sends 150 zeros as pieces of 64, 64 and 22, and nothing for 0. The count is unsigned, so a
// caller that subtracts offsets must have them in ascending order.
bool sink_zeros(const ByteSink* sink, unsigned long long count)
{
    static const unsigned char zeros[64] = {};
    while (count > 0) {
        size_t piece = static_cast<size_t>(std::min<unsigned long long>(count, sizeof zeros));
        if (!sink_put(sink, zeros, piece))
            return false;
        count -= piece;
    }
    return true;
}

bool slot_is_usable(const SealedSlot* slot, const char* name, std::string* error)
{
    // The size is compared with 4 first, so that size - 4 cannot wrap. The last test keeps the
    // address of the slot's last byte within 64 bits, which later sums rely on.
    if (slot->size < 4 || slot->image_size > slot->size - 4 || slot->size - 1 > ~0ULL - slot->address) {
        *error = format_text("%s: a slot of %zu bytes at 0x%08llx cannot hold an image of %zu bytes and its trailer",
                             name, slot->size, slot->address, slot->image_size);
        return false;
    }
    return true;
}

// The loaded sections' indices, by load address, each checked to lie in
// the slot's image and none overlapping another.
bool loaded_sections_in_slot(const std::vector<ElfSection>& sections, const char* name, const SealedSlot* slot,
                             std::vector<unsigned>* loaded, std::string* error)
{
    for (unsigned i = 0; i < sections.size(); i++)
        if (sections[i].loaded)
            loaded->push_back(i);
    // The overlap check below compares each section with the one before it only, so it needs this
    // order.
    std::stable_sort(loaded->begin(), loaded->end(), [&](unsigned a, unsigned b) {
        return sections[a].load_address < sections[b].load_address;
    });
    unsigned long long end = slot->address;
    for (unsigned i : *loaded) {
        const ElfSection& s = sections[i];
        // end starts at the slot's address and never falls, so once the first test passes the
        // subtractions cannot wrap. Sizes are held against the room left, not added up: in an
        // image of 0x100 bytes, a section at offset 0xf0 may have 0x10 bytes but not 0x11.
        if (s.load_address < end || s.load_address - slot->address > slot->image_size ||
            s.size > slot->image_size - (s.load_address - slot->address)) {
            *error = format_text("%s: section %s (0x%08llx, %llu bytes) does not lie in the image of %zu bytes at "
                                 "0x%08llx by itself",
                                 name, s.name.c_str(), s.load_address, s.size, slot->image_size, slot->address);
            return false;
        }
        end = s.load_address + s.size;
    }
    return true;
}

}  // namespace

// Every check of the input and the layout comes before the first byte goes to sink, so a false
// with *error set means nothing was written. When the sink refuses a piece the result is false
// too, but *error is left alone.
bool write_elf_debug_image(const unsigned char* data, size_t size, const char* name, const char* const* chosen,
                           size_t count, const SealedSlot* slot, const ByteSink* sink, std::string* error)
{
    std::vector<ElfSection> sections;
    unsigned shstrndx = 0;
    if (!read_elf_sections(data, size, name, chosen, count, &sections, &shstrndx, error))
        return false;
    if (!slot_is_usable(slot, name, error))
        return false;
    const bool big_endian = data[5] == 2, is64 = data[4] == 2;
    const unsigned word = is64 ? 8 : 4;
    const unsigned ehsize = is64 ? 64 : 52, phentsize = is64 ? 56 : 32, shentsize = is64 ? 64 : 40;
    if (sections.empty())
        sections.resize(1, ElfSection());  // section 0, so that the added ones start at 1

    // The section name table: the input's, if it has a usable one, with the
    // added names after it; otherwise one of its own.
    std::vector<unsigned char> names;
    // The index tests come first because the others use it to reach into sections. An allocated
    // table is not reused: names are appended to it, and its bytes may belong to the slot, which
    // must not change.
    const bool own_names = shstrndx == 0 || shstrndx >= sections.size() ||
                           sections[shstrndx].type != kSectionStrtab || (sections[shstrndx].flags & kElfSectionAlloc) != 0 ||
                           sections[shstrndx].offset > size || sections[shstrndx].size > size - sections[shstrndx].offset;
    if (!own_names) {
        const ElfSection& s = sections[shstrndx];
        names.assign(data + s.offset, data + s.offset + s.size);
    }
    // An unterminated table would run its last name into the first added one. In an empty table
    // this zero is the empty name at offset 0, which section 0 uses.
    if (names.empty() || names.back() != 0)
        names.push_back(0);
    auto add_name = [&](const char* text) {
        // The offset returned is what a section header stores. In a table of its own, .fill lands
        // at 1, .padding at 7 and .trailer at 16.
        unsigned at = static_cast<unsigned>(names.size());
        names.insert(names.end(), text, text + std::strlen(text) + 1);
        return at;
    };
    const unsigned fill_name = add_name(".fill"), padding_name = add_name(".padding"),
                   trailer_name = add_name(".trailer");

    // The slot, piece by piece: the input's loaded sections and what lies
    // between and after them.
    std::vector<unsigned> loaded;
    if (!loaded_sections_in_slot(sections, name, slot, &loaded, error))
        return false;
    std::vector<AddedSection> added;
    std::vector<SlotPiece> pieces;
    const unsigned first_added = static_cast<unsigned>(sections.size());
    // Takes a range of slot offsets, the end excluded, and adds nothing for an empty one. The
    // index is taken before the push and counts on the added headers being written in this same
    // order after the input's.
    auto add_section = [&](unsigned name_offset, unsigned long long from, unsigned long long to) {
        if (to > from) {
            unsigned index = first_added + static_cast<unsigned>(added.size());
            added.push_back(AddedSection{name_offset, slot->address + from, to - from});
            pieces.push_back(SlotPiece{index, slot->address + from, slot->address + from, to - from, kSegmentRead});
        }
    };
    // With a slot of 0x200 bytes, an image of 0x100 and sections at offsets 0x00 (0x40 bytes) and
    // 0x50 (0x20 bytes), this gives .fill at 0x40-0x50 and 0x70-0x100, .padding at 0x100-0x1fc and
    // .trailer at 0x1fc-0x200.
    unsigned long long at = 0;  // slot offset reached
    for (unsigned i : loaded) {
        const ElfSection& s = sections[i];
        add_section(fill_name, at, s.load_address - slot->address);
        // The two sets of flags number their bits differently: a code section's 6 (allocated 2,
        // executable 4) becomes segment flags 5 (read 4, execute 1).
        unsigned flags = kSegmentRead | ((s.flags & kSectionWrite) ? kSegmentWrite : 0) |
                         ((s.flags & kSectionExecinstr) ? kSegmentExecute : 0);
        // The run address and the load address may differ, as for initialised data that start-up
        // code copies to RAM; the segment keeps both.
        pieces.push_back(SlotPiece{i, s.addr, s.load_address, s.size, flags});
        at = s.load_address - slot->address + s.size;
    }
    add_section(fill_name, at, slot->image_size);
    add_section(padding_name, slot->image_size, slot->size - 4);
    add_section(trailer_name, slot->size - 4, slot->size);
    unsigned names_index = shstrndx;
    if (own_names) {
        // Its header comes last, so the index is known only once all the other sections are added.
        // Its name must also stay the last one in the table, since its offset is later counted
        // back from the end.
        names_index = first_added + static_cast<unsigned>(added.size());
        add_name(".shstrtab");
    }
    const unsigned section_count = first_added + static_cast<unsigned>(added.size()) + (own_names ? 1 : 0);
    // The header counts segments in two bytes, and ELF reserves 0xffff there as an escape value,
    // so 0xfffe is the most that fits.
    if (pieces.size() >= 0xffff) {
        *error = format_text("%s: the slot would need %zu segments, more than an ELF file holds", name, pieces.size());
        return false;
    }
    // Program headers in ascending order of their virtual addresses.
    std::stable_sort(pieces.begin(), pieces.end(),
                     [](const SlotPiece& a, const SlotPiece& b) { return a.vaddr < b.vaddr; });

    // The file: header, program headers, the slot, the input's other
    // section bytes, the name table, the section headers.
    const unsigned long long phoff = ehsize;
    // Makes file offsets in the slot agree with load addresses modulo 16. In ELF32 with 3 pieces
    // the headers end at 52 + 96 = 148, which rounds to 160; a slot at 0x8004 then starts at 164.
    const unsigned long long slot_offset =
        round_up(phoff + static_cast<unsigned long long>(pieces.size()) * phentsize, 16) + slot->address % 16;
    // A section that gets no place below, such as an empty one, keeps the slot's start as its
    // offset.
    std::vector<unsigned long long> offsets(sections.size(), slot_offset);
    std::vector<bool> copied(sections.size(), false);
    unsigned long long end = slot_offset + slot->size;
    for (unsigned i = 1; i < sections.size(); i++) {
        const ElfSection& s = sections[i];
        if (s.loaded) {
            // Points into the slot rather than at a second copy of the input's bytes, so a reader
            // sees the section as it was sealed.
            offsets[i] = slot_offset + (s.load_address - slot->address);
        } else if ((s.flags & kElfSectionAlloc) != 0) {
            // Left out, or without bytes: at its run address where that is
            // in the slot, so that its segment, if any, is found.
            if (s.addr >= slot->address && s.addr - slot->address <= slot->size)
                offsets[i] = slot_offset + (s.addr - slot->address);
        } else if (s.type != kElfSectionNobits && s.size > 0 && !(i == shstrndx && !own_names)) {
            if (s.offset > size || s.size > size - s.offset) {
                *error = format_text("%s: section %s (file bytes 0x%llx-0x%llx) lies beyond the end of the file (%zu "
                                     "bytes): the file is truncated or malformed; link it again",
                                     name, s.name.c_str(), s.offset, s.offset + s.size - 1, size);
                return false;
            }
            // The gap this leaves is filled with zeros when the sections are written: an end of
            // 0x2a5 aligned to 4 gives 0x2a8 and three zeros.
            end = round_up(end, file_alignment(s.addralign));
            offsets[i] = end;
            copied[i] = true;
            end += s.size;
        }
    }
    // The input's name table was passed over in the loop, since it has grown; its longer
    // replacement goes here.
    const unsigned long long names_offset = end;
    if (!own_names)
        offsets[shstrndx] = names_offset;
    const unsigned long long shoff = round_up(names_offset + names.size(), 8);
    const unsigned long long file_end = shoff + static_cast<unsigned long long>(section_count) * shentsize;
    // The sum cannot wrap, as slot_is_usable has checked. Without this test put_word would have
    // only four bytes for a larger offset or address.
    if (!is64 && (file_end > 0xFFFFFFFFULL || slot->address + (slot->size - 1) > 0xFFFFFFFFULL)) {
        *error = format_text("%s: the ELF file for the slot would reach past 4 GiB, which an ELF32 file cannot address",
                             name);
        return false;
    }

    std::vector<unsigned char> header;
    // w keeps pointing at this vector, which holds the file header and program headers first and,
    // once cleared, the section headers.
    FieldWriter w = {&header, big_endian, is64};
    header.assign(data, data + 16);  // magic, class, byte order, version, OS ABI and its version
    header[6] = 1;                   // EV_CURRENT
    std::fill(header.begin() + 9, header.end(), 0);
    // The type is executable even for a relocatable input, because the output has its own load
    // segments.
    put(&w, 2, 2);  // ET_EXEC
    put(&w, elf_field(data + 18, 2, big_endian), 2);  // e_machine
    put(&w, 1, 4);
    put_word(&w, elf_field(data + 24, word, big_endian));  // e_entry
    put_word(&w, phoff);
    put_word(&w, shoff);
    // The flags follow three word-sized fields, so they lie at 24 + 3 * 4 = 36 in ELF32 and 24 + 3
    // * 8 = 48 in ELF64.
    put(&w, elf_field(data + (is64 ? 48 : 36), 4, big_endian), 4);  // e_flags
    put(&w, ehsize, 2);
    put(&w, phentsize, 2);
    put(&w, pieces.size(), 2);
    put(&w, shentsize, 2);
    // From 0xff00 on, the real count goes into section 0's size and the real name table index into
    // its link; 0 and 0xffff here send a reader there.
    put(&w, section_count >= kFirstReservedIndex ? 0 : section_count, 2);
    put(&w, names_index >= kFirstReservedIndex ? 0xffff : names_index, 2);
    for (const SlotPiece& p : pieces) {
        // Worked out from the load address, because the pieces are now sorted by run address and
        // no longer follow the slot's order.
        unsigned long long offset = slot_offset + (p.address - slot->address);
        put(&w, kSegmentLoad, 4);
        // ELF64 has the flags second, ELF32 next to last, hence the two places that write them.
        if (is64)
            put(&w, p.flags, 4);
        put_word(&w, offset);
        put_word(&w, p.vaddr);
        put_word(&w, p.address);  // p_paddr
        put_word(&w, p.size);     // p_filesz
        // The same as the file size: a piece consists of slot bytes alone, so no segment has a
        // zero-filled tail.
        put_word(&w, p.size);     // p_memsz
        if (!is64)
            put(&w, p.flags, 4);
        // An alignment of 1 demands no relation between file offset and virtual address, so the
        // slot needs no page-aligned place.
        put_word(&w, 1);  // p_align
    }
    if (!sink_put(sink, header.data(), header.size()) || !sink_zeros(sink, slot_offset - header.size()) ||
        !sink_put(sink, slot->bytes, slot->size))
        return false;
    // Tracks the file offset reached. The loop below must visit sections in the order in which
    // their offsets were given out, or the unsigned difference would wrap into a huge run of
    // zeros.
    unsigned long long written = slot_offset + slot->size;
    for (unsigned i = 1; i < sections.size(); i++) {
        if (!copied[i])
            continue;
        if (!sink_zeros(sink, offsets[i] - written) || !sink_put(sink, data + sections[i].offset, sections[i].size))
            return false;
        written = offsets[i] + sections[i].size;
    }
    // The names start right where the last copied bytes end, so the first run of zeros is empty;
    // the second, of at most 7, brings the section headers to a multiple of 8.
    if (!sink_zeros(sink, names_offset - written) || !sink_put(sink, names.data(), names.size()) ||
        !sink_zeros(sink, shoff - (names_offset + names.size())))
        return false;

    header.clear();
    // Ten fields in the order both classes share: four of 4 bytes and six words, 40 bytes in ELF32
    // and 64 in ELF64, as shentsize in the file header says.
    auto section_header = [&](unsigned name_offset, unsigned type, unsigned long long flags, unsigned long long addr,
                              unsigned long long offset, unsigned long long bytes, unsigned link, unsigned info,
                              unsigned long long addralign, unsigned long long entsize) {
        put(&w, name_offset, 4);
        put(&w, type, 4);
        put_word(&w, flags);
        put_word(&w, addr);
        put_word(&w, offset);
        put_word(&w, bytes);
        put(&w, link, 4);
        put(&w, info, 4);
        put_word(&w, addralign);
        put_word(&w, entsize);
    };
    // Section 0 holds the counts that do not fit the header.
    section_header(0, 0, 0, 0, 0, section_count >= kFirstReservedIndex ? section_count : 0,
                   names_index >= kFirstReservedIndex ? names_index : 0, 0, 0, 0);
    // The input's sections keep their indices, so their link and info fields, and the section
    // numbers inside a copied symbol table, still hold.
    for (unsigned i = 1; i < sections.size(); i++) {
        const ElfSection& s = sections[i];
        // An allocated section whose bytes the image leaves out has none here.
        bool left_out = !s.loaded && (s.flags & kElfSectionAlloc) != 0 && s.type != kElfSectionNobits && s.size > 0;
        unsigned long long length = i == shstrndx && !own_names ? names.size() : s.size;
        // A left-out section marked as having no bytes keeps its address and size, and a reader
        // does not take whatever lies at its offset for its contents.
        section_header(s.name_offset, left_out ? kElfSectionNobits : s.type, s.flags, s.addr, offsets[i], length,
                       s.link, s.info, s.addralign, s.entsize);
    }
    for (const AddedSection& a : added)
        section_header(a.name_offset, kSectionProgbits, kElfSectionAlloc, a.address,
                       slot_offset + (a.address - slot->address), a.size, 0, 0, 1, 0);
    // sizeof counts the terminating zero, so this steps back over the whole last name: a table of
    // its own has 35 bytes, and 35 - 10 = 25 is where .shstrtab starts.
    if (own_names)
        section_header(static_cast<unsigned>(names.size() - sizeof ".shstrtab"), kSectionStrtab, 0, 0, names_offset,
                       names.size(), 0, 0, 1, 0);
    return sink_put(sink, header.data(), header.size());
}

// The first defined symbol of that name decides: it either gives *offset, counted from the slot's
// start, or ends the search with an error. *offset is set only on success.
bool find_elf_length_field(const unsigned char* data, size_t size, const char* name, const char* const* chosen,
                           size_t count, const char* symbol, const SealedSlot* slot, size_t* offset,
                           std::string* error)
{
    std::vector<ElfSection> sections;
    unsigned shstrndx = 0;
    if (!read_elf_sections(data, size, name, chosen, count, &sections, &shstrndx, error))
        return false;
    const bool big_endian = data[5] == 2, is64 = data[4] == 2;
    const bool relocatable = elf_field(data + 16, 2, big_endian) == 1;  // ET_REL: values are section offsets
    const unsigned long long entry_size = is64 ? 24 : 16;
    bool has_table = false, undefined = false;
    for (const ElfSection& table : sections) {
        if (table.type != kElfSectionSymtab || table.link >= sections.size())
            continue;
        const ElfSection& strings = sections[table.link];
        // A table that states an entry size of 0 or one too small is read with the standard size,
        // which avoids a division by zero and keeps each entry read inside the table.
        unsigned long long step = std::max(table.entsize, entry_size);
        if (table.offset > size || table.size > size - table.offset || strings.offset > size ||
            strings.size > size - strings.offset)
            continue;
        // Set only for a table whose entries and strings both lie in the file, so the closing
        // message can tell a missing table from a missing symbol.
        has_table = true;
        const size_t wanted = std::strlen(symbol);
        for (unsigned long long k = 0; k < table.size / step; k++) {
            const unsigned char* e = data + table.offset + k * step;
            unsigned long long name_at = elf_field(e, 4, big_endian);
            // Needs room for the name and its terminating zero, and compares both, so that looking
            // for "len" does not match "length".
            if (name_at >= strings.size || strings.size - name_at <= wanted ||
                std::memcmp(data + strings.offset + name_at, symbol, wanted + 1) != 0)
                continue;
            unsigned long long value = elf_field(e + (is64 ? 8 : 4), is64 ? 8 : 4, big_endian);
            unsigned long long bytes = elf_field(e + (is64 ? 16 : 8), is64 ? 8 : 4, big_endian);
            unsigned index = static_cast<unsigned>(elf_field(e + (is64 ? 6 : 14), 2, big_endian));
            // Index 0 marks a mere reference; another entry may still define the symbol, so the
            // search goes on.
            if (index == 0) {
                undefined = true;
                continue;
            }
            // A symbol without a stated size, as a plain assembler label often is, has 0 bytes and
            // is refused here too.
            if (bytes != 4) {
                *error = format_text("%s: symbol %s is %llu bytes, not the 4 of a length field (--length-symbol)",
                                     name, symbol, bytes);
                return false;
            }
            // Reserved indices, such as those of absolute and common symbols, name no section and
            // so give no load address.
            if (index >= kFirstReservedIndex || index >= sections.size()) {
                *error = format_text("%s: symbol %s is not in a section of the image (--length-symbol)", name,
                                     symbol);
                return false;
            }
            const ElfSection& s = sections[index];
            if (!s.loaded) {
                *error = format_text("%s: symbol %s is in section %s, %s (--length-symbol)", name, symbol,
                                     s.name.c_str(),
                                     s.type == kElfSectionNobits ? "which has no bytes in the image (as .bss)"
                                                                 : "which is not part of the image");
                return false;
            }
            // This may wrap when the value is below the section's address, but the first test that
            // follows refuses that case before the result is used.
            unsigned long long within = relocatable ? value : value - s.addr;
            if (value < (relocatable ? 0 : s.addr) || within > s.size || s.size - within < 4) {
                *error = format_text("%s: symbol %s (0x%08llx) lies outside its section %s (--length-symbol)", name,
                                     symbol, value, s.name.c_str());
                return false;
            }
            // Carries the symbol from its run address to its load address: at 0x20000010 in a
            // section run at 0x20000000 and loaded at 0x8050 it is at 0x8060, offset 0x60 in a
            // slot at 0x8000.
            unsigned long long address = s.load_address + within;
            // Measured against the image, not the slot, so a field in the padding or the trailer
            // is refused, as is one with fewer than 4 bytes left.
            if (address < slot->address || address - slot->address > slot->image_size ||
                slot->image_size - (address - slot->address) < 4) {
                *error = format_text("%s: symbol %s (load address 0x%08llx) lies outside the image at 0x%08llx "
                                     "(--length-symbol)",
                                     name, symbol, address, slot->address);
                return false;
            }
            *offset = static_cast<size_t>(address - slot->address);
            return true;
        }
    }
    // Reached only when no table defined the symbol.
    if (!has_table)
        *error = format_text("%s: has no symbol table to find %s in (--length-symbol); was it stripped?", name, symbol);
    else
        *error = format_text("%s: %s symbol %s (--length-symbol)", name, undefined ? "has only an undefined" : "has no",
                             symbol);
    return false;
}
