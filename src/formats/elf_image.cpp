#include "formats/elf_image.h"

#include <algorithm>
#include <cstring>
#include <set>

namespace {

const unsigned kPtLoad = 1;
const unsigned kEtRel = 1;
const unsigned kEtExec = 2;
const unsigned kEtDyn = 3;
const unsigned long long kAvrOtherMemories = 0x800000;
// Section indices from SHN_LORESERVE up are reserved; SHN_XINDEX in the
// header's name table index means that section 0's sh_link holds it.
const unsigned kFirstReservedIndex = 0xff00;
const unsigned kExtendedIndex = 0xffff;
const unsigned kProgramHeadersInSectionZero = 0xffff;  // PN_XNUM

// The file's fields, read in its own byte order, whatever the host's.
struct Reader {
    // Borrowed from the caller: the buffer must outlive the Reader, which neither copies nor frees
    // it.
    const unsigned char* data;
    size_t size;
    bool big_endian;
    bool is64;
};

// Makes no bounds check. The caller must already know that offset + width lies within the file,
// from header_problem for the header and from table_fits for table entries.
unsigned long long get(const Reader* r, unsigned long long offset, unsigned width)
{
    return elf_field(r->data + offset, width, r->big_endian);
}

// A word of the file's class: 4 bytes in ELF32, 8 in ELF64.
unsigned long long get_word(const Reader* r, unsigned long long offset) { return get(r, offset, r->is64 ? 8 : 4); }

// Holds the values as stored, except that open_elf may replace shnum and shstrndx with those kept
// in section 0, and sets shnum to 0 when there is no section table.
struct Header {
    unsigned type, machine, flags;
    unsigned long long entry, phoff, shoff;
    unsigned phentsize, phnum, shentsize, shnum, shstrndx;
};

// True when count entries of entry_size bytes from offset lie within the file.
bool table_fits(const Reader* r, unsigned long long offset, unsigned long long entry_size, unsigned long long count)
{
    // Divides instead of multiplying so that a huge count or entry size cannot overflow. In a
    // 1000-byte file with 40-byte entries at offset 900, two entries fit (100 / 2 = 50) and three
    // do not (100 / 3 = 33). A count of 0 is accepted before the division.
    return offset <= r->size && (count == 0 || (r->size - offset) / count >= entry_size);
}

// True when size bytes from offset lie within the file.
bool bytes_fit(const Reader* r, unsigned long long offset, unsigned long long size)
{
    return offset <= r->size && size <= r->size - offset;
}

void read_header(const Reader* r, Header* h)
{
    h->type = static_cast<unsigned>(get(r, 16, 2));
    h->machine = static_cast<unsigned>(get(r, 18, 2));
    h->entry = get_word(r, 24);
    unsigned at = r->is64 ? 32 : 28;
    h->phoff = get_word(r, at);
    h->shoff = get_word(r, at + (r->is64 ? 8 : 4));
    at += r->is64 ? 16 : 8;
    h->flags = static_cast<unsigned>(get(r, at, 4));
    h->phentsize = static_cast<unsigned>(get(r, at + 6, 2));
    h->phnum = static_cast<unsigned>(get(r, at + 8, 2));
    h->shentsize = static_cast<unsigned>(get(r, at + 10, 2));
    h->shnum = static_cast<unsigned>(get(r, at + 12, 2));
    h->shstrndx = static_cast<unsigned>(get(r, at + 14, 2));
}

ElfSegment segment_at(const Reader* r, const Header* h, unsigned index)
{
    unsigned long long at = h->phoff + static_cast<unsigned long long>(index) * h->phentsize;
    ElfSegment s;
    s.type = static_cast<unsigned>(get(r, at, 4));
    if (r->is64) {
        s.offset = get(r, at + 8, 8);
        s.vaddr = get(r, at + 16, 8);
        s.paddr = get(r, at + 24, 8);
        s.filesz = get(r, at + 32, 8);
        s.memsz = get(r, at + 40, 8);
    } else {
        s.offset = get(r, at + 4, 4);
        s.vaddr = get(r, at + 8, 4);
        s.paddr = get(r, at + 12, 4);
        s.filesz = get(r, at + 16, 4);
        s.memsz = get(r, at + 20, 4);
    }
    return s;
}

ElfSection section_at(const Reader* r, const Header* h, unsigned index)
{
    unsigned long long at = h->shoff + static_cast<unsigned long long>(index) * h->shentsize;
    ElfSection s;
    s.name_offset = static_cast<unsigned>(get(r, at, 4));
    s.type = static_cast<unsigned>(get(r, at + 4, 4));
    s.flags = get_word(r, at + 8);
    s.addr = get_word(r, at + (r->is64 ? 16 : 12));
    s.offset = get_word(r, at + (r->is64 ? 24 : 16));
    s.size = get_word(r, at + (r->is64 ? 32 : 20));
    s.link = static_cast<unsigned>(get(r, at + (r->is64 ? 40 : 24), 4));
    s.info = static_cast<unsigned>(get(r, at + (r->is64 ? 44 : 28), 4));
    s.addralign = get_word(r, at + (r->is64 ? 48 : 32));
    s.entsize = get_word(r, at + (r->is64 ? 56 : 36));
    s.named = false;
    s.loaded = false;
    s.load_address = 0;
    return s;
}

// The index of the section name table, or 0 where the header names none
// that is a string table within the file. SHN_XINDEX takes it from section
// 0; other reserved indices name none.
unsigned name_table_index(const Reader* r, const Header* h, const std::vector<ElfSection>& sections)
{
    unsigned index = h->shstrndx;
    if (index == kExtendedIndex)
        index = sections.empty() ? 0 : sections[0].link;
    else if (index >= kFirstReservedIndex)
        index = 0;
    if (index == 0 || index >= sections.size())
        return 0;
    const ElfSection& table = sections[index];
    return table.type == kElfSectionStrtab && bytes_fit(r, table.offset, table.size) ? index : 0;
}

// Each section's name from the section name table at names_index, or
// "[index]" where there is none, or the name is empty or unterminated.
void name_sections(const Reader* r, unsigned names_index, std::vector<ElfSection>* sections)
{
    const ElfSection* table = names_index != 0 ? &(*sections)[names_index] : nullptr;
    for (unsigned i = 0; i < sections->size(); i++) {
        ElfSection& s = (*sections)[i];
        if (table != nullptr && s.name_offset < table->size) {
            const char* start = reinterpret_cast<const char*>(r->data + table->offset + s.name_offset);
            size_t room = static_cast<size_t>(table->size - s.name_offset);
            size_t length = strnlen(start, room);
            s.named = length < room;
            if (s.named && length > 0)
                s.name.assign(start, length);
        }
        if (s.name.empty())
            s.name = format_text("[%u]", i);
    }
}

bool in_list(const std::string& name, const char* const* names, size_t count)
{
    for (size_t i = 0; i < count; i++)
        if (name == names[i])
            return true;
    return false;
}

// True when every PT_LOAD has physical address 0: such files (as some
// linkers write them) mean the virtual addresses, as objcopy takes them.
bool physical_addresses_unset(const std::vector<ElfSegment>& segments)
{
    for (const ElfSegment& g : segments)
        if (g.type == kPtLoad && g.paddr != 0)
            return false;
    return true;
}

// The last address of the file's class: 2^32 - 1 for ELF32, 2^64 - 1 for ELF64.
unsigned long long top_address(bool is64) { return is64 ? ~0ULL : 0xFFFFFFFFULL; }

// True when the section's bytes lie in the segment by their file offset
// and its address in the segment's memory.
bool segment_holds(const ElfSegment& g, const ElfSection& s)
{
    return s.offset >= g.offset && s.offset - g.offset < g.filesz && s.size <= g.filesz - (s.offset - g.offset) &&
           s.addr >= g.vaddr && s.addr - g.vaddr < g.memsz;
}

// True when the image takes the section's bytes, as objcopy does: an
// allocated section with contents, neither NOBITS nor of the null type.
bool has_bytes_to_load(const ElfSection& s)
{
    return (s.flags & kElfSectionAlloc) != 0 && s.type != kElfSectionNobits && s.type != kElfSectionNull && s.size > 0;
}

const unsigned kNoSegment = ~0u;

// For each section that has bytes to load, the first PT_LOAD (in the order
// of the program headers) that holds it, or kNoSegment. One sweep over
// the sections and the PT_LOADs, each by file offset: a PT_LOAD is taken
// in when the sweep reaches its first byte and dropped once past its last.
std::vector<unsigned> segments_of_sections(const std::vector<ElfSection>& sections,
                                           const std::vector<ElfSegment>& segments)
{
    std::vector<unsigned> found(sections.size(), kNoSegment);
    std::vector<unsigned> by_offset, loads;
    for (unsigned i = 1; i < sections.size(); i++)
        if (has_bytes_to_load(sections[i]))
            by_offset.push_back(i);
    for (unsigned i = 0; i < segments.size(); i++)
        if (segments[i].type == kPtLoad && segments[i].filesz > 0)
            loads.push_back(i);
    std::stable_sort(by_offset.begin(), by_offset.end(),
                     [&](unsigned a, unsigned b) { return sections[a].offset < sections[b].offset; });
    std::stable_sort(loads.begin(), loads.end(),
                     [&](unsigned a, unsigned b) { return segments[a].offset < segments[b].offset; });
    std::set<unsigned> open;  // PT_LOADs begun before the offset reached, in header order
    size_t next = 0;
    for (unsigned i : by_offset) {
        const ElfSection& s = sections[i];
        for (; next < loads.size() && segments[loads[next]].offset <= s.offset; next++)
            open.insert(loads[next]);
        for (auto g = open.begin(); g != open.end();) {
            const ElfSegment& segment = segments[*g];
            if (s.offset - segment.offset >= segment.filesz) {
                g = open.erase(g);  // ends before this offset, and so before every later one
            } else if (segment_holds(segment, s)) {
                found[i] = *g;
                break;
            } else {
                ++g;
            }
        }
    }
    return found;
}

void note_left_out(ElfFile* elf, const std::string& what, unsigned long long address, unsigned long long size)
{
    elf->left_out.push_back(what + " (" + range_text(address, size) + ")");
}

std::string beyond_the_file(const ElfFile* elf, const std::string& what, unsigned long long offset,
                            unsigned long long size)
{
    return format_text("%s: %s (file bytes 0x%llx-0x%llx) lies beyond the end of the file (%zu bytes): the file is "
                       "truncated or malformed; link it again",
                       elf->name.c_str(), what.c_str(), offset, offset + size - 1, elf->size);
}

// The pieces of the sections that the image takes, at their load
// addresses: within a PT_LOAD that holds a section, at the same distance
// from the segment's physical address as from its file offset; elsewhere
// at the section's own address.
bool pieces_from_sections(ElfFile* elf, const char* const* wanted, size_t count, std::string* error)
{
    const bool physical_unset = physical_addresses_unset(elf->segments);
    const std::vector<unsigned> segment_of = segments_of_sections(elf->sections, elf->segments);
    const unsigned long long top = top_address(elf->target.elf_class == 2);
    std::vector<bool> found(count, false);
    for (unsigned i = 1; i < elf->sections.size(); i++) {
        ElfSection& s = elf->sections[i];
        if (count > 0) {
            if (!in_list(s.name, wanted, count))
                continue;
            for (size_t k = 0; k < count; k++)
                if (s.name == wanted[k])
                    found[k] = true;
        }
        if (!has_bytes_to_load(s)) {
            if (count > 0) {
                *error = format_text("%s: section %s has no bytes to load (not allocated, empty or without contents)",
                                     elf->name.c_str(), s.name.c_str());
                return false;
            }
            continue;
        }
        unsigned long long address = s.addr;
        if (!physical_unset && segment_of[i] != kNoSegment) {
            const ElfSegment& g = elf->segments[segment_of[i]];
            const unsigned long long distance = s.offset - g.offset;
            if (g.paddr > top || distance > top - g.paddr) {
                *error = format_text("%s: section %s lies 0x%llx bytes into segment %u at physical address 0x%llx: "
                                     "its load address would run past 0x%llx, the last address of ELF%d",
                                     elf->name.c_str(), s.name.c_str(), distance, segment_of[i], g.paddr, top,
                                     top == ~0ULL ? 64 : 32);
                return false;
            }
            address = g.paddr + distance;
        }
        ElfPiece piece = {"section " + s.name, address, s.offset, s.size, i};
        if (s.offset > elf->size || s.size > elf->size - s.offset) {
            *error = beyond_the_file(elf, piece.what, s.offset, s.size);
            return false;
        }
        if (count == 0 && elf->target.machine == kElfMachineAvr && address >= kAvrOtherMemories) {
            note_left_out(elf, s.name, address, s.size);
            continue;
        }
        s.loaded = true;
        s.load_address = address;
        elf->pieces.push_back(piece);
    }
    for (size_t k = 0; k < count; k++) {
        if (!found[k]) {
            *error = format_text("%s: no section named %s (%s)", elf->name.c_str(), wanted[k],
                                 elf->option_words.sections);
            return false;
        }
    }
    return true;
}

bool pieces_from_segments(ElfFile* elf, std::string* error)
{
    const bool physical_unset = physical_addresses_unset(elf->segments);
    for (unsigned i = 0; i < elf->segments.size(); i++) {
        const ElfSegment& g = elf->segments[i];
        if (g.type != kPtLoad || g.filesz == 0)
            continue;
        unsigned long long address = physical_unset ? g.vaddr : g.paddr;
        ElfPiece piece = {format_text("segment %u", i), address, g.offset, g.filesz, 0};
        if (g.offset > elf->size || g.filesz > elf->size - g.offset) {
            *error = beyond_the_file(elf, piece.what, g.offset, g.filesz);
            return false;
        }
        if (elf->target.machine == kElfMachineAvr && address >= kAvrOtherMemories) {
            note_left_out(elf, piece.what, address, g.filesz);
            continue;
        }
        elf->pieces.push_back(piece);
    }
    return true;
}

// Where a piece beyond the slot or after a long gap may come from.
std::string ram_section_hint(const ElfFile* elf)
{
    return format_text("a section for RAM linked without a load address? give it one in flash, e.g. AT> FLASH in the "
                       "linker script, or choose sections with %s",
                       elf->option_words.sections);
}

// What a placed piece is and where it lies: "section .data (0x20000000-0x2000000b)".
std::string piece_text(const ElfFile* elf, const ImagePiece& p)
{
    return elf->pieces[p.origin].what + " (" + range_text(p.address, p.size) + ")";
}

// The error of the placement's fault at piece `at`, naming the sections or
// segments: of an image too large, every one beyond the room (the first
// three after the first, and how many more).
std::string elf_placement_error(const ElfFile* elf, const LoadedImage* image, size_t at, const ImageLayout* layout)
{
    const char* name = elf->name.c_str();
    const ImagePiece& p = image->pieces[at];
    if (image->fault == PlacementFault::overlap)
        return format_text("%s: %s and %s overlap at their load addresses; fix the linker script", name,
                           piece_text(elf, image->pieces[at - 1]).c_str(), piece_text(elf, p).c_str());
    if (image->fault == PlacementFault::gap) {
        const ImagePiece& q = image->pieces[at - 1];
        return format_text("%s: %s lies %llu bytes after %s: the image from 0x%08llx to its end would be %llu bytes, "
                           "almost all of them fill (%s)",
                           name, piece_text(elf, p).c_str(), p.address - (q.address + q.size),
                           piece_text(elf, q).c_str(), image->address, image->size,
                           ram_section_hint(elf).c_str());
    }
    // A piece that starts inside the slot makes the image too large; one
    // that starts beyond it is placed where no flash is.
    const bool starts_inside = p.address - image->address < layout->span_limit;
    std::string what = piece_text(elf, p) + (starts_inside ? " ends beyond the slot" : " lies beyond the slot");
    const size_t beyond = image->pieces.size() - at - 1;
    if (beyond > 0) {
        what += ", and ";
        for (size_t i = 1; i <= beyond && i <= 3; i++)
            what += (i > 1 ? ", " : "") + piece_text(elf, image->pieces[at + i]);
        if (beyond > 3)
            what += format_text(" and %zu more", beyond - 3);
        what += beyond > 1 ? " lie beyond it" : " lies beyond it";
    }
    return std::string(name) + ": " + what +
           format_text(": the image from 0x%08llx to its end would be %llu bytes, more than %s", image->address,
                       image->size, layout->limit_text) +
           (starts_inside ? "" : " (" + ram_section_hint(elf) + ")");
}

// Why data cannot be read as an ELF executable, or "" when it can be.
std::string header_problem(const unsigned char* data, size_t size, const char* name)
{
    // Sixteen bytes cover the identification part, which has to be readable before its class byte
    // can tell the full header size. The magic bytes are not tested here; is_elf does that.
    if (size < 16)
        return format_text("%s: the ELF header is truncated (%zu bytes)", name, size);
    if (data[4] != 1 && data[4] != 2)
        return format_text("%s: unknown ELF class %u", name, data[4]);
    if (data[5] != 1 && data[5] != 2)
        return format_text("%s: unknown ELF byte order %u", name, data[5]);
    size_t header_size = data[4] == 2 ? 64 : 52;
    if (size < header_size)
        return format_text("%s: the ELF header is truncated (%zu of %zu bytes)", name, size, header_size);
    return "";
}

// Checks the ELF header and the tables it points to, and reads the header
// into *r and *h; false with *error set for what cannot be read.
bool open_elf(const unsigned char* data, size_t size, const char* name, size_t count, const ElfOptionWords& words,
              Reader* r, Header* h, std::string* error)
{
    std::string problem = header_problem(data, size, name);
    if (!problem.empty()) {
        *error = problem;
        return false;
    }
    *r = Reader{data, size, data[5] == 2, data[4] == 2};
    read_header(r, h);
    // An object file, as objcopy -I binary makes one, is read as objcopy
    // reads it: its sections at their own addresses.
    if (h->type != kEtExec && h->type != kEtDyn && h->type != kEtRel) {
        *error = format_text("%s: is an ELF file of type %u, not an executable or object file", name, h->type);
        return false;
    }
    const unsigned phentsize = r->is64 ? 56 : 32;
    const unsigned shentsize = r->is64 ? 64 : 40;
    // A file with 0xffff program headers or more keeps the count in section
    // 0's sh_info (PN_XNUM); one that leaves it 0 has exactly 0xffff.
    const bool section_zero_fits =
        h->shoff != 0 && h->shentsize >= shentsize && table_fits(r, h->shoff, h->shentsize, 1);
    if (h->phnum == kProgramHeadersInSectionZero && section_zero_fits) {
        const unsigned long long info = get(r, h->shoff + (r->is64 ? 44 : 28), 4);
        if (info != 0)
            h->phnum = static_cast<unsigned>(info);
    }
    if (h->phnum > 0 && (h->phentsize < phentsize || !table_fits(r, h->phoff, h->phentsize, h->phnum))) {
        *error = format_text("%s: the program headers (%u of %u bytes at 0x%llx) are truncated or malformed", name,
                        h->phnum, h->phentsize, h->phoff);
        return false;
    }
    // A file with 0xff00 sections or more keeps the count in section 0.
    if (h->shnum == 0 && section_zero_fits)
        h->shnum = static_cast<unsigned>(get_word(r, h->shoff + (r->is64 ? 32 : 20)));
    if (h->shoff == 0)
        h->shnum = 0;
    if (h->shnum > 0 && (h->shentsize < shentsize || !table_fits(r, h->shoff, h->shentsize, h->shnum))) {
        *error = format_text("%s: the section headers (%u of %u bytes at 0x%llx) are truncated or malformed", name,
                        h->shnum, h->shentsize, h->shoff);
        return false;
    }
    if (count > 0 && h->shnum == 0) {
        *error = format_text("%s: has no section headers, so %s cannot choose from it", name, words.sections);
        return false;
    }
    return true;
}

}  // namespace

