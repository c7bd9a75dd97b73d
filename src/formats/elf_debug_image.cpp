#include "formats/elf_debug_image.h"

#include "formats/loaded_image.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

const unsigned kSectionProgbits = 1;
const unsigned long long kSectionWrite = 1, kSectionExecinstr = 4;
const unsigned kSegmentLoad = 1, kSegmentTls = 7;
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

// The PT_TLS of the thread-local sections: their run addresses, and the
// load addresses and file bytes of those in the image.
struct TlsSegment {
    bool present;  // some thread-local section is in the image
    unsigned long long vaddr, memsz, address, filesz, align;
};

// The output's fields in the input's byte order, appended to a buffer.
struct FieldWriter {
    std::vector<unsigned char>* out;
    bool big_endian;
    bool is64;
};

void put_field(const FieldWriter* w, unsigned long long value, unsigned width)
{
    size_t at = w->out->size();
    w->out->resize(at + width);
    put_elf_field(w->out->data() + at, value, width, w->big_endian);
}

void put_word_field(const FieldWriter* w, unsigned long long value) { put_field(w, value, w->is64 ? 8 : 4); }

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

// The end of size bytes from start, or 2^64 - 1 where that is past it.
unsigned long long end_of(unsigned long long start, unsigned long long size)
{
    return size > ~0ULL - start ? ~0ULL : start + size;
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

// The section name table of the output and where each input section's
// name lies in it: the input's table, if it has a usable one that is not
// loaded, with the names it lacks after it; otherwise one of its own.
bool keeps_input_names(const ElfFile* elf)
{
    return elf->names_index != 0 && (elf->sections[elf->names_index].flags & kElfSectionAlloc) == 0;
}

unsigned add_name(std::vector<unsigned char>* names, const std::string& text)
{
    unsigned at = static_cast<unsigned>(names->size());
    names->insert(names->end(), text.begin(), text.end());
    names->push_back(0);
    return at;
}

std::vector<unsigned> name_the_sections(const ElfFile* elf, std::vector<unsigned char>* names)
{
    const bool keep = keeps_input_names(elf);
    names->clear();
    if (keep) {
        const ElfSection& table = elf->sections[elf->names_index];
        names->assign(elf->data + table.offset, elf->data + table.offset + table.size);
    }
    if (names->empty() || names->back() != 0)
        names->push_back(0);
    std::vector<unsigned> name_at(elf->sections.size(), 0);
    for (unsigned i = 1; i < elf->sections.size(); i++) {
        const ElfSection& s = elf->sections[i];
        name_at[i] = keep && s.named ? s.name_offset : add_name(names, s.name);
    }
    return name_at;
}

TlsSegment tls_segment(const std::vector<ElfSection>& sections)
{
    TlsSegment t = {false, ~0ULL, 0, ~0ULL, 0, 1};
    unsigned long long run_end = 0, load_end = 0;
    for (const ElfSection& s : sections) {
        if ((s.flags & kElfSectionTls) == 0 || (s.flags & kElfSectionAlloc) == 0)
            continue;
        t.vaddr = std::min(t.vaddr, s.addr);
        run_end = std::max(run_end, end_of(s.addr, s.size));
        t.align = std::max(t.align, s.addralign);
        if (s.loaded) {
            t.present = true;
            t.address = std::min(t.address, s.load_address);
            load_end = std::max(load_end, s.load_address + s.size);
        }
    }
    if (t.present) {
        t.filesz = load_end - t.address;
        t.memsz = std::max(run_end - t.vaddr, t.filesz);
    }
    return t;
}

// The plan of the output, step by step: its sections and segments, then
// where each section's bytes lie in the file.
struct DebugPlan {
    const char* name;                 // the input's, for messages
    bool is64;
    unsigned ehsize, phentsize, shentsize;
    unsigned first_added;             // the index of the first section this writer adds
    std::vector<unsigned> name_at;    // where each input section's name lies in the name table
    bool own_names;                   // the name table is the writer's own, its last section
    unsigned names_index;             // the name table's section
    std::vector<AddedSection> added;
    std::vector<SlotPiece> pieces;    // one PT_LOAD each, by virtual address
    TlsSegment tls;
    unsigned section_count;
    size_t segment_count;
    unsigned long long slot_offset;   // where the slot lies in the file
    std::vector<unsigned long long> offsets;  // of each input section's bytes
    unsigned long long names_offset;
    unsigned long long shoff;         // of the section headers
};

// The sections and segments: the input's sections named in the name table,
// and the slot piece by piece, the input's loaded sections and the sections
// added for what lies between and after them (fill, padding, trailer).
bool plan_sections(const ElfFile* elf, const SealedSlot* slot, ElfDebugLayout* layout, DebugPlan* plan,
                   std::string* error)
{
    const std::vector<ElfSection>& sections = elf->sections;
    plan->is64 = elf->target.elf_class == 2;
    plan->ehsize = plan->is64 ? 64 : 52;
    plan->phentsize = plan->is64 ? 56 : 32;
    plan->shentsize = plan->is64 ? 64 : 40;
    // Section 0 even without section headers, so that the added ones start at 1.
    plan->first_added = std::max(static_cast<unsigned>(sections.size()), 1u);
    std::vector<unsigned char>& names = layout->names;
    plan->name_at = name_the_sections(elf, &names);
    plan->own_names = !keeps_input_names(elf);
    const unsigned fill_name = add_name(&names, ".fill"), padding_name = add_name(&names, ".padding"),
                   trailer_name = add_name(&names, ".trailer");
    std::vector<unsigned> loaded;
    if (!loaded_sections_in_slot(sections, plan->name, slot, &loaded, error))
        return false;
    auto add_section = [&](unsigned name_offset, unsigned long long from, unsigned long long to) {
        if (to > from) {
            unsigned index = plan->first_added + static_cast<unsigned>(plan->added.size());
            plan->added.push_back(AddedSection{name_offset, slot->address + from, to - from});
            plan->pieces.push_back(
                SlotPiece{index, slot->address + from, slot->address + from, to - from, kSegmentRead});
        }
    };
    unsigned long long at = 0;  // slot offset reached
    for (unsigned i : loaded) {
        const ElfSection& s = sections[i];
        add_section(fill_name, at, s.load_address - slot->address);
        unsigned flags = kSegmentRead | ((s.flags & kSectionWrite) ? kSegmentWrite : 0) |
                         ((s.flags & kSectionExecinstr) ? kSegmentExecute : 0);
        plan->pieces.push_back(SlotPiece{i, s.addr, s.load_address, s.size, flags});
        at = s.load_address - slot->address + s.size;
    }
    add_section(fill_name, at, slot->image_size);
    add_section(padding_name, slot->image_size, slot->size - 4);
    add_section(trailer_name, slot->size - 4, slot->size);
    const unsigned after_added = plan->first_added + static_cast<unsigned>(plan->added.size());
    plan->names_index = elf->names_index;
    if (plan->own_names) {
        plan->names_index = after_added;
        add_name(&names, ".shstrtab");
    }
    plan->section_count = after_added + (plan->own_names ? 1 : 0);
    plan->tls = tls_segment(sections);
    plan->segment_count = plan->pieces.size() + (plan->tls.present ? 1 : 0);
    if (plan->segment_count >= 0xffff) {
        *error = format_text("%s: the slot would need %zu segments, more than an ELF file holds", plan->name,
                             plan->segment_count);
        return false;
    }
    // Program headers in ascending order of their virtual addresses.
    std::stable_sort(plan->pieces.begin(), plan->pieces.end(),
                     [](const SlotPiece& a, const SlotPiece& b) { return a.vaddr < b.vaddr; });
    return true;
}

// Where the bytes lie in the file: header, program headers, the slot, the
// input's other section bytes, the name table, the section headers.
bool plan_file(const ElfFile* elf, const SealedSlot* slot, ElfDebugLayout* layout, DebugPlan* plan,
               std::string* error)
{
    const std::vector<ElfSection>& sections = elf->sections;
    const unsigned long long phoff = plan->ehsize;
    plan->slot_offset =
        round_up(phoff + static_cast<unsigned long long>(plan->segment_count) * plan->phentsize, 16) +
        slot->address % 16;
    plan->offsets.assign(plan->first_added, plan->slot_offset);
    layout->copies.clear();
    unsigned long long end = plan->slot_offset + slot->size;
    for (unsigned i = 1; i < sections.size(); i++) {
        const ElfSection& s = sections[i];
        if (s.loaded) {
            plan->offsets[i] = plan->slot_offset + (s.load_address - slot->address);
        } else if ((s.flags & kElfSectionAlloc) != 0) {
            // Left out, or without bytes: at its run address where that is
            // in the slot, so that its segment, if any, is found.
            if (s.addr >= slot->address && s.addr - slot->address <= slot->size)
                plan->offsets[i] = plan->slot_offset + (s.addr - slot->address);
        } else if (s.type != kElfSectionNobits && s.size > 0 && !(i == plan->names_index && !plan->own_names)) {
            if (s.offset > elf->size || s.size > elf->size - s.offset) {
                *error = format_text("%s: section %s (file bytes 0x%llx-0x%llx) lies beyond the end of the file (%zu "
                                     "bytes): the file is truncated or malformed; link it again",
                                     plan->name, s.name.c_str(), s.offset, s.offset + s.size - 1, elf->size);
                return false;
            }
            end = round_up(end, file_alignment(s.addralign));
            plan->offsets[i] = end;
            layout->copies.push_back(ElfDebugCopy{end, elf->data + s.offset, s.size});
            end += s.size;
        }
    }
    plan->names_offset = end;
    if (!plan->own_names)
        plan->offsets[plan->names_index] = plan->names_offset;
    plan->shoff = round_up(plan->names_offset + layout->names.size(), 8);
    const unsigned long long file_end =
        plan->shoff + static_cast<unsigned long long>(plan->section_count) * plan->shentsize;
    if (!plan->is64 && (file_end > 0xFFFFFFFFULL || slot->address + (slot->size - 1) > 0xFFFFFFFFULL)) {
        *error = format_text("%s: the ELF file for the slot would reach past 4 GiB, which an ELF32 file cannot address",
                             plan->name);
        return false;
    }
    return true;
}

// The ELF header and the program headers: a PT_LOAD for each piece of the
// slot, and the PT_TLS.
void write_file_header(const ElfFile* elf, const SealedSlot* slot, const DebugPlan& plan, ElfDebugLayout* layout)
{
    std::vector<unsigned char>& header = layout->head;
    const FieldWriter w = {&header, elf->target.byte_order == 2, plan.is64};
    header.assign(elf->data, elf->data + 16);  // magic, class, byte order, version, OS ABI and its version
    header[6] = 1;                             // EV_CURRENT
    std::fill(header.begin() + 9, header.end(), 0);
    put_field(&w, 2, 2);  // ET_EXEC
    put_field(&w, elf->target.machine, 2);
    put_field(&w, 1, 4);
    put_word_field(&w, elf->entry);
    put_word_field(&w, plan.ehsize);  // e_phoff
    put_word_field(&w, plan.shoff);
    put_field(&w, elf->target.flags, 4);
    put_field(&w, plan.ehsize, 2);
    put_field(&w, plan.phentsize, 2);
    put_field(&w, plan.segment_count, 2);
    put_field(&w, plan.shentsize, 2);
    put_field(&w, plan.section_count >= kFirstReservedIndex ? 0 : plan.section_count, 2);
    put_field(&w, plan.names_index >= kFirstReservedIndex ? 0xffff : plan.names_index, 2);
    auto program_header = [&](unsigned type, unsigned flags, unsigned long long vaddr, unsigned long long address,
                              unsigned long long filesz, unsigned long long memsz, unsigned long long align) {
        put_field(&w, type, 4);
        if (plan.is64)
            put_field(&w, flags, 4);
        put_word_field(&w, plan.slot_offset + (address - slot->address));  // p_offset
        put_word_field(&w, vaddr);
        put_word_field(&w, address);  // p_paddr
        put_word_field(&w, filesz);
        put_word_field(&w, memsz);
        if (!plan.is64)
            put_field(&w, flags, 4);
        put_word_field(&w, align);
    };
    for (const SlotPiece& p : plan.pieces)
        program_header(kSegmentLoad, p.flags, p.vaddr, p.address, p.size, p.size, 1);
    const TlsSegment& tls = plan.tls;
    if (tls.present)
        program_header(kSegmentTls, kSegmentRead, tls.vaddr, tls.address, tls.filesz, tls.memsz, tls.align);
}

// The section headers: section 0 with the counts that do not fit the
// header, the input's sections, the added ones, and the writer's own name
// table.
void write_section_headers(const ElfFile* elf, const SealedSlot* slot, const DebugPlan& plan,
                           ElfDebugLayout* layout)
{
    const std::vector<ElfSection>& sections = elf->sections;
    const std::vector<unsigned char>& names = layout->names;
    std::vector<unsigned char>& headers = layout->section_headers;
    headers.clear();
    const FieldWriter w = {&headers, elf->target.byte_order == 2, plan.is64};
    auto section_header = [&](unsigned name_offset, unsigned type, unsigned long long flags, unsigned long long addr,
                              unsigned long long offset, unsigned long long bytes, unsigned link, unsigned info,
                              unsigned long long addralign, unsigned long long entsize) {
        put_field(&w, name_offset, 4);
        put_field(&w, type, 4);
        put_word_field(&w, flags);
        put_word_field(&w, addr);
        put_word_field(&w, offset);
        put_word_field(&w, bytes);
        put_field(&w, link, 4);
        put_field(&w, info, 4);
        put_word_field(&w, addralign);
        put_word_field(&w, entsize);
    };
    section_header(0, 0, 0, 0, 0, plan.section_count >= kFirstReservedIndex ? plan.section_count : 0,
                   plan.names_index >= kFirstReservedIndex ? plan.names_index : 0, 0, 0, 0);
    for (unsigned i = 1; i < sections.size(); i++) {
        const ElfSection& s = sections[i];
        // An allocated section whose bytes the image leaves out has none here.
        bool left_out = !s.loaded && (s.flags & kElfSectionAlloc) != 0 && s.type != kElfSectionNobits &&
                        s.type != kElfSectionNull && s.size > 0;
        unsigned long long length = i == plan.names_index && !plan.own_names ? names.size() : s.size;
        section_header(plan.name_at[i], left_out ? kElfSectionNobits : s.type, s.flags, s.addr, plan.offsets[i],
                       length, s.link, s.info, s.addralign, s.entsize);
    }
    for (const AddedSection& a : plan.added)
        section_header(a.name_offset, kSectionProgbits, kElfSectionAlloc, a.address,
                       plan.slot_offset + (a.address - slot->address), a.size, 0, 0, 1, 0);
    if (plan.own_names)
        section_header(static_cast<unsigned>(names.size() - sizeof ".shstrtab"), kElfSectionStrtab, 0, 0,
                       plan.names_offset, names.size(), 0, 0, 1, 0);
}

}  // namespace

