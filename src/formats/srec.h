// Motorola S-record as memory buffers: reading a file's records into the
// bytes they place, and writing an image as records into a sink. Pure
// functions: no file is read or written here.
#ifndef TAILSUM_SREC_H
#define TAILSUM_SREC_H

#include "formats/byte_sink.h"
#include "formats/loaded_image.h"

#include <cstddef>
#include <string>

// True when data starts as an S-record does: 'S', a record type (0 to 9
// but 4), and eight hexadecimal digits (the byte count, two address bytes
// and one more).
bool looks_like_srec(const unsigned char* data, size_t size);

// What a file's records said beside its data, for the caller to report.
struct SrecNotes {
    bool has_header;         // an S0 record was read; header holds its data bytes
    std::string header;      // as they are (usually a name), the first S0's
    unsigned data_types;     // the data record types seen: bit 1 for S1, 2 for S2, 3 for S3
    unsigned termination;    // 7, 8 or 9, or 0 when the file has none
    bool has_count;          // an S5 or S6 record was read (and matched)
};

// True when the termination record is of the data records' width (S9 after
// S1, S8 after S2, S7 after S3), or there is none. Some tools write
// another; the reader takes it, and the start address is the same.
bool srec_termination_matches(const SrecNotes* notes);

// Reads the records of data (size bytes, lines ending in LF or CRLF, named
// name in messages) into *image: the bytes from the lowest address, gaps
// holding layout->fill. Takes S0 (the header, into *notes), S1, S2 and S3
// (data at 16-, 24- and 32-bit addresses), S5 and S6 (the count of data
// records before them, which must match) and S7, S8 and S9 (the start
// address, kept as image->entry; a file may have none). False with *error
// set, naming the line, for a malformed record (not 'S' and digits, a byte
// count that is not the record's, a bad checksum, a record too short for
// its address), S4 or an unknown type, a count that does not match, data
// running past its record type's addresses, overlapping data, no data, a
// record after the termination, or data beyond layout->span_limit. notes
// may be null.
bool read_srec(const unsigned char* data, size_t size, const char* name, const ImageLayout* layout,
               LoadedImage* image, SrecNotes* notes, std::string* error);

// True when S-records can place size bytes at address: below 4 GiB.
bool srec_can_hold(unsigned long long address, unsigned long long size);

// The data record type write_srec uses: 1, 2 or 3, the smallest whose
// addresses hold both the image's last address and entry.
unsigned srec_data_type(unsigned long long address, unsigned long long size, unsigned long long entry);

// Writes into sink the records of bytes (size of them) at address: an S0
// holding header (its first 252 bytes, what one record holds), data
// records of srec_data_type with 32 bytes each, a count record (S5 up to
// 65,535 data records, S6 up to 16,777,215, none above), and the matching
// termination (S9, S8, S7) holding entry; uppercase digits, CRLF line ends.
// Check srec_can_hold first; entry too must be below 4 GiB (an ELF64
// entry may not be). False when the sink refused a piece.
bool write_srec(const char* header, unsigned long long entry, unsigned long long address, const unsigned char* bytes,
                size_t size, const ByteSink* sink);

#endif
