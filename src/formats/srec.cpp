/*
 * Turns S-record text into image data and an image into S-record text. For reading, read_srec
 * hands take_s_record and its state to read_records; take_s_record has parse_s_record check a
 * line, then uses the result by type as header, data, a count to verify or the start address. For
 * writing, write_srec sends header, data, count and termination in that order, and put_s_record
 * builds the line and checksum of each. Lines must be taken in file order, because a count record
 * is compared with the data records counted so far.
 */
#include "formats/srec.h"
#include "formats/hex_digits.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// The address bytes of each record type; 0 for S4, which is reserved.
const unsigned kAddressBytes[10] = {2, 2, 3, 4, 0, 2, 3, 4, 3, 2};

// One line, without its line end, as a record.
struct Record {
    unsigned type;
    unsigned long long address;
    // Still digits, pointing into the line that was parsed, so the line must outlive the record.
    const unsigned char* data;  // 2 * count digits
    size_t count;               // data bytes, after the address
};

bool parse_s_record(const unsigned char* line, size_t length, const char* name, size_t number, Record* record,
                    std::string* error)
{
    // The shortest line let through has one pair after the type, so count is at least 1 below and
    // bytes[0] exists.
    if (length < 4 || line[0] != 'S' || line[1] < '0' || line[1] > '9' || length % 2 != 0) {
        *error = format_text("%s:%zu: not an S-record ('S', the type's digit, then pairs of hexadecimal digits)", name,
                             number);
        return false;
    }
    // The decoding below is not checked for failure, so a bad digit has to be found here, where
    // its column can be named.
    for (size_t i = 2; i < length; i++) {
        if (hex_digit(line[i]) < 0) {
            *error = format_text("%s:%zu: '%c' in column %zu is not a hexadecimal digit", name, number,
                                 line[i] >= 32 && line[i] < 127 ? line[i] : '?', i + 1);
            return false;
        }
    }
    unsigned char bytes[1 + 255];
    const size_t count = (length - 2) / 2;  // the byte count's byte and those it counts
    if (count > sizeof bytes) {
        *error = format_text("%s:%zu: the record is longer than any S-record (255 bytes after the count)", name,
                             number);
        return false;
    }
    decode_hex_pairs(line + 2, count, bytes);
    // The count leaves out its own byte: S9030000FC holds the 4 pairs 03 00 00 FC and says 3.
    if (bytes[0] + 1u != count) {
        *error = format_text("%s:%zu: the record's byte count says %u bytes but it holds %zu", name, number, bytes[0],
                             count - 1);
        return false;
    }
    // The checksum is the complement of the sum's low byte, the count byte included: 03 00 00 add
    // up to 3, which needs FC.
    unsigned sum = 0;
    for (size_t i = 0; i + 1 < count; i++)
        sum += bytes[i];
    const unsigned expected = ~sum & 0xFF;
    if (bytes[count - 1] != expected) {
        *error = format_text("%s:%zu: bad checksum 0x%02x, the record's bytes need 0x%02x", name, number,
                             bytes[count - 1], expected);
        return false;
    }
    record->type = static_cast<unsigned>(line[1] - '0');
    const unsigned width = kAddressBytes[record->type];
    if (width == 0) {
        *error = format_text("%s:%zu: unknown record type S4 (known: S0 to S3, S5 to S9)", name, number);
        return false;
    }
    // Count byte, address and checksum are the least a record can hold. Without this test the
    // subtraction for record->count could wrap.
    if (count < 1 + width + 1) {
        *error = format_text("%s:%zu: an S%u record holds at least %u bytes after its count, not %zu", name, number,
                             record->type, width + 1, count - 1);
        return false;
    }
    // The most significant byte comes first: 12 34 gives 0x1234.
    record->address = 0;
    for (unsigned i = 0; i < width; i++)
        record->address = record->address << 8 | bytes[1 + i];
    // Skips the type's two characters and the digits of count and address, which puts the data of
    // an S1 record at index 8.
    record->data = line + 2 + 2 * (1 + width);
    record->count = count - 2 - width;
    return true;
}

