// What the text formats (Intel HEX, Motorola S-record) share: bytes as
// hexadecimal digits, two a byte, most significant first, either case; and
// the one loop over their record lines that places the records' data.
#ifndef TAILSUM_HEX_DIGITS_H
#define TAILSUM_HEX_DIGITS_H

#include "formats/loaded_image.h"

#include <cstddef>
#include <string>
#include <vector>

// The value of the digit c, or -1 when c is not a hexadecimal digit.
int hex_digit(unsigned char c);

// Decodes count bytes into out from 2 * count digits at text, which the
// caller has checked with hex_digit.
void decode_hex_pairs(const unsigned char* text, size_t count, unsigned char* out);

// A data record's bytes and where they go.
struct RecordData {
    unsigned long long address;
    size_t line;                  // the record's line, for messages
    const unsigned char* digits;  // 2 * count hexadecimal digits, checked
    size_t count;                 // at least 1
};

// How a text format's reader takes its records.
struct RecordRules {
    const char* end_record;   // the last record's name in messages: "end", "termination"
    const char* missing_end;  // the error of a file without one, or null where it may have none
    // Takes one record: its line without the line end (not blank), the
    // line's number from 1. Adds the record's data to *data and sets *ends
    // when no record may follow it; false with *error set for a record
    // that is not valid.
    bool (*take)(void* state, const unsigned char* line, size_t length, const char* name, size_t number,
                 std::vector<RecordData>* data, bool* ends, LoadedImage* image, std::string* error);
};

// Reads the records of data (size bytes, lines ending in LF or CRLF, the
// last may have none, blank lines skipped; named name in messages) through
// rules, which are handed state, then places their data into *image (see
// place_pieces), decoded into image->decoded. False with *error set,
// naming the line, for what rules->take refuses, a record after the last
// one, no data, a missing last record, overlapping data or an image the
// layout refuses.
bool read_records(const unsigned char* data, size_t size, const char* name, const RecordRules* rules, void* state,
                  const ImageLayout* layout, LoadedImage* image, std::string* error);

#endif
