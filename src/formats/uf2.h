// UF2 files as memory buffers: the flash bytes that their 512-byte blocks
// place, as a bootloader that takes the file writes them. Pure functions,
// independent of the host's byte order: no file is read here.
#ifndef TAILSUM_UF2_H
#define TAILSUM_UF2_H

#include "formats/loaded_image.h"

#include <cstddef>
#include <string>

// Every UF2 block is this long; its payload is at most kUf2MostPayload bytes.
constexpr size_t kUf2BlockBytes = 512;
constexpr size_t kUf2MostPayload = 476;

// The flags of a block that tell how to take it.
constexpr unsigned kUf2NotMainFlash = 0x00000001;  // left out: not for the main flash
constexpr unsigned kUf2FileContainer = 0x00001000; // a piece of a file, not flash

// True when data starts with a UF2 block: its two magic numbers at the
// start and the third at its end.
bool is_uf2(const unsigned char* data, size_t size);

// Reads the blocks of data (size bytes, named name in messages) into
// *image: the payloads of the blocks for the main flash, in address order
// whatever the blocks' order, gaps holding layout->fill; blocks flagged
// "not main flash" are left out. False with *error set, naming the block
// (counted from 0), for a file that is not whole blocks, a block whose magic
// numbers are wrong, a payload longer than a block holds, a file container
// block, overlapping payloads, no payload for the main flash, or data
// beyond layout->span_limit.
bool read_uf2(const unsigned char* data, size_t size, const char* name, const ImageLayout* layout,
              LoadedImage* image, std::string* error);

#endif