// What the reader gathers beside the data.
struct SrecCount {
    SrecNotes* notes;
    unsigned long long data_records;  // empty ones too, as the count records count them
};

bool take_s_record(void* state, const unsigned char* line, size_t length, const char* name, size_t number,
                   std::vector<RecordData>* data, bool* ends, LoadedImage* image, std::string* error)
{
    SrecCount* c = static_cast<SrecCount*>(state);
    SrecNotes* notes = c->notes;
    Record r;
    if (!parse_s_record(line, length, name, number, &r, error))
        return false;
    if (r.type == 0) {
        if (!notes->has_header) {
            notes->has_header = true;
            std::vector<unsigned char> header(r.count);
            decode_hex_pairs(r.data, r.count, header.data());
            notes->header.assign(header.begin(), header.end());
        }
    } else if (r.type <= 3) {
        // An S1 record has top 0x10000, so 2 bytes at 0xFFFE fit and 3 do not. The address has no
        // more bytes than top allows for, so the subtraction cannot wrap.
        const unsigned long long top = 1ULL << (8 * kAddressBytes[r.type]);
        if (r.count > top - r.address) {
            *error = format_text("%s:%zu: data at %s runs past 0x%llx, the last address of an S%u record", name,
                                 number, range_text(r.address, r.count).c_str(), top - 1, r.type);
            return false;
        }
        notes->data_types |= 1u << r.type;
        c->data_records++;
        // An empty record counts but places nothing, since a piece must hold at least one byte.
        if (r.count > 0)
            data->push_back({r.address, number, r.data, r.count});
    } else if (r.count != 0) {
        *error = format_text("%s:%zu: an S%u record holds no data after its %u address bytes, not %zu bytes", name,
                             number, r.type, kAddressBytes[r.type], r.count);
        return false;
    } else if (r.type <= 6) {
        // A count of data records; S5's 16 bits hold it modulo 65,536.
        const unsigned long long counted = r.type == 5 ? c->data_records & 0xFFFF : c->data_records;
        if (r.address != counted) {
            *error = format_text("%s:%zu: the count record says %llu data records, but %llu come before it", name,
                                 number, r.address, c->data_records);
            return false;
        }
        notes->has_count = true;
    } else {
        // Only types 7 to 9 get here: parse_s_record refused S4, and the branches above took the
        // rest.
        image->has_entry = true;
        image->entry = r.address;
        notes->termination = r.type;
        *ends = true;
    }
    return true;
}

}  // namespace

bool looks_like_srec(const unsigned char* data, size_t size)
{
    // The size test comes first because the loop reads up to data[9]. Only the shape is judged,
    // not the byte count or checksum.
    if (size < 10 || data[0] != 'S' || data[1] < '0' || data[1] > '9' || data[1] == '4')
        return false;
    for (size_t i = 2; i < 10; i++)
        if (hex_digit(data[i]) < 0)
            return false;
    return true;
}

bool srec_termination_matches(const SrecNotes* notes)
{
    if (notes->termination == 0)
        return true;
    const unsigned data_type = 10 - notes->termination;  // S9 -> S1, S8 -> S2, S7 -> S3
    // Exactly one data type may have been seen: a file mixing S1 and S2 has bits 1 and 2 set and
    // matches no termination. A file without data records matches whichever it has.
    return notes->data_types == 0 || notes->data_types == 1u << data_type;
}

bool read_srec(const unsigned char* data, size_t size, const char* name, const ImageLayout* layout,
               LoadedImage* image, SrecNotes* notes, std::string* error)
{
    static const RecordRules kRules = {"termination", nullptr, take_s_record};
    // Takes the notes when the caller passes null, so that take_s_record can write them without a
    // test. Either way they are cleared before reading starts.
    SrecNotes ignored;
    SrecCount state = {notes != nullptr ? notes : &ignored, 0};
    *state.notes = SrecNotes{false, std::string(), 0, 0, false};
    return read_records(data, size, name, &kRules, &state, layout, image, error);
}