unsigned long long elf_field(const unsigned char* at, unsigned width, bool big_endian)
{
    unsigned long long value = 0;
    for (unsigned i = 0; i < width; i++) {
        // The first byte gets the highest shift in big-endian order: 12 34 with width 2 gives
        // 0x1234, and 0x3412 in little-endian order. Width must not exceed 8.
        unsigned shift = big_endian ? 8 * (width - 1 - i) : 8 * i;
        value |= static_cast<unsigned long long>(at[i]) << shift;
    }
    return value;
}

void put_elf_field(unsigned char* at, unsigned long long value, unsigned width, bool big_endian)
{
    // The inverse of elf_field. Bits of value above width bytes are dropped without notice.
    for (unsigned i = 0; i < width; i++)
        at[i] = static_cast<unsigned char>(value >> (big_endian ? 8 * (width - 1 - i) : 8 * i));
}

ElfTarget plain_elf_target()
{
    ElfTarget target = {1, 1, 0, 0, 0, 0};
    return target;
}

bool is_elf(const unsigned char* data, size_t size)
{
    // The literal is split because "\x7fE" would be read as one longer hex escape. The size test
    // comes first so that a short buffer is not read past its end.
    return size >= 4 && std::memcmp(data, "\x7f" "ELF", 4) == 0;
}

