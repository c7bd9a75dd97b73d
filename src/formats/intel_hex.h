// Intel HEX as memory buffers: reading a file's records into the bytes they
// place, and writing an image as records. Pure functions: no file is read
// here.
#ifndef TAILSUM_INTEL_HEX_H
#define TAILSUM_INTEL_HEX_H

#include "formats/byte_sink.h"
#include "formats/loaded_image.h"

#include <cstddef>
#include <string>
#include <vector>

// True when data starts as an Intel HEX record does: a colon and ten
// hexadecimal digits.
bool looks_like_intel_hex(const unsigned char* data, size_t size);

// Reads the records of data (size bytes, lines ending in LF or CRLF, named
// name in messages) into *image: the bytes from the lowest address, gaps
// holding layout->fill. Takes record types 00 (data), 01 (end), 02 and 04
// (segment and linear base addresses), 03 and 05 (start addresses, kept as
// image->entry). False with *error set, naming the line, for a malformed
// record, a bad checksum, overlapping data, no data, a missing end record,
// records after it, or data beyond layout->span_limit.
bool read_intel_hex(const unsigned char* data, size_t size, const char* name, const ImageLayout* layout,
                    LoadedImage* image, std::string* error);

// True when Intel HEX can place size bytes at address: below 4 GiB.
bool intel_hex_can_hold(unsigned long long address, unsigned long long size);

// Hands to sink, one record a piece, the records of bytes (size of them) at
// address: 16 data bytes a record, none crossing a 64 KiB boundary, an
// extended linear address record (04) first when the upper 16 bits are not
// zero and wherever they change, and the end record; CRLF line ends. False
// when the sink refused a piece (nothing more is handed on). Check
// intel_hex_can_hold first.
bool write_intel_hex(unsigned long long address, const unsigned char* bytes, size_t size, const ByteSink* sink);

#endif
