/*
 * Turns an ELF file held in memory into one flat run of bytes at a load address, and writes such a
 * run back out as a small ELF executable. Reading begins in open_elf, whose checks on the header
 * and tables let the later code read entries by index without testing bounds again. Pieces are
 * then collected from the sections, or from the segments when the file has no section headers, and
 * place_pieces sorts, checks and copies them over fill bytes. read_elf_sections shares the first
 * two steps but never places the pieces, so it reports no overlaps and no span limit. The writer
 * does not depend on the reader: it needs just the facts, an address and the bytes.
 */
#include "formats/elf_image.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

const unsigned kPtLoad = 1;
// A section of this type, such as .bss, takes up memory but has no contents in the file, so its
// offset and size must not be used to copy bytes.
const unsigned kShtNobits = 8;
const unsigned long long kShfAlloc = 2;
const unsigned kEtRel = 1;
const unsigned kEtExec = 2;
const unsigned kEtDyn = 3;
// AVR toolchains give RAM, EEPROM and fuses addresses from here up, outside flash. Pieces there
// are noted in left_out instead of stretching the image by megabytes.
const unsigned long long kAvrOtherMemories = 0x800000;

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

// Fields are widened to 64 bits so that the code after segment_at is the same for both classes.
struct Segment {
    unsigned long long type, offset, vaddr, paddr, filesz, memsz;
};

// name is an offset into the section name table, not text; section_name resolves it.
struct Section {
    unsigned long long name, type, flags, addr, offset, size;
    unsigned link, info;
    unsigned long long addralign, entsize;
};

// A piece of the image: file bytes at a load address.
struct LoadPiece {
    std::string what;  // "section .text" or "segment 1"
    // offset and size are checked against the file before a piece is stored, and size is never 0
    // there. place_pieces relies on both: it computes size - 1 and copies without a further check.
    unsigned long long address, offset, size;
    unsigned section;  // its index, 0 for a segment
};

// "0x08000000-0x080000ff": the first and last address of size bytes at address.

// True when count entries of entry_size bytes from offset lie within the file.
bool table_fits(const Reader* r, unsigned long long offset, unsigned long long entry_size, unsigned long long count)
{
    // Divides instead of multiplying so that a huge count or entry size cannot overflow. In a
    // 1000-byte file with 40-byte entries at offset 900, two entries fit (100 / 2 = 50) and three
    // do not (100 / 3 = 33). A count of 0 is accepted before the division.
    return offset <= r->size && (count == 0 || (r->size - offset) / count >= entry_size);
}

// Needs a complete header of 52 or 64 bytes, which header_problem has to confirm first.
bool read_header(const Reader* r, Header* h)
{
    h->type = static_cast<unsigned>(get(r, 16, 2));
    h->machine = static_cast<unsigned>(get(r, 18, 2));
    h->entry = get_word(r, 24);
    // The entry point at offset 24 is a word of the class, so what follows it starts at 28 in
    // ELF32 and at 32 in ELF64.
    unsigned at = r->is64 ? 32 : 28;
    h->phoff = get_word(r, at);
    h->shoff = get_word(r, at + (r->is64 ? 8 : 4));
    // Past the two table offsets both classes have the same layout again: flags at 36 or 48, then
    // two bytes of header size that are skipped, then the 2-byte counts and entry sizes.
    at += r->is64 ? 16 : 8;
    h->flags = static_cast<unsigned>(get(r, at, 4));
    h->phentsize = static_cast<unsigned>(get(r, at + 6, 2));
    h->phnum = static_cast<unsigned>(get(r, at + 8, 2));
    h->shentsize = static_cast<unsigned>(get(r, at + 10, 2));
    h->shnum = static_cast<unsigned>(get(r, at + 12, 2));
    h->shstrndx = static_cast<unsigned>(get(r, at + 14, 2));
    return true;
}