bool is_ar_archive(const unsigned char* data, size_t size)
{
    return size >= 8 && std::memcmp(data, "!<arch>\n", 8) == 0;
}

bool read_elf_file(const unsigned char* data, size_t size, const char* name, const char* const* sections,
                   size_t count, ElfFile* elf, std::string* error, const ElfOptionWords& words)
{
    Reader r;
    Header h;
    if (!open_elf(data, size, name, count, words, &r, &h, error))
        return false;
    elf->option_words = words;
    elf->data = data;
    elf->size = size;
    elf->name = name;
    elf->target = ElfTarget{data[4], data[5], data[7], data[8], static_cast<unsigned short>(h.machine), h.flags};
    elf->type = h.type;
    elf->entry = h.entry;
    elf->segments.clear();
    for (unsigned i = 0; i < h.phnum; i++)
        elf->segments.push_back(segment_at(&r, &h, i));
    elf->sections.clear();
    for (unsigned i = 0; i < h.shnum; i++)
        elf->sections.push_back(section_at(&r, &h, i));
    elf->names_index = name_table_index(&r, &h, elf->sections);
    name_sections(&r, elf->names_index, &elf->sections);
    elf->pieces.clear();
    elf->left_out.clear();
    return h.shnum > 0 ? pieces_from_sections(elf, sections, count, error) : pieces_from_segments(elf, error);
}

