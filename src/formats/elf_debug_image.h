// The sealed slot as an ELF file for a debugger: the input ELF kept whole
// (its symbols, debug information and section names and addresses) with
// the slot's bytes in its loadable sections and segments, and the place of
// a length field in the slot. Pure functions over buffers.
#ifndef TAILSUM_ELF_DEBUG_IMAGE_H
#define TAILSUM_ELF_DEBUG_IMAGE_H

#include "formats/byte_sink.h"

#include <cstddef>
#include <string>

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

// Writes into sink an ELF executable of the input's class, byte order,
// machine, flags, OS ABI and entry point that holds the whole input (data,
// size bytes, named name in messages) for a debugger and the slot's bytes
// for a loader:
// - every section of the input at its index, non-loadable ones (debug
//   information, symbol and string tables, comments, attributes) byte for
//   byte, so that the symbol table and every sh_link and sh_info still hold;
// - the sections that read_elf_image takes into the image (given the same
//   sections and count) at their own addresses, with the slot's bytes and,
//   each, a PT_LOAD whose physical address is the section's load address;
//   allocated sections it leaves out keep their addresses without bytes;
// - the slot's other bytes as sections of their own with a PT_LOAD each:
//   ".fill" for a gap between sections, ".padding" and ".trailer".
// Every PT_LOAD has as many file bytes as memory bytes, and the PT_LOADs'
// file bytes at their physical addresses are the slot, as are the loadable
// sections at their load addresses. False with *error set (naming the file)
// for an input that cannot be read or does not lie in the slot, or an
// output its class cannot hold; false too when the sink refuses a piece.
bool write_elf_debug_image(const unsigned char* data, size_t size, const char* name, const char* const* sections,
                           size_t count, const SealedSlot* slot, const ByteSink* sink, std::string* error);

// Finds the symbol named symbol in the ELF file in data and sets *offset to
// the slot offset of its four bytes: the symbol must be 4 bytes in size and
// lie in a section that read_elf_image takes into the image (given the same
// sections and count), within slot->image_size bytes from slot->address.
// False with *error set, naming the symbol, otherwise.
bool find_elf_length_field(const unsigned char* data, size_t size, const char* name, const char* const* sections,
                           size_t count, const char* symbol, const SealedSlot* slot, size_t* offset,
                           std::string* error);

#endif
