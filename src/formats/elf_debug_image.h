// The sealed slot as an ELF file for a debugger: the input ELF kept whole
// (its symbols, debug information and section names and addresses) with
// the slot's bytes in its loadable sections and segments, laid out first
// and then written; and the place of a length field in the slot. Pure
// functions over buffers and the ELF file read once.
#ifndef TAILSUM_ELF_DEBUG_IMAGE_H
#define TAILSUM_ELF_DEBUG_IMAGE_H

#include "formats/byte_sink.h"
#include "formats/elf_image.h"

#include <cstddef>
#include <string>
#include <vector>

// A sealed slot as tailsum-pack makes it from an ELF input: at address,
// the image (image_size bytes, the input's loadable sections and the fill
// between them), then the padding, then the 4-byte trailer; size bytes in
// all.
struct SealedSlot {
    const unsigned char* bytes;
    size_t size;
    size_t image_size;
    unsigned long long address;
};

// Bytes of the input that the ELF file for a debugger holds at offset.
struct ElfDebugCopy {
    unsigned long long offset;
    const unsigned char* bytes;
    unsigned long long size;
};

// The ELF file for a debugger, laid out: the bytes made for it and where
// the slot's and the input's go, in the order of the file, zeros between
// them. It points into the slot's bytes and the input's, which must
// outlive it.
struct ElfDebugLayout {
    std::vector<unsigned char> head;  // the ELF header and the program headers, at offset 0
    unsigned long long slot_offset;
    SealedSlot slot;
    std::vector<ElfDebugCopy> copies;  // the input's other sections, after the slot
    unsigned long long names_offset;
    std::vector<unsigned char> names;  // the section name table
    unsigned long long section_headers_offset;
    std::vector<unsigned char> section_headers;
};

// Lays out an ELF executable of the input's class, byte order, machine,
// flags, OS ABI and entry point that holds the whole input for a debugger
// and the slot's bytes for a loader:
// - every section of the input at its index, non-loadable ones (debug
//   information, symbol and string tables, comments, attributes) byte for
//   byte, so that the symbol table and every sh_link and sh_info still hold;
// - the sections in the image at their own addresses, with the slot's
//   bytes and, each, a PT_LOAD whose physical address is the section's
//   load address; allocated sections left out keep their addresses without
//   bytes;
// - the thread-local ones among them also in a PT_TLS at their load
//   addresses, as readers that place such sections by it (objcopy, gdb)
//   want;
// - the slot's other bytes as sections of their own with a PT_LOAD each:
//   ".fill" for a gap between sections, ".padding" and ".trailer";
// - a section name table that names every section: the input's, with the
//   added names after it, or, where the input has none usable, one of its
//   own, naming the input's sections as elf->sections does.
// Every PT_LOAD has as many file bytes as memory bytes, and the PT_LOADs'
// file bytes at their physical addresses are the slot, as are the loadable
// sections at their load addresses. False with *error set (naming the file)
// for an input whose sections cannot be copied or do not lie in the slot,
// or an output its class cannot hold.
bool lay_out_elf_debug_image(const ElfFile* elf, const SealedSlot* slot, ElfDebugLayout* layout,
                             std::string* error);

// Hands the file laid out to sink; false when the sink refuses a piece.
bool write_elf_debug_image(const ElfDebugLayout* layout, const ByteSink* sink);

// Finds the symbol named symbol in elf and sets *offset to the slot offset
// of its four bytes: its one global (or weak) definition, else its one
// local one; several global ones, or several local ones and no global, are
// refused as ambiguous, naming their addresses. The symbol must be 4 bytes
// in size and lie in a section in the image, within slot->image_size bytes
// from slot->address. False with *error set, naming the symbol, otherwise.
bool find_elf_length_field(const ElfFile* elf, const char* symbol, const SealedSlot* slot, size_t* offset,
                           std::string* error);

#endif