bool read_elf_image(const ElfFile* elf, const ImageLayout* layout, LoadedImage* image, std::string* error)
{
    *image = LoadedImage{};
    if (elf->pieces.empty()) {
        *error = format_text("%s: has no loadable bytes (no allocated section with contents%s)", elf->name.c_str(),
                             elf->left_out.empty() ? "" : " in flash");
        return false;
    }
    const bool is64 = elf->target.elf_class == 2;
    const unsigned long long top = top_address(is64);
    for (size_t i = 0; i < elf->pieces.size(); i++) {
        const ElfPiece& p = elf->pieces[i];
        if (p.address > top || p.size - 1 > top - p.address) {
            *error = format_text("%s: %s at 0x%llx with 0x%llx bytes runs past 0x%llx, the last address of ELF%d",
                                 elf->name.c_str(), p.what.c_str(), p.address, p.size, top, is64 ? 64 : 32);
            return false;
        }
        // Within the file (read_elf_file checked), so within size_t.
        image->pieces.push_back(ImagePiece{p.address, elf->data + p.offset, static_cast<size_t>(p.size), i});
    }
    size_t at = 0;
    if (!place_pieces(layout, image, &at)) {
        *error = elf_placement_error(elf, image, at, layout);
        return false;
    }
    image->left_out = elf->left_out;
    image->has_entry = true;
    image->entry = elf->entry;
    return true;
}

