// Small ELF files built from a table of sections and segments, for the
// tests of the ELF reader and of tailsum-pack, without a toolchain.
#ifndef TAILSUM_ELF_BUILDER_H
#define TAILSUM_ELF_BUILDER_H

#include <string>
#include <vector>

namespace elf_builder {

const unsigned kProgbits = 1, kNobits = 8;
const unsigned long long kAlloc = 2, kWrite = 1, kExec = 4, kTls = 0x400;
const unsigned kLoad = 1, kTlsSegment = 7;

struct Section {
    std::string name;
    unsigned type;
    unsigned long long flags;
    unsigned long long addr;
    std::string bytes;             // placed in the file, one after another
    unsigned long long size = 0;   // its size if not that of bytes: for NOBITS, or a size past the file
    unsigned link = 0;             // sh_link: the string table of a symbol table
    unsigned info = 0;             // sh_info: one past its last local symbol
    unsigned long long entsize = 0;
};

// A PT_LOAD (or a segment of another type) over the file bytes of
// sections first .. first + count - 1, or, with count 0, over bytes of its
// own.
struct Segment {
    unsigned long long vaddr, paddr;
    int first = 0, count = 0;
    std::string bytes = "";
    unsigned long long extra_memory = 0;  // memsz beyond filesz, as for .bss
    unsigned long long filesz = 0;        // a file size other than that of its bytes
    unsigned type = kLoad;
};

struct Recipe {
    bool is64 = false;
    bool big_endian = false;
    unsigned short machine = 40;  // EM_ARM
    unsigned short type = 2;      // ET_EXEC
    unsigned long long entry = 0;
    std::vector<Section> sections;  // without the null section, which is added
    std::vector<Segment> segments;
    bool section_headers = true;
    long names_index = -1;     // e_shstrndx, if not the index of the added .shstrtab
    unsigned section0_link = 0;  // sh_link of section 0: the name table's index for e_shstrndx 0xffff
};

inline void put(std::string* out, size_t at, unsigned long long value, unsigned width, bool big)
{
    if (out->size() < at + width)
        out->resize(at + width, '\0');
    for (unsigned i = 0; i < width; i++)
        (*out)[at + i] = static_cast<char>(value >> (big ? 8 * (width - 1 - i) : 8 * i));
}

inline std::string build(const Recipe& s)
{
    const bool b = s.big_endian;
    const unsigned word = s.is64 ? 8 : 4;
    const unsigned ehsize = s.is64 ? 64 : 52, phentsize = s.is64 ? 56 : 32, shentsize = s.is64 ? 64 : 40;
    std::string out(ehsize + phentsize * s.segments.size(), '\0');
    out[0] = 0x7f, out[1] = 'E', out[2] = 'L', out[3] = 'F';
    out[4] = static_cast<char>(s.is64 ? 2 : 1);
    out[5] = static_cast<char>(b ? 2 : 1);
    out[6] = 1;
    // Section bytes, one after another, then the segments' own bytes.
    std::vector<unsigned long long> offsets;
    for (const Section& sec : s.sections) {
        offsets.push_back(out.size());
        out += sec.bytes;
    }
    std::vector<unsigned long long> own;
    for (const Segment& seg : s.segments) {
        own.push_back(out.size());
        out += seg.bytes;
    }
    std::string names(1, '\0');
    std::vector<unsigned long long> name_at;
    for (const Section& sec : s.sections) {
        name_at.push_back(names.size());
        names += sec.name + '\0';
    }
    unsigned long long shstrtab_name = names.size();
    names += std::string(".shstrtab") + '\0';
    unsigned long long names_offset = out.size();
    out += names;
    while (out.size() % 8 != 0)
        out += '\0';
    unsigned long long shoff = out.size();
    size_t shnum = s.sections.size() + 2;
    if (s.section_headers)
        out.resize(out.size() + shnum * shentsize, '\0');

    put(&out, 16, s.type, 2, b);
    put(&out, 18, s.machine, 2, b);
    put(&out, 20, 1, 4, b);
    put(&out, 24, s.entry, word, b);
    put(&out, 24 + word, s.segments.empty() ? 0 : ehsize, word, b);
    put(&out, 24 + 2 * word, s.section_headers ? shoff : 0, word, b);
    size_t at = 24 + 3 * word + 4;
    put(&out, at, ehsize, 2, b);
    put(&out, at + 2, phentsize, 2, b);
    // 0xffff program headers or more: PN_XNUM, the count in section 0's sh_info.
    const bool phnum_in_section0 = s.segments.size() >= 0xffff && s.section_headers;
    put(&out, at + 4, phnum_in_section0 ? 0xffff : s.segments.size(), 2, b);
    put(&out, at + 6, shentsize, 2, b);
    put(&out, at + 8, s.section_headers ? shnum : 0, 2, b);
    put(&out, at + 10, !s.section_headers ? 0 : s.names_index >= 0 ? s.names_index : shnum - 1, 2, b);

    for (size_t i = 0; i < s.segments.size(); i++) {
        const Segment& seg = s.segments[i];
        unsigned long long offset = own[i], filesz = seg.filesz != 0 ? seg.filesz : seg.bytes.size();
        if (seg.count > 0) {
            offset = offsets[seg.first];
            filesz = 0;
            for (int k = seg.first; k < seg.first + seg.count; k++)
                filesz += s.sections[k].bytes.size();
        }
        size_t p = ehsize + i * phentsize;
        put(&out, p, seg.type, 4, b);
        if (s.is64) {
            put(&out, p + 4, 7, 4, b);
            put(&out, p + 8, offset, 8, b);
            put(&out, p + 16, seg.vaddr, 8, b);
            put(&out, p + 24, seg.paddr, 8, b);
            put(&out, p + 32, filesz, 8, b);
            put(&out, p + 40, filesz + seg.extra_memory, 8, b);
            put(&out, p + 48, 1, 8, b);
        } else {
            put(&out, p + 4, offset, 4, b);
            put(&out, p + 8, seg.vaddr, 4, b);
            put(&out, p + 12, seg.paddr, 4, b);
            put(&out, p + 16, filesz, 4, b);
            put(&out, p + 20, filesz + seg.extra_memory, 4, b);
            put(&out, p + 24, 7, 4, b);
            put(&out, p + 28, 1, 4, b);
        }
    }
    if (!s.section_headers)
        return out;
    auto section_header = [&](size_t index, unsigned long long name, unsigned type, unsigned long long flags,
                              unsigned long long addr, unsigned long long offset, unsigned long long size,
                              unsigned link = 0, unsigned info = 0, unsigned long long entsize = 0) {
        size_t p = shoff + index * shentsize;
        put(&out, p, name, 4, b);
        put(&out, p + 4, type, 4, b);
        put(&out, p + 8, flags, word, b);
        put(&out, p + 8 + word, addr, word, b);
        put(&out, p + 8 + 2 * word, offset, word, b);
        put(&out, p + 8 + 3 * word, size, word, b);
        put(&out, p + 8 + 4 * word, link, 4, b);
        put(&out, p + 12 + 4 * word, info, 4, b);
        put(&out, p + 16 + 5 * word, entsize, word, b);
    };
    section_header(0, 0, 0, 0, 0, 0, 0, s.section0_link, phnum_in_section0 ? s.segments.size() : 0);
    for (size_t i = 0; i < s.sections.size(); i++) {
        const Section& sec = s.sections[i];
        unsigned long long size = sec.size != 0 ? sec.size : sec.bytes.size();
        section_header(i + 1, name_at[i], sec.type, sec.flags, sec.addr, offsets[i], size, sec.link, sec.info, sec.entsize);
    }
    section_header(shnum - 1, shstrtab_name, 3, 0, 0, names_offset, names.size());
    return out;
}

// A symbol table entry of the recipe's class and byte order, for a section
// of kind kSymtab: by default (st_info 0x11) a global object.
const unsigned kSymtab = 2, kStrtab = 3;
const unsigned char kGlobalObject = 0x11, kLocalObject = 0x01, kWeakObject = 0x21;
inline std::string symbol(const Recipe& s, unsigned name, unsigned long long value, unsigned long long size,
                          unsigned section, unsigned char info = kGlobalObject)
{
    std::string out;
    const bool b = s.big_endian;
    if (s.is64) {
        put(&out, 0, name, 4, b);
        put(&out, 4, info, 1, b);
        put(&out, 5, 0, 1, b);
        put(&out, 6, section, 2, b);
        put(&out, 8, value, 8, b);
        put(&out, 16, size, 8, b);
    } else {
        put(&out, 0, name, 4, b);
        put(&out, 4, value, 4, b);
        put(&out, 8, size, 4, b);
        put(&out, 12, info, 1, b);
        put(&out, 13, 0, 1, b);
        put(&out, 14, section, 2, b);
    }
    return out;
}

// An ARM application as a linker lays it out: .text in flash at 0x08000000,
// .data run from RAM at 0x20000000 but stored after .text, .bss in RAM.
inline Recipe arm_application(bool is64 = false, bool big_endian = false)
{
    Recipe s;
    s.is64 = is64;
    s.big_endian = big_endian;
    s.entry = 0x08000009;
    s.sections = {{".text", kProgbits, kAlloc | kExec, 0x08000000, "TEXT-bytes-0123"},
                  {".data", kProgbits, kAlloc | kWrite, 0x20000000, "DATA"},
                  {".bss", kNobits, kAlloc | kWrite, 0x20000004, "", 64},
                  {".comment", kProgbits, 0, 0, "built by hand"}};
    s.segments = {{0x08000000, 0x08000000, 0, 1}, {0x20000000, 0x0800000f, 1, 1, "", 64}};
    return s;
}

// Section indices of debug_application() (section 0 is the null section).
const unsigned kDebugHeaderIndex = 2, kDebugTableIndex = 3, kDebugDataIndex = 4, kDebugBssIndex = 5;

// A Cortex-M application as a linker lays it out: the vector table, a
// small header with a length field, a gap before an aligned table, .data
// run from RAM but stored after the table, .bss, debug information and a
// symbol table: local symbols of other files first (one named as the
// length field, of another size; one as a weak global; two namesakes and
// no global; one alone), then the global ones.
inline Recipe debug_application(bool is64 = false, bool big_endian = false)
{
    Recipe s;
    s.is64 = is64;
    s.big_endian = big_endian;
    s.entry = 0x08000009;
    // Names at 1, 14, 22, 27, 35 and 41.
    const std::string strings = std::string("\0image_length\0counter\0wide\0initial\0twice\0table_word\0", 52);
    Recipe shape = s;  // for the symbols' class and byte order
    std::string locals = symbol(shape, 1, 0x08000020, 8, kDebugTableIndex, kLocalObject) +
                         symbol(shape, 27, 0x08000008, 4, kDebugHeaderIndex, kLocalObject) +
                         symbol(shape, 35, 0x08000008, 4, kDebugHeaderIndex, kLocalObject) +
                         symbol(shape, 35, 0x08000024, 4, kDebugTableIndex, kLocalObject) +
                         symbol(shape, 41, 0x08000028, 4, kDebugTableIndex, kLocalObject);
    std::string symbols = std::string(is64 ? 24 : 16, '\0') + locals +
                          symbol(shape, 1, 0x08000008, 4, kDebugHeaderIndex) +
                          symbol(shape, 14, 0x20000004, 4, kDebugBssIndex) +
                          symbol(shape, 22, 0x08000020, 8, kDebugTableIndex) +
                          symbol(shape, 27, 0x20000000, 4, kDebugDataIndex, kWeakObject);
    s.sections = {{".text", kProgbits, kAlloc | kExec, 0x08000000, "VECTORS!"},
                  {".header", kProgbits, kAlloc, 0x08000008, "LEN?"},
                  {".table", kProgbits, kAlloc, 0x08000020, "TABLE-0123456789"},
                  {".data", kProgbits, kAlloc | kWrite, 0x20000000, "DATA"},
                  {".bss", kNobits, kAlloc | kWrite, 0x20000004, "", 64},
                  {".debug_info", kProgbits, 0, 0, "debug-info-bytes"},
                  {".symtab", kSymtab, 0, 0, symbols, 0, 8, 6, is64 ? 24u : 16u},
                  {".strtab", kStrtab, 0, 0, strings},
                  {".comment", kProgbits, 0, 0, "built by hand"}};
    s.segments = {{0x08000000, 0x08000000, 0, 2}, {0x08000020, 0x08000020, 2, 1}, {0x20000000, 0x08000030, 3, 1, "", 64}};
    return s;
}

}  // namespace elf_builder

#endif
