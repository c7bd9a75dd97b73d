// ELF executables as memory buffers: an ELF file read once into its
// header's facts, its sections and segments and the pieces of its image;
// the bytes that its loadable sections put into the device; and an ELF
// file of one loadable segment. Pure functions, independent of the host's
// byte order: no file is read here.
#ifndef TAILSUM_ELF_IMAGE_H
#define TAILSUM_ELF_IMAGE_H

#include "formats/byte_sink.h"
#include "formats/loaded_image.h"

#include <cstddef>
#include <string>
#include <vector>

// The processor and ABI an ELF file is for: what an ELF written for an
// input takes from it.
struct ElfTarget {
    unsigned char elf_class;   // 1: ELF32, 2: ELF64
    unsigned char byte_order;  // 1: least significant byte first, 2: most
    unsigned char os_abi;
    unsigned char abi_version;
    unsigned short machine;
    unsigned int flags;
};

// The field of width bytes (at most 8) at at, in an ELF file's byte order
// (big_endian for ELFDATA2MSB), and the same field written.
unsigned long long elf_field(const unsigned char* at, unsigned width, bool big_endian);
void put_elf_field(unsigned char* at, unsigned long long value, unsigned width, bool big_endian);

// An ELF32 little-endian target for no machine in particular, for an input
// that is not an ELF.
ElfTarget plain_elf_target();

// True when data starts with the ELF magic; true for ar archives (static
// libraries) in the second.
bool is_elf(const unsigned char* data, size_t size);
bool is_ar_archive(const unsigned char* data, size_t size);

// Machine number of the 8-bit AVR, whose other memories (EEPROM, fuses, lock
// bits, signature) an ELF places from 0x800000.
const unsigned short kElfMachineAvr = 83;

// Section types and flags that readers of the headers test.
const unsigned kElfSectionNull = 0;
const unsigned kElfSectionSymtab = 2;
const unsigned kElfSectionStrtab = 3;
const unsigned kElfSectionNobits = 8;
const unsigned long long kElfSectionAlloc = 2;
const unsigned long long kElfSectionTls = 0x400;

// How the reader's words name the options that choose an ELF file's
// sections and its length field: as tailsum-pack's command line does (the
// default), or as the Python module's keywords.
struct ElfOptionWords {
    const char* sections;       // "no section named .x (--section)", "choose sections with --section"
    const char* length_symbol;  // "has no symbol image_length (--length-symbol)"
};
const ElfOptionWords kElfCommandLineWords = {"--section", "--length-symbol"};

// A section header of an ELF file, its fields widened, its name, and
// whether the image takes its bytes, and where.
struct ElfSection {
    unsigned name_offset, type;
    unsigned long long flags, addr, offset, size;
    unsigned link, info;
    unsigned long long addralign, entsize;
    std::string name;  // "[index]" where the name table gives none
    bool named;        // the name table holds a name at name_offset (an empty one too)
    bool loaded;
    unsigned long long load_address;
};

// A program header, its fields widened.
struct ElfSegment {
    unsigned type;
    unsigned long long offset, vaddr, paddr, filesz, memsz;
};

// File bytes that the image takes, at their load address.
struct ElfPiece {
    std::string what;  // "section .text" or "segment 1"
    unsigned long long address, offset, size;
    unsigned section;  // its index, 0 for a segment
};

// An ELF executable (or object file) read once: what the image, the ELF
// for a debugger and the length field are made from. It points into the
// file's bytes, which must outlive it.
struct ElfFile {
    const unsigned char* data;
    size_t size;
    std::string name;  // the file's, for messages
    ElfTarget target;
    unsigned type;  // e_type: 1 object file, 2 executable, 3 shared object
    unsigned long long entry;
    std::vector<ElfSection> sections;  // section 0 first; none without section headers
    std::vector<ElfSegment> segments;  // in the order of the program headers
    unsigned names_index;              // the section name table's index; 0 where none is usable
    std::vector<ElfPiece> pieces;      // the image's pieces, in the order of the headers
    std::vector<std::string> left_out; // pieces not taken, as "what (range)"
    ElfOptionWords option_words = kElfCommandLineWords;  // for the messages
};

// Reads the ELF file in data (size bytes, named name in messages) into
// *elf: its header, section and program headers, section names, and the
// pieces of its image as objcopy -O binary takes them: the allocated
// sections with contents, at their load addresses (the segment's physical
// address, where a section lies in a PT_LOAD); without section headers the
// PT_LOAD segments' file bytes at theirs. With sections given (count
// names), only those sections; otherwise, for AVR, the areas from 0x800000
// are left out and listed in elf->left_out. False with *error set (naming
// the file, the section or segment and its addresses) for anything
// malformed or truncated, or a section asked for that is missing or has no
// bytes. words name the options in these messages, and in those of
// read_elf_image and find_elf_length_field on *elf.
bool read_elf_file(const unsigned char* data, size_t size, const char* name, const char* const* sections,
                   size_t count, ElfFile* elf, std::string* error,
                   const ElfOptionWords& words = kElfCommandLineWords);

// Places the pieces of elf into *image, as objcopy -O binary --gap-fill
// makes them, with layout->fill between them; the entry point goes to
// image->entry. False with *error set for an image that is empty, whose
// pieces overlap or run past the class's last address, or that spans more
// than layout->span_limit.
bool read_elf_image(const ElfFile* elf, const ImageLayout* layout, LoadedImage* image, std::string* error);

// True when an ELF of target's class can hold size bytes at address.
bool elf_can_hold(const ElfTarget* target, unsigned long long address, unsigned long long size);

// Hands to sink an ELF executable of target's class, byte order, machine,
// flags and OS ABI, with entry point entry, holding bytes (size of them) as
// its one PT_LOAD segment, at virtual and physical address address, and as
// its one section, ".image": in three pieces, the headers, bytes as they
// are, and the names and section headers. False when the sink refused a
// piece. Check elf_can_hold first.
bool write_elf_image(const ElfTarget* target, unsigned long long entry, unsigned long long address,
                     const unsigned char* bytes, size_t size, const ByteSink* sink);

#endif
