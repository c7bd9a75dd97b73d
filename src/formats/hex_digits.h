// What the text formats (Intel HEX, Motorola S-record) share: bytes as
// hexadecimal digits, two a byte, most significant first, either case; and
// the data of their records placed into one image.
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

// The next line of a record text of size bytes from *at that is not blank
// (blank lines, such as one at the end, carry nothing), without its line end
// (LF or CRLF; the last line may have none): stores it in *line and
// *length, its number (from 1, blank lines counted) in *number, and moves
// *at past it. False at the end of the text.
bool next_record_line(const unsigned char* data, size_t size, size_t* at, size_t* number, const unsigned char** line,
                      size_t* length);

// A data record's bytes and where they go.
struct RecordData {
    unsigned long long address;
    size_t line;                  // the record's line, for messages
    const unsigned char* digits;  // 2 * count hexadecimal digits, checked
    size_t count;
};

// Places the records' data (at least one record; the vector is sorted by
// address) into *image, from the lowest address, the gaps holding
// layout->fill. False with *error set, naming the file and the line, when
// two records overlap or the image would span more than layout->span_limit.
bool place_record_data(std::vector<RecordData>* records, const char* name, const ImageLayout* layout,
                       LoadedImage* image, std::string* error);

#endif
