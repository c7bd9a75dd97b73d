// ELF executables as memory buffers: the bytes that their loadable sections
// put into the device, and an ELF file of one loadable segment. Pure
// functions, independent of the host's byte order: no file is read here.
#ifndef TAILSUM_ELF_IMAGE_H
#define TAILSUM_ELF_IMAGE_H

#include "formats/byte_sink.h"
#include "formats/loaded_image.h"

#include <cstddef>
#include <string>
#include <vector>

// What an ELF written for an input keeps of it.
struct ElfFacts {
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

// The facts of an ELF32 little-endian file for no machine in particular,
// for an input that is not an ELF.
ElfFacts plain_elf_facts();

// True when data starts with the ELF magic; true for ar archives (static
// libraries) in the second.
bool is_elf(const unsigned char* data, size_t size);
bool is_ar_archive(const unsigned char* data, size_t size);

// Machine number of the 8-bit AVR, whose other memories (EEPROM, fuses, lock
// bits, signature) an ELF places from 0x800000.
const unsigned short kElfMachineAvr = 83;

// Reads the loadable bytes of the ELF executable (or object file) in data (size bytes, named
// name in messages) into *image, as objcopy -O binary --gap-fill makes them:
// the allocated sections with contents, at their load addresses (the
// segment's physical address, where a section lies in a PT_LOAD); without
// section headers the PT_LOAD segments' file bytes at theirs. With sections
// given (count names), only those sections; otherwise, for AVR, the areas
// from 0x800000 are left out and listed in image->left_out. The entry point
// goes to image->entry. False with *error set (naming the file, the section
// or segment and its addresses) for anything malformed, truncated,
// overlapping, empty or beyond layout->span_limit.
bool read_elf_image(const unsigned char* data, size_t size, const char* name, const ImageLayout* layout,
                    const char* const* sections, size_t count, LoadedImage* image, ElfFacts* facts,
                    std::string* error);

// A section header of an ELF file, its fields widened, and whether
// read_elf_image takes its bytes into the image, and where.
struct ElfSection {
    unsigned name_offset, type;
    unsigned long long flags, addr, offset, size;
    unsigned link, info;
    unsigned long long addralign, entsize;
    bool loaded;
    unsigned long long load_address;
    std::string name;  // "[index]" where the name table has none
};

// Section types and flags that readers of the headers test.
const unsigned kElfSectionNobits = 8;
const unsigned kElfSectionSymtab = 2;
const unsigned long long kElfSectionAlloc = 2;

// Reads the section headers of the ELF file in data (section 0 first) into
// *out and the index of its section name table into *shstrndx, marking the
// sections that read_elf_image, given the same sections and count, takes
// into the image. A file without section headers gives none. False with
// *error set for a file that read_elf_image refuses before placing the
// bytes.
bool read_elf_sections(const unsigned char* data, size_t size, const char* name, const char* const* sections,
                       size_t count, std::vector<ElfSection>* out, unsigned* shstrndx, std::string* error);

// True when an ELF of facts' class can hold size bytes at address.
bool elf_can_hold(const ElfFacts* facts, unsigned long long address, unsigned long long size);

// Hands to sink an ELF executable of facts' class, byte order, machine,
// flags and OS ABI, with entry point entry, holding bytes (size of them) as
// its one PT_LOAD segment, at virtual and physical address address, and as
// its one section, ".image": in three pieces, the headers, bytes as they
// are, and the names and section headers. False when the sink refused a
// piece. Check elf_can_hold first.
bool write_elf_image(const ElfFacts* facts, unsigned long long entry, unsigned long long address,
                     const unsigned char* bytes, size_t size, const ByteSink* sink);

#endif
