/*
 * Turns a text of hexadecimal records into binary pieces with addresses, in two passes. The first
 * walks the lines and gives each to the format's own callback, which adds entries pointing at
 * digits still in the input text. The second, reached once the whole text is accepted, decodes
 * those digits into one buffer owned by the image and hands the pieces to the placement step.
 * Since decoding comes last, the input must stay in place until the call returns. Each piece
 * carries its record's line number, so that a placement fault can be reported by line.
 */
#include "formats/hex_digits.h"

#include <cstring>

int hex_digit(unsigned char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

void decode_hex_pairs(const unsigned char* text, size_t count, unsigned char* out)
{
    // Two digits make one byte, the first being the high half: '4' and 'F' give 4 << 4 | 15 =
    // 0x4F. The -1 for a bad digit is not looked for here, so checking comes first.
    for (size_t i = 0; i < count; i++)
        out[i] = static_cast<unsigned char>(hex_digit(text[2 * i]) << 4 | hex_digit(text[2 * i + 1]));
}

namespace {

// The next line of a record text of size bytes from *at that is not blank,
// without its line end: stores it in *line and *length, its number (blank
// lines counted) in *number, and moves *at past it. False at the end.
bool next_record_line(const unsigned char* data, size_t size, size_t* at, size_t* number, const unsigned char** line,
                      size_t* length)
{
    while (*at < size) {
        *line = data + *at;
        // The search is bounded by the bytes left, so a last line without a newline ends at size.
        const unsigned char* newline = static_cast<const unsigned char*>(std::memchr(*line, '\n', size - *at));
        *length = newline != nullptr ? static_cast<size_t>(newline - *line) : size - *at;
        *at += *length + (newline != nullptr ? 1 : 0);
        // Done after *at has moved by the full length, or the next line would start one byte
        // early. For "AB\r\n" the length is 3, *at moves by 4, then the length becomes 2.
        if (*length > 0 && (*line)[*length - 1] == '\r')
            --*length;
        ++*number;
        if (*length != 0)
            return true;
    }
    return false;
}

// The error of the placement's fault at piece `at`, naming the records'
// lines.
std::string record_placement_error(const LoadedImage* image, size_t at, const char* name, const ImageLayout* layout)
{
    // Overlap and gap are told against the piece before this one, so at must be at least 1 for
    // those two faults.
    const ImagePiece& p = image->pieces[at];
    const std::string range = range_text(p.address, p.size);
    if (image->fault == PlacementFault::overlap) {
        const ImagePiece& q = image->pieces[at - 1];
        return format_text("%s:%zu: data at %s overlaps that of line %zu (%s)", name, p.origin, range.c_str(),
                           q.origin, range_text(q.address, q.size).c_str());
    }
    // The distance runs from the end of the earlier piece: 16 bytes at 0x1000 followed by data at
    // 0x2000 gives 0x2000 - 0x1010 = 4080 bytes.
    if (image->fault == PlacementFault::gap) {
        const ImagePiece& q = image->pieces[at - 1];
        return format_text("%s:%zu: data at %s lies %llu bytes after that of line %zu (%s): the image from 0x%08llx "
                           "to its end would be %llu bytes, almost all of them fill (data for RAM, from a section "
                           "linked without a load address? give it one in flash, e.g. AT> FLASH in the linker script)",
                           name, p.origin, range.c_str(), p.address - (q.address + q.size), q.origin,
                           range_text(q.address, q.size).c_str(), image->address, image->size);
    }
    // For the last piece one range says it all; otherwise the message also names where the data
    // ends, as the image size it quotes counts up to there.
    if (at + 1 == image->pieces.size())
        return format_text("%s:%zu: data at %s lies beyond the slot: the image from 0x%08llx to it would be %llu "
                           "bytes, more than %s",
                           name, p.origin, range.c_str(), image->address, image->size, layout->limit_text);
    const ImagePiece& last = image->pieces.back();
    return format_text("%s:%zu: data at %s lies beyond the slot, as does the data after it, up to %s on line %zu: "
                       "the image from 0x%08llx to its end would be %llu bytes, more than %s",
                       name, p.origin, range.c_str(), range_text(last.address, last.size).c_str(), last.origin,
                       image->address, image->size, layout->limit_text);
}

}  // namespace

bool read_records(const unsigned char* data, size_t size, const char* name, const RecordRules* rules, void* state,
                  const ImageLayout* layout, LoadedImage* image, std::string* error)
{
    *image = LoadedImage{};
    std::vector<RecordData> records;
    size_t end_line = 0;
    size_t number = 0;
    size_t at = 0;
    const unsigned char* line;
    size_t length;
    while (next_record_line(data, size, &at, &number, &line, &length)) {
        // Lines are numbered from 1, so 0 in end_line means that no end record has been seen.
        // Blank lines after the end record never get here.
        if (end_line != 0) {
            *error = format_text("%s:%zu: a record after the %s record of line %zu", name, number, rules->end_record,
                                 end_line);
            return false;
        }
        bool ends = false;
        if (!rules->take(state, line, length, name, number, &records, &ends, image, error))
            return false;
        if (ends)
            end_line = number;
    }
    // Tested before the missing end record, so a file with neither is reported as having no data.
    if (records.empty()) {
        *error = format_text("%s: no data records: there is nothing to seal", name);
        return false;
    }
    if (end_line == 0 && rules->missing_end != nullptr) {
        *error = format_text("%s:%zu: %s", name, number, rules->missing_end);
        return false;
    }
    // The buffer gets its full size before any piece is made, because the pieces keep raw pointers
    // into it; growing it later could move the bytes and leave those pointers dangling.
    size_t total = 0;
    for (const RecordData& r : records)
        total += r.count;
    image->decoded.resize(total);
    image->pieces.reserve(records.size());
    unsigned char* out = image->decoded.data();
    for (const RecordData& r : records) {
        decode_hex_pairs(r.digits, r.count, out);
        // The pieces follow the order of the records in the file, and the line number goes in as
        // the piece's origin, which record_placement_error prints.
        image->pieces.push_back(ImagePiece{r.address, out, r.count, r.line});
        out += r.count;
    }
    size_t fault_at = 0;
    if (!place_pieces(layout, image, &fault_at)) {
        *error = record_placement_error(image, fault_at, name, layout);
        return false;
    }
    return true;
}