bool srec_can_hold(unsigned long long address, unsigned long long size)
{
    // The address is tested first so that the subtraction cannot wrap; at 0xFFFFFFFF exactly one
    // byte still fits.
    return address <= 0xFFFFFFFFULL && size <= 0x100000000ULL - address;
}

unsigned srec_data_type(unsigned long long address, unsigned long long size, unsigned long long entry)
{
    // The termination record shares the data records' address width, so entry counts too: an image
    // ending at 0xFFFF with entry 0x10000 needs type 2.
    const unsigned long long highest = std::max(size > 0 ? address + size - 1 : address, entry);
    return highest <= 0xFFFF ? 1 : highest <= 0xFFFFFF ? 2 : 3;
}

namespace {

const char kDigits[] = "0123456789ABCDEF";

// Writes one record: type, address in width bytes, the data, the checksum,
// as digits, and CRLF.
bool put_s_record(unsigned type, unsigned width, unsigned long long address, const unsigned char* bytes, size_t count,
                  const ByteSink* sink)
{
    // Room for 'S' and the type, 256 bytes as digits (the count byte and the 255 it can count) and
    // CRLF. Callers must keep width + count + 1 within 255.
    unsigned char line[2 + 2 * 256 + 2];
    size_t at = 0;
    line[at++] = 'S';
    line[at++] = static_cast<unsigned char>('0' + type);
    unsigned sum = 0;
    auto put_byte = [&](unsigned value) {
        line[at++] = static_cast<unsigned char>(kDigits[(value >> 4) & 15]);
        line[at++] = static_cast<unsigned char>(kDigits[value & 15]);
        sum += value;
    };
    put_byte(static_cast<unsigned>(width + count + 1));
    for (unsigned i = width; i-- > 0;)
        put_byte(static_cast<unsigned>(address >> (8 * i)) & 0xFF);
    for (size_t i = 0; i < count; i++)
        put_byte(bytes[i]);
    // The complement is taken before put_byte adds the checksum itself to sum, so it covers count,
    // address and data only.
    put_byte(~sum & 0xFF);
    line[at++] = '\r';
    line[at++] = '\n';
    return sink_put(sink, line, at);
}

}  // namespace

bool write_srec(const char* header, unsigned long long entry, unsigned long long address, const unsigned char* bytes,
                size_t size, const ByteSink* sink)
{
    const size_t kHeaderRoom = 255 - 2 - 1;  // the byte count's limit less the address and checksum
    const size_t kDataBytes = 32;
    // A longer header is cut, as its length would not fit the one-byte count.
    const size_t header_length = std::min(std::strlen(header), kHeaderRoom);
    if (!put_s_record(0, 2, 0, reinterpret_cast<const unsigned char*>(header), header_length, sink))
        return false;
    const unsigned type = srec_data_type(address, size, entry);
    const unsigned width = type + 1;
    unsigned long long records = 0;
    // The last record takes what is left: 70 bytes go out as 32, 32 and 6. An image of no bytes
    // gives no data records and an S5 of 0.
    for (size_t done = 0; done < size; done += kDataBytes, records++) {
        if (!put_s_record(type, width, address + done, bytes + done, std::min(kDataBytes, size - done), sink))
            return false;
    }
    if (records <= 0xFFFF) {
        if (!put_s_record(5, 2, records, nullptr, 0, sink))
            return false;
    } else if (records <= 0xFFFFFF) {
        if (!put_s_record(6, 3, records, nullptr, 0, sink))
            return false;
    }
    // Type 1 ends with S9, 2 with S8 and 3 with S7. The width holds entry because srec_data_type
    // allowed for it.
    return put_s_record(10 - type, width, entry, nullptr, 0, sink);
}