bool lay_out_elf_debug_image(const ElfFile* elf, const SealedSlot* slot, ElfDebugLayout* layout,
                             std::string* error)
{
    DebugPlan plan = {};
    plan.name = elf->name.c_str();
    if (!slot_is_usable(slot, plan.name, error) || !plan_sections(elf, slot, layout, &plan, error) ||
        !plan_file(elf, slot, layout, &plan, error))
        return false;
    write_file_header(elf, slot, plan, layout);
    write_section_headers(elf, slot, plan, layout);
    layout->slot_offset = plan.slot_offset;
    layout->slot = *slot;
    layout->names_offset = plan.names_offset;
    layout->section_headers_offset = plan.shoff;
    return true;
}

bool write_elf_debug_image(const ElfDebugLayout* layout, const ByteSink* sink)
{
    if (!sink_put(sink, layout->head.data(), layout->head.size()) ||
        !sink_zeros(sink, layout->slot_offset - layout->head.size()) ||
        !sink_put(sink, layout->slot.bytes, layout->slot.size))
        return false;
    unsigned long long written = layout->slot_offset + layout->slot.size;
    for (const ElfDebugCopy& c : layout->copies) {
        if (!sink_zeros(sink, c.offset - written) || !sink_put(sink, c.bytes, static_cast<size_t>(c.size)))
            return false;
        written = c.offset + c.size;
    }
    const unsigned long long names_end = layout->names_offset + layout->names.size();
    return sink_zeros(sink, layout->names_offset - written) &&
           sink_put(sink, layout->names.data(), layout->names.size()) &&
           sink_zeros(sink, layout->section_headers_offset - names_end) &&
           sink_put(sink, layout->section_headers.data(), layout->section_headers.size());
}