bool elf_can_hold(const ElfTarget* target, unsigned long long address, unsigned long long size)
{
    unsigned long long top = top_address(target->elf_class == 2);
    return size == 0 || (address <= top && size - 1 <= top - address);
}

namespace {

struct Writer {
    // The buffer can be swapped between calls, as write_elf_image does to go from the headers to
    // the tail.
    std::vector<unsigned char>* out;
    bool big_endian;
    bool is64;
};

void put(const Writer* w, unsigned long long value, unsigned width)
{
    // Appends at the end, so the order of calls is the file layout. Higher bits are cut off: an
    // address too large for ELF32 would be shortened silently, which elf_can_hold can tell
    // beforehand.
    for (unsigned i = 0; i < width; i++) {
        unsigned shift = w->big_endian ? 8 * (width - 1 - i) : 8 * i;
        w->out->push_back(static_cast<unsigned char>(value >> shift));
    }
}

void put_word(const Writer* w, unsigned long long value) { put(w, value, w->is64 ? 8 : 4); }

// Zeros up to offset in the piece being made.
void pad_to(const Writer* w, unsigned long long offset)
{
    // The offset counts from the start of the current buffer, and must not be less than its size,
    // or bytes already written would be cut off.
    w->out->resize(static_cast<size_t>(offset), 0);
}

}  // namespace