Segment segment_at(const Reader* r, const Header* h, unsigned index)
{
    // Steps by the entry size the file states, which may be larger than the standard one; open_elf
    // refuses a smaller one. The index must be below phnum.
    unsigned long long at = h->phoff + static_cast<unsigned long long>(index) * h->phentsize;
    Segment s;
    s.type = get(r, at, 4);
    if (r->is64) {
        // ELF64 keeps the segment's flags right after its type, so the offset starts at 8. ELF32
        // keeps them behind the memory size, so there it starts at 4.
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

Section section_at(const Reader* r, const Header* h, unsigned index)
{
    unsigned long long at = h->shoff + static_cast<unsigned long long>(index) * h->shentsize;
    Section s;
    s.name = get(r, at, 4);
    s.type = get(r, at + 4, 4);
    // Name and type are 4 bytes in both classes. From here on words differ in width, which is why
    // each later field has two offsets.
    s.flags = get_word(r, at + 8);
    s.addr = get_word(r, at + (r->is64 ? 16 : 12));
    s.offset = get_word(r, at + (r->is64 ? 24 : 16));
    s.size = get_word(r, at + (r->is64 ? 32 : 20));
    s.link = static_cast<unsigned>(get(r, at + (r->is64 ? 40 : 24), 4));
    s.info = static_cast<unsigned>(get(r, at + (r->is64 ? 44 : 28), 4));
    s.addralign = get_word(r, at + (r->is64 ? 48 : 32));
    s.entsize = get_word(r, at + (r->is64 ? 56 : 36));
    return s;
}

// The section's name from the section name table, or "[index]" where the
// table or the name is unusable.
std::string section_name(const Reader* r, const Header* h, unsigned index, const Section* s)
{
    if (h->shstrndx < h->shnum) {
        Section names = section_at(r, h, h->shstrndx);
        // The table must lie in the file and the name must start in the table before any character
        // is read. Subtracting from r->size, instead of adding offset and size, keeps a malformed
        // value from wrapping round.
        if (names.offset <= r->size && names.size <= r->size - names.offset && s->name < names.size) {
            const char* start = reinterpret_cast<const char*>(r->data + names.offset + s->name);
            size_t room = static_cast<size_t>(names.size - s->name);
            // The search stops at the table's end. A length equal to room means no final NUL was
            // found, and such a name falls back to "[index]", as an empty one does.
            size_t length = strnlen(start, room);
            if (length < room && length > 0)
                return std::string(start, length);
        }
    }
    return format_text("[%u]", index);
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
bool physical_addresses_unset(const Reader* r, const Header* h)
{
    // With no PT_LOAD at all, as in an object file, the result is true as well, so sections keep
    // their own addresses. A single non-zero physical address is enough to make all of them count.
    for (unsigned i = 0; i < h->phnum; i++) {
        Segment s = segment_at(r, h, i);
        if (s.type == kPtLoad && s.paddr != 0)
            return false;
    }
    return true;
}

// The last address of the file's class: 2^32 - 1 for ELF32, 2^64 - 1 for ELF64.
unsigned long long top_address(const Reader* r) { return r->is64 ? ~0ULL : 0xFFFFFFFFULL; }

// The load address of a section: within a PT_LOAD that holds its file bytes
// and its virtual addresses, at the same distance from the segment's
// physical address as from its file offset; elsewhere its own address.
// False with *error set when that distance takes it past the class's last
// address.
bool load_address(const Reader* r, const Header* h, const Section* s, bool physical_unset, const char* name,
                  const std::string& section, unsigned long long* address, std::string* error)
{
    *address = s->addr;
    if (physical_unset)
        return true;
    for (unsigned i = 0; i < h->phnum; i++) {
        Segment g = segment_at(r, h, i);
        // The section's file bytes must lie wholly in the segment and its address must start
        // within the segment's memory. The first segment that fits decides. Each difference is
        // taken only after its comparison, so none goes below zero.
        if (g.type == kPtLoad && s->offset >= g.offset && s->offset - g.offset < g.filesz &&
            s->size <= g.filesz - (s->offset - g.offset) && s->addr >= g.vaddr && s->addr - g.vaddr < g.memsz) {
            // For a .data section at file offset 0x3040, in a segment with file offset 0x3000 and
            // physical address 0x08002000, the distance is 0x40 and the load address 0x08002040,
            // whatever RAM address the section runs at.
            const unsigned long long distance = s->offset - g.offset;
            if (g.paddr > top_address(r) || distance > top_address(r) - g.paddr) {
                *error = format_text("%s: section %s lies 0x%llx bytes into segment %u at physical address 0x%llx: "
                                     "its load address would run past 0x%llx, the last address of ELF%d",
                                     name, section.c_str(), distance, i, g.paddr, top_address(r), r->is64 ? 64 : 32);
                return false;
            }
            *address = g.paddr + distance;
            return true;
        }
    }
    return true;
}

void note_left_out(LoadedImage* image, const std::string& what, unsigned long long address, unsigned long long size)
{
    image->left_out.push_back(what + " (" + range_text(address, size) + ")");
}

bool pieces_from_sections(const Reader* r, const Header* h, const char* name, const char* const* wanted,
                          size_t count, std::vector<LoadPiece>* pieces, LoadedImage* image, std::string* error)
{
    // Works in two modes. With count 0 it takes what can be loaded and skips the rest; with names
    // given, a section that has nothing to load or a name that matches nothing is an error, so
    // that a request is not silently dropped.
    bool physical_unset = physical_addresses_unset(r, h);
    std::vector<bool> found(count, false);
    // Section 0 is the reserved null entry. Skipping it also leaves index 0 free to mark pieces
    // that come from segments.
    for (unsigned i = 1; i < h->shnum; i++) {
        Section s = section_at(r, h, i);
        std::string section = section_name(r, h, i, &s);
        if (count > 0) {
            if (!in_list(section, wanted, count))
                continue;
            // Marks every matching entry, so a name given twice is not reported as missing, while
            // the section itself is still added once.
            for (size_t k = 0; k < count; k++)
                if (section == wanted[k])
                    found[k] = true;
        }
        if ((s.flags & kShfAlloc) == 0 || s.type == kShtNobits || s.size == 0) {
            if (count > 0) {
                *error = format_text("%s: section %s has no bytes to load (not allocated, empty or without contents)",
                                name, section.c_str());
                return false;
            }
            continue;
        }
        unsigned long long address;
        if (!load_address(r, h, &s, physical_unset, name, section, &address, error))
            return false;
        LoadPiece piece = {"section " + section, address, s.offset, s.size, i};
        // Runs before the AVR test, so a section with bytes past the end of the file is an error
        // even if it would have been left out.
        if (s.offset > r->size || s.size > r->size - s.offset) {
            *error = format_text("%s: %s (file bytes 0x%llx-0x%llx) lies beyond the end of the file (%zu bytes): the "
                            "file is truncated or malformed; link it again",
                            name, piece.what.c_str(), s.offset, s.offset + s.size - 1, r->size);
            return false;
        }
        // Applies only when no names were given: a section asked for by name is kept even at these
        // addresses, which allows an image of EEPROM, for instance.
        if (count == 0 && h->machine == kElfMachineAvr && address >= kAvrOtherMemories) {
            note_left_out(image, section, address, s.size);
            continue;
        }
        pieces->push_back(piece);
    }
    for (size_t k = 0; k < count; k++) {
        if (!found[k]) {
            *error = format_text("%s: no section named %s (--section)", name, wanted[k]);
            return false;
        }
    }
    return true;
}

bool pieces_from_segments(const Reader* r, const Header* h, const char* name, std::vector<LoadPiece>* pieces,
                          LoadedImage* image, std::string* error)
{
    bool physical_unset = physical_addresses_unset(r, h);
    for (unsigned i = 0; i < h->phnum; i++) {
        Segment g = segment_at(r, h, i);
        // Only file bytes count. Memory beyond filesz, which a loader would fill with zeros, does
        // not become part of the image.
        if (g.type != kPtLoad || g.filesz == 0)
            continue;
        // The same choice of address as load_address makes, but for a whole segment, so no
        // distance has to be added.
        unsigned long long address = physical_unset ? g.vaddr : g.paddr;
        LoadPiece piece = {format_text("segment %u", i), address, g.offset, g.filesz, 0};
        if (g.offset > r->size || g.filesz > r->size - g.offset) {
            *error = format_text("%s: %s (file bytes 0x%llx-0x%llx) lies beyond the end of the file (%zu bytes): the "
                            "file is truncated or malformed; link it again",
                            name, piece.what.c_str(), g.offset, g.offset + g.filesz - 1, r->size);
            return false;
        }
        if (h->machine == kElfMachineAvr && address >= kAvrOtherMemories) {
            note_left_out(image, piece.what, address, g.filesz);
            continue;
        }
        pieces->push_back(piece);
    }
    return true;
}

// Checks the pieces, sorted by address, for overlaps, addresses past the
// class's last one (top) and the span limit, then copies them into
// image->bytes.
bool place_pieces(const unsigned char* data, const char* name, const ImageLayout* layout, unsigned long long top,
                  std::vector<LoadPiece>* pieces, LoadedImage* image, std::string* error)
{
    // Being stable, the sort keeps pieces with equal addresses in file order, so an overlap
    // message names them in the same order on each run.
    std::stable_sort(pieces->begin(), pieces->end(),
                     [](const LoadPiece& a, const LoadPiece& b) { return a.address < b.address; });
    // The list must not be empty; read_elf_image refuses an empty one before calling.
    const unsigned long long lowest = pieces->front().address;
    unsigned long long end = lowest;
    for (size_t i = 0; i < pieces->size(); i++) {
        const LoadPiece& p = (*pieces)[i];
        // Compares the last address, not the end, which could overflow. In ELF32, 0x100 bytes at
        // 0xFFFFFF00 just fit, since 0xFF <= 0xFF; one byte more is refused.
        if (p.address > top || p.size - 1 > top - p.address) {
            *error = format_text("%s: %s at 0x%llx with 0x%llx bytes runs past 0x%llx, the last address of ELF%d",
                                 name, p.what.c_str(), p.address, p.size, top, top == ~0ULL ? 64 : 32);
            return false;
        }
        // Looking at the previous piece is enough: the pieces are sorted and the earlier ones
        // passed this test, so end is the highest address used so far. A piece that starts exactly
        // at end is adjacent and allowed.
        if (i > 0 && p.address < end) {
            const LoadPiece& q = (*pieces)[i - 1];
            *error = format_text("%s: %s (%s) and %s (%s) overlap at their load addresses; fix the linker script", name,
                            q.what.c_str(), range_text(q.address, q.size).c_str(), p.what.c_str(),
                            range_text(p.address, p.size).c_str());
            return false;
        }
        // An end of 2^64 cannot be stored; the span check below refuses it.
        unsigned long long last = p.address + (p.size - 1);
        // last - lowest is the length minus one, hence >=. With a limit of 0x100, an image of
        // 0x100 bytes gives 0xFF and passes, and 0x101 bytes give 0x100 and fail. This also bounds
        // the allocation below, however far apart the addresses in the file are.
        if (last - lowest >= layout->span_limit) {
            // A piece that starts inside the slot makes the image too large;
            // one that starts beyond it is placed where no flash is.
            bool starts_inside = p.address - lowest < layout->span_limit;
            *error = format_text("%s: %s (%s) %s: the image from 0x%08llx to its end would be %llu bytes, more than %s%s",
                            name, p.what.c_str(), range_text(p.address, p.size).c_str(),
                            starts_inside ? "ends beyond the slot" : "lies beyond the slot", lowest,
                            last - lowest + 1, layout->limit_text,
                            starts_inside ? ""
                                          : " (a section for RAM linked without a load address? give it one in "
                                            "flash, e.g. AT> FLASH in the linker script, or choose sections with "
                                            "--section)");
            return false;
        }
        end = last + 1;
    }
    image->address = lowest;
    // Filling first leaves the fill byte in the gaps. Pieces of 0x10 bytes at 0x1000 and 8 bytes
    // at 0x1020 make an image of 0x28 bytes, with fill from 0x1010 to 0x101F.
    image->bytes.assign(static_cast<size_t>(end - lowest), layout->fill);
    for (const LoadPiece& p : *pieces)
        std::memcpy(image->bytes.data() + (p.address - lowest), data + p.offset, static_cast<size_t>(p.size));
    return true;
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

ElfFacts plain_elf_facts()
{
    ElfFacts facts = {1, 1, 0, 0, 0, 0};
    return facts;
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

namespace {

// Checks the ELF header and the tables it points to, and reads the header
// into *r and *h; false with *error set for what cannot be read.
bool open_elf(const unsigned char* data, size_t size, const char* name, size_t count,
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
    // Larger entries than the standard size are accepted, smaller ones not, as segment_at reads
    // the full standard layout. Without program headers the other fields are ignored.
    if (h->phnum > 0 && (h->phentsize < phentsize || !table_fits(r, h->phoff, h->phentsize, h->phnum))) {
        *error = format_text("%s: the program headers (%u of %u bytes at 0x%llx) are truncated or malformed", name,
                        h->phnum, h->phentsize, h->phoff);
        return false;
    }
    // A file with 0xff00 sections or more keeps the count in section 0.
    if (h->shoff != 0 && h->shnum == 0 && h->shentsize >= shentsize && table_fits(r, h->shoff, h->shentsize, 1)) {
        // The real count is in the size field of section 0 and the real name table index, marked
        // by 0xffff, in its link field. That one entry is checked against the file before it is
        // read.
        h->shnum = static_cast<unsigned>(get_word(r, h->shoff + (r->is64 ? 32 : 20)));
        if (h->shstrndx == 0xffff)
            h->shstrndx = static_cast<unsigned>(get(r, h->shoff + (r->is64 ? 40 : 24), 4));
    }
    // No section table: a count of 0 sends read_elf_image to the segments.
    if (h->shoff == 0)
        h->shnum = 0;
    // Has to follow the reading of section 0, since the count taken from there is as unchecked as
    // any other field.
    if (h->shnum > 0 && (h->shentsize < shentsize || !table_fits(r, h->shoff, h->shentsize, h->shnum))) {
        *error = format_text("%s: the section headers (%u of %u bytes at 0x%llx) are truncated or malformed", name,
                        h->shnum, h->shentsize, h->shoff);
        return false;
    }
    if (count > 0 && h->shnum == 0) {
        *error = format_text("%s: has no section headers, so --section cannot choose from it", name);
        return false;
    }
    return true;
}

}  // namespace

bool read_elf_image(const unsigned char* data, size_t size, const char* name, const ImageLayout* layout,
                    const char* const* sections, size_t count, LoadedImage* image, ElfFacts* facts,
                    std::string* error)
{
    Reader r;
    Header h;
    if (!open_elf(data, size, name, count, &r, &h, error))
        return false;

    // On failure *image may be partly changed, while *facts is written only once everything has
    // succeeded.
    image->left_out.clear();
    std::vector<LoadPiece> pieces;
    // Sections are preferred because they carry names for messages and for choosing. Segments
    // serve files whose section headers were stripped.
    bool read = h.shnum > 0 ? pieces_from_sections(&r, &h, name, sections, count, &pieces, image, error)
                            : pieces_from_segments(&r, &h, name, &pieces, image, error);
    if (!read)
        return false;
    if (pieces.empty()) {
        *error = format_text("%s: has no loadable bytes (no allocated section with contents%s)", name,
                        image->left_out.empty() ? "" : " in flash");
        return false;
    }
    if (!place_pieces(data, name, layout, top_address(&r), &pieces, image, error))
        return false;
    image->has_entry = true;
    // Passed on as the file states it, without a check that it lies inside the image.
    image->entry = h.entry;
    // These four are single bytes of the identification part, so byte order does not matter.
    // write_elf_image puts them back at the same places.
    facts->elf_class = data[4];
    facts->byte_order = data[5];
    facts->os_abi = data[7];
    facts->abi_version = data[8];
    facts->machine = static_cast<unsigned short>(h.machine);
    facts->flags = h.flags;
    return true;
}

bool read_elf_sections(const unsigned char* data, size_t size, const char* name, const char* const* sections,
                       size_t count, std::vector<ElfSection>* out, unsigned* shstrndx, std::string* error)
{
    Reader r;
    Header h;
    if (!open_elf(data, size, name, count, &r, &h, error))
        return false;
    out->clear();
    *shstrndx = h.shstrndx;
    // A file without section headers is no error here: the result is an empty list.
    if (h.shnum == 0)
        return true;
    // Only there to receive the notes on pieces left out, which are dropped; those sections stay
    // in the list with loaded false.
    LoadedImage unused;
    std::vector<LoadPiece> pieces;
    if (!pieces_from_sections(&r, &h, name, sections, count, &pieces, &unused, error))
        return false;
    // Starts at 0, unlike pieces_from_sections, so that (*out)[i] is section i. The loop below and
    // the link values in the entries depend on that.
    for (unsigned i = 0; i < h.shnum; i++) {
        Section s = section_at(&r, &h, i);
        ElfSection e = {static_cast<unsigned>(s.name), static_cast<unsigned>(s.type), s.flags, s.addr, s.offset,
                        s.size, s.link, s.info, s.addralign, s.entsize, false, 0, section_name(&r, &h, i, &s)};
        out->push_back(e);
    }
    for (const LoadPiece& p : pieces) {
        (*out)[p.section].loaded = true;
        (*out)[p.section].load_address = p.address;
    }
    return true;
}

bool elf_can_hold(const ElfFacts* facts, unsigned long long address, unsigned long long size)
{
    unsigned long long top = facts->elf_class == 2 ? ~0ULL : 0xFFFFFFFFULL;
    // Tests the last address, so a range that ends exactly at the top fits: in ELF32, 1 byte at
    // 0xFFFFFFFF does and 2 bytes do not. An empty range fits at any address.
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

bool write_elf_image(const ElfFacts* facts, unsigned long long entry, unsigned long long address,
                     const unsigned char* bytes, size_t size, const ByteSink* sink)
{
    // The headers before the image and the names and section headers after
    // it are made here, the image itself is handed on as it is.
    std::vector<unsigned char> head, tail;
    Writer w = {&head, facts->byte_order == 2, facts->elf_class == 2};
    const unsigned ehsize = w.is64 ? 64 : 52;
    const unsigned phentsize = w.is64 ? 56 : 32;
    const unsigned shentsize = w.is64 ? 64 : 40;
    const unsigned align = 16;
    // The segment's file offset is congruent to its address modulo the
    // alignment, as loaders expect.
    unsigned long long data_offset = (ehsize + phentsize + align - 1) / align * align + address % align;
    const char names[] = "\0.image\0.shstrtab";  // with its final NUL: 18 bytes
    // For ELF32 with 100 bytes at 0x08000004, the headers take 84 bytes, rounded up to 96, plus 4
    // for the address: the image starts at 100, the names at 200, and the section headers at 224,
    // the next multiple of 8 after 218.
    unsigned long long names_offset = data_offset + size;
    unsigned long long sh_offset = (names_offset + sizeof names + 7) / 8 * 8;

    head = {0x7f, 'E', 'L', 'F', facts->elf_class, facts->byte_order, 1 /* EV_CURRENT */, facts->os_abi,
            facts->abi_version};
    pad_to(&w, 16);
    put(&w, kEtExec, 2);
    put(&w, facts->machine, 2);
    put(&w, 1, 4);  // e_version
    put_word(&w, entry);
    // The program header follows the ELF header directly, so its offset equals the header size.
    put_word(&w, ehsize);  // e_phoff
    put_word(&w, sh_offset);
    put(&w, facts->flags, 4);
    put(&w, ehsize, 2);
    put(&w, phentsize, 2);
    put(&w, 1, 2);  // e_phnum
    put(&w, shentsize, 2);
    put(&w, 3, 2);  // e_shnum: none, .image, .shstrtab
    put(&w, 2, 2);  // e_shstrndx

    const unsigned flags = 5;  // PF_R | PF_X
    put(&w, kPtLoad, 4);
    // The flags word sits in second place in ELF64 and next to last in ELF32, hence the two
    // conditional writes, of which exactly one takes effect.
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
    // tail starts at names_offset in the finished file, so the file offset is reduced by that
    // amount.
    pad_to(&w, sh_offset - names_offset);
    tail.resize(tail.size() + shentsize, 0);
    const unsigned long long kShfExecinstr = 4;
    const unsigned long long section_flags[] = {kShfAlloc | kShfExecinstr, 0};
    // Positions in names: ".image" follows the leading NUL at 1, and ".shstrtab" follows the NUL
    // at 7. A changed name means new offsets here.
    const unsigned long long name_at[] = {1, 8};
    const unsigned long long type[] = {1, 3};  // SHT_PROGBITS, SHT_STRTAB
    const unsigned long long addr[] = {address, 0};
    const unsigned long long offset[] = {data_offset, names_offset};
    const unsigned long long length[] = {size, sizeof names};
    const unsigned long long alignment[] = {1, 1};
    // Writes sections 1 and 2. The field order is the same in both classes and only the word width
    // differs, so one sequence serves both; e_shstrndx above relies on .shstrtab being second.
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
    // Both buffers are complete before the first byte goes out. The order must match the offsets
    // computed above, and a piece the sink refuses stops the rest, leaving the earlier pieces
    // already delivered.
    return sink_put(sink, head.data(), head.size()) && sink_put(sink, bytes, size) &&
           sink_put(sink, tail.data(), tail.size());
}