namespace {

const unsigned kBindingLocal = 0;

// A definition of the length field's symbol in a symbol table.
struct SymbolDefinition {
    unsigned long long value, size;
    unsigned section;
    bool global;  // bound globally or weakly, not locally
};

bool same_place(const SymbolDefinition& a, const SymbolDefinition& b)
{
    return a.section == b.section && a.value == b.value && a.size == b.size && a.global == b.global;
}

bool before(const SymbolDefinition& a, const SymbolDefinition& b)
{
    if (a.section != b.section)
        return a.section < b.section;
    if (a.value != b.value)
        return a.value < b.value;
    return a.size != b.size ? a.size < b.size : a.global < b.global;
}

// The definitions named symbol in elf's symbol tables, each place once; in
// *has_table whether there is a table, in *undefined whether one names it
// without defining it.
std::vector<SymbolDefinition> definitions_of(const ElfFile* elf, const char* symbol, bool* has_table, bool* undefined)
{
    const bool big_endian = elf->target.byte_order == 2, is64 = elf->target.elf_class == 2;
    const std::vector<ElfSection>& sections = elf->sections;
    const unsigned long long entry_size = is64 ? 24 : 16;
    const size_t wanted = std::strlen(symbol);
    std::vector<SymbolDefinition> found;
    *has_table = *undefined = false;
    for (const ElfSection& table : sections) {
        if (table.type != kElfSectionSymtab || table.link >= sections.size())
            continue;
        const ElfSection& strings = sections[table.link];
        unsigned long long step = std::max(table.entsize, entry_size);
        if (table.offset > elf->size || table.size > elf->size - table.offset || strings.offset > elf->size ||
            strings.size > elf->size - strings.offset)
            continue;
        *has_table = true;
        for (unsigned long long k = 0; k < table.size / step; k++) {
            const unsigned char* e = elf->data + table.offset + k * step;
            unsigned long long name_at = elf_field(e, 4, big_endian);
            if (name_at >= strings.size || strings.size - name_at <= wanted ||
                std::memcmp(elf->data + strings.offset + name_at, symbol, wanted + 1) != 0)
                continue;
            SymbolDefinition d;
            d.value = elf_field(e + (is64 ? 8 : 4), is64 ? 8 : 4, big_endian);
            d.size = elf_field(e + (is64 ? 16 : 8), is64 ? 8 : 4, big_endian);
            d.section = static_cast<unsigned>(elf_field(e + (is64 ? 6 : 14), 2, big_endian));
            d.global = (e[is64 ? 4 : 12] >> 4) != kBindingLocal;
            if (d.section == 0) {
                *undefined = true;
                continue;
            }
            found.push_back(d);
        }
    }
    std::sort(found.begin(), found.end(), before);
    found.erase(std::unique(found.begin(), found.end(), same_place), found.end());
    return found;
}

// "0x08000008 in .header and 0x08000010 in .rodata": where the
// definitions lie, the first eight of them.
std::string places_of(const ElfFile* elf, const std::vector<const SymbolDefinition*>& definitions)
{
    const size_t shown = std::min<size_t>(definitions.size(), 8);
    std::string text;
    for (size_t i = 0; i < shown; i++) {
        const SymbolDefinition* d = definitions[i];
        bool last = i + 1 == shown && shown == definitions.size();
        text += format_text("%s0x%08llx", i == 0 ? "" : last ? " and " : ", ", d->value);
        if (d->section < elf->sections.size())
            text += " in " + elf->sections[d->section].name;
    }
    if (shown < definitions.size())
        text += format_text(" and %zu more", definitions.size() - shown);
    return text;
}

}  // namespace