bool write_elf_image(const ElfTarget* target, unsigned long long entry, unsigned long long address,
                     const unsigned char* bytes, size_t size, const ByteSink* sink)
{
    // The headers before the image and the names and section headers after
    // it are made here, the image itself is handed on as it is.
    std::vector<unsigned char> head, tail;
    Writer w = {&head, target->byte_order == 2, target->elf_class == 2};
    const unsigned ehsize = w.is64 ? 64 : 52;
    const unsigned phentsize = w.is64 ? 56 : 32;
    const unsigned shentsize = w.is64 ? 64 : 40;
    const unsigned align = 16;
    // The segment's file offset is congruent to its address modulo the
    // alignment, as loaders expect.
    unsigned long long data_offset = (ehsize + phentsize + align - 1) / align * align + address % align;
    const char names[] = "\0.image\0.shstrtab";  // with its final NUL: 18 bytes
    unsigned long long names_offset = data_offset + size;
    unsigned long long sh_offset = (names_offset + sizeof names + 7) / 8 * 8;

    head = {0x7f, 'E', 'L', 'F', target->elf_class, target->byte_order, 1 /* EV_CURRENT */, target->os_abi,
            target->abi_version};
    pad_to(&w, 16);
    put(&w, kEtExec, 2);
    put(&w, target->machine, 2);
    put(&w, 1, 4);  // e_version
    put_word(&w, entry);
    put_word(&w, ehsize);  // e_phoff
    put_word(&w, sh_offset);
    put(&w, target->flags, 4);
    put(&w, ehsize, 2);
    put(&w, phentsize, 2);
    put(&w, 1, 2);  // e_phnum
    put(&w, shentsize, 2);
    put(&w, 3, 2);  // e_shnum: none, .image, .shstrtab
    put(&w, 2, 2);  // e_shstrndx

    const unsigned flags = 5;  // PF_R | PF_X
    put(&w, kPtLoad, 4);
    if (w.is64)
        put(&w, flags, 4);
    put_word(&w, data_offset);
    put_word(&w, address);  // p_vaddr
    put_word(&w, address);  // p_paddr
    put_word(&w, size);     // p_filesz
    put_word(&w, size);     // p_memsz
    if (!w.is64)
        put(&w, flags, 4);
    put_word(&w, align);
    pad_to(&w, data_offset);

    // After the image, from names_offset on: the names, then section 0 (all
    // zeros), .image and .shstrtab.
    w.out = &tail;
    tail.assign(names, names + sizeof names);
    pad_to(&w, sh_offset - names_offset);
    tail.resize(tail.size() + shentsize, 0);
    const unsigned long long kShfExecinstr = 4;
    const unsigned long long section_flags[] = {kElfSectionAlloc | kShfExecinstr, 0};
    const unsigned long long name_at[] = {1, 8};
    const unsigned long long type[] = {1, 3};  // SHT_PROGBITS, SHT_STRTAB
    const unsigned long long addr[] = {address, 0};
    const unsigned long long offset[] = {data_offset, names_offset};
    const unsigned long long length[] = {size, sizeof names};
    const unsigned long long alignment[] = {1, 1};
    for (int i = 0; i < 2; i++) {
        put(&w, name_at[i], 4);
        put(&w, type[i], 4);
        put_word(&w, section_flags[i]);
        put_word(&w, addr[i]);
        put_word(&w, offset[i]);
        put_word(&w, length[i]);
        put(&w, 0, 4);  // sh_link
        put(&w, 0, 4);  // sh_info
        put_word(&w, alignment[i]);
        put_word(&w, 0);  // sh_entsize
    }
    return sink_put(sink, head.data(), head.size()) && sink_put(sink, bytes, size) &&
           sink_put(sink, tail.data(), tail.size());
}
