/*
 * Turns pairs of hexadecimal digits into bytes for the record formats. The readers walk the text
 * with next_record_line, check the digits and collect RecordData that still point into that text,
 * so it must stay in place until place_record_data has decoded it straight into the image.
 */
#include "formats/hex_digits.h"

#include <algorithm>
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
    for (size_t i = 0; i < count; i++)
        out[i] = static_cast<unsigned char>(hex_digit(text[2 * i]) << 4 | hex_digit(text[2 * i + 1]));
}

bool next_record_line(const unsigned char* data, size_t size, size_t* at, size_t* number, const unsigned char** line,
                      size_t* length)
{
    while (*at < size) {
        *line = data + *at;
        const unsigned char* newline = static_cast<const unsigned char*>(std::memchr(*line, '\n', size - *at));
        *length = newline != nullptr ? static_cast<size_t>(newline - *line) : size - *at;
        *at += *length + (newline != nullptr ? 1 : 0);
        // At most one CR is dropped, and a line that held nothing else then counts as blank.
        if (*length > 0 && (*line)[*length - 1] == '\r')
            --*length;
        // Raised before the blank test, so that messages give the line's true place in the file.
        ++*number;
        if (*length != 0)
            return true;
    }
    return false;
}

bool place_record_data(std::vector<RecordData>* records, const char* name, const ImageLayout* layout,
                       LoadedImage* image, std::string* error)
{
    // Records at equal addresses keep the file's order, so the overlap message names the later
    // line first.
    std::stable_sort(records->begin(), records->end(),
                     [](const RecordData& a, const RecordData& b) { return a.address < b.address; });
    const unsigned long long lowest = records->front().address;
    unsigned long long end = lowest;
    for (size_t i = 0; i < records->size(); i++) {
        const RecordData& r = (*records)[i];
        // Comparing with end is enough: an overlap returns at once, so end is where the previous
        // record stops.
        if (i > 0 && r.address < end) {
            const RecordData& p = (*records)[i - 1];
            *error = format_text("%s:%zu: data at %s overlaps that of line %zu (%s)", name, r.line,
                                 range_text(r.address, r.count).c_str(), p.line,
                                 range_text(p.address, p.count).c_str());
            return false;
        }
        end = std::max(end, r.address + r.count);
        if (end - lowest > layout->span_limit) {
            *error = format_text("%s:%zu: data at %s lies beyond the slot: the image from 0x%08llx to it would be "
                                 "%llu bytes, more than %s",
                                 name, r.line, range_text(r.address, r.count).c_str(), lowest, end - lowest,
                                 layout->limit_text);
            return false;
        }
    }
    image->address = lowest;
    // A span over the limit has been refused by now, before any allocation. Records of 4 bytes at
    // 0x100 and 0x108 give 12 bytes, of which 4 to 7 stay fill.
    image->bytes.assign(static_cast<size_t>(end - lowest), layout->fill);
    for (const RecordData& r : *records)
        decode_hex_pairs(r.digits, r.count, image->bytes.data() + (r.address - lowest));
    return true;
}