bool find_elf_length_field(const ElfFile* elf, const char* symbol, const SealedSlot* slot, size_t* offset,
                           std::string* error)
{
    const char* name = elf->name.c_str();
    const char* option = elf->option_words.length_symbol;
    bool has_table = false, undefined = false;
    const std::vector<SymbolDefinition> found = definitions_of(elf, symbol, &has_table, &undefined);
    std::vector<const SymbolDefinition*> global, local;
    for (const SymbolDefinition& d : found)
        (d.global ? global : local).push_back(&d);
    const std::vector<const SymbolDefinition*>& candidates = global.empty() ? local : global;
    if (candidates.empty()) {
        if (!has_table)
            *error = format_text("%s: has no symbol table to find %s in (%s); was it stripped?", name, symbol,
                                 option);
        else
            *error = format_text("%s: %s symbol %s (%s)", name, undefined ? "has only an undefined" : "has no",
                                 symbol, option);
        return false;
    }
    if (candidates.size() > 1) {
        *error = format_text("%s: symbol %s is ambiguous (%s): %zu %s symbols have that name, at ", name, symbol,
                             option, candidates.size(), global.empty() ? "local" : "global") +
                 places_of(elf, candidates) +
                 (global.empty() ? ", and no global one does; give the length field a name of its own, or make it "
                                   "global (not static)"
                                 : "; give the length field a name of its own");
        return false;
    }
    const SymbolDefinition& d = *candidates.front();
    const bool relocatable = elf->type == 1;  // ET_REL: values are section offsets
    if (d.size != 4) {
        *error = format_text("%s: symbol %s is %llu bytes, not the 4 of a length field (%s)", name, symbol, d.size,
                             option);
        return false;
    }
    if (d.section >= kFirstReservedIndex || d.section >= elf->sections.size()) {
        *error = format_text("%s: symbol %s is not in a section of the image (%s)", name, symbol, option);
        return false;
    }
    const ElfSection& s = elf->sections[d.section];
    if (!s.loaded) {
        *error = format_text("%s: symbol %s is in section %s, %s (%s)", name, symbol, s.name.c_str(),
                             s.type == kElfSectionNobits ? "which has no bytes in the image (as .bss)"
                                                         : "which is not part of the image",
                             option);
        return false;
    }
    unsigned long long within = relocatable ? d.value : d.value - s.addr;
    if (d.value < (relocatable ? 0 : s.addr) || within > s.size || s.size - within < 4) {
        *error = format_text("%s: symbol %s (0x%08llx) lies outside its section %s (%s)", name, symbol, d.value,
                             s.name.c_str(), option);
        return false;
    }
    unsigned long long address = s.load_address + within;
    if (address < slot->address || address - slot->address > slot->image_size ||
        slot->image_size - (address - slot->address) < 4) {
        *error = format_text("%s: symbol %s (load address 0x%08llx) lies outside the image at 0x%08llx (%s)", name,
                             symbol, address, slot->address, option);
        return false;
    }
    *offset = static_cast<size_t>(address - slot->address);
    return true;
}
