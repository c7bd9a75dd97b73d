/*
 * Reads and writes Intel HEX. For reading, the shared record loop calls take_hex_record for each
 * line, which checks the record and then acts on its type; a HexBase carried from line to line
 * holds the base address that later data records count from, so their order matters. Writing goes
 * the other way: the bytes are cut into short records, with a type 04 record put before data whose
 * upper address half differs from the one in force, and an end record closes the text.
 */
#include "formats/intel_hex.h"
#include "formats/hex_digits.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

// One line, without its line end, as a record: false with *error set when
// it is not one.
struct Record {
    unsigned count, offset, type;
    const unsigned char* data;  // 2 * count digits
    unsigned value;             // the first up to four data bytes, most significant first
};

bool parse_hex_record(const unsigned char* line, size_t length, const char* name, size_t number, Record* record,
                      std::string* error)
{
    // The shortest record is a colon and five bytes (count, two of offset, type, checksum), 11
    // characters in all.
    if (length < 11 || line[0] != ':' || (length - 1) % 2 != 0) {
        *error = format_text("%s:%zu: not an Intel HEX record (a colon, then pairs of hexadecimal digits)", name, number);
        return false;
    }
    unsigned char bytes[256 + 5];
    size_t count = (length - 1) / 2;
    // Keeps the decode below within bytes. The count field is one byte, so a valid record has at
    // most 255 + 5 = 260 bytes.
    if (count > sizeof bytes) {
        *error = format_text("%s:%zu: the record is longer than any Intel HEX record", name, number);
        return false;
    }
    // Every digit is checked before decode_hex_pairs, which does not check them; the data digits
    // that the record passes on are covered as well.
    for (size_t i = 1; i < length; i++) {
        if (hex_digit(line[i]) < 0) {
            *error = format_text("%s:%zu: '%c' in column %zu is not a hexadecimal digit", name, number,
                            line[i] >= 32 && line[i] < 127 ? line[i] : '?', i + 1);
            return false;
        }
    }
    decode_hex_pairs(line + 1, count, bytes);
    // The count leaves out the five other bytes: ":0100000041BE" holds six bytes and says 1.
    if (bytes[0] + 5u != count) {
        *error = format_text("%s:%zu: the record says %u data bytes but holds %zu", name, number, bytes[0],
                        count >= 5 ? count - 5 : 0);
        return false;
    }
    unsigned sum = 0;
    for (size_t i = 0; i < count; i++)
        sum += bytes[i];
    // The checksum makes all bytes add up to 0 modulo 256: in ":0100000041BE", 0x01 + 0x41 + 0xBE
    // = 0x100.
    if ((sum & 0xFF) != 0) {
        // Taking the whole sum from the checksum leaves the negative of the other bytes. With BF
        // in place of BE above, 0xBF - 0x101 gives 0xBE in the low byte.
        unsigned expected = (bytes[count - 1] - sum) & 0xFF;
        *error = format_text("%s:%zu: bad checksum 0x%02x, the record's bytes need 0x%02x", name, number,
                        bytes[count - 1], expected);
        return false;
    }
    record->count = bytes[0];
    record->offset = static_cast<unsigned>(bytes[1] << 8 | bytes[2]);
    record->type = bytes[3];
    // Skips the colon and the eight digits of count, offset and type. The pointer goes into the
    // input text, not into the local bytes, so it outlasts this call.
    record->data = line + 9;
    record->value = 0;
    // Data bytes 08 00 give 0x0800. The stop at four keeps the value within 32 bits.
    for (unsigned i = 0; i < record->count && i < 4; i++)
        record->value = record->value << 8 | bytes[4 + i];
    return true;
}

// Checks that a record of a type other than data has the length its type needs.
bool has_length(const Record* r, unsigned length, const char* name, size_t number, std::string* error)
{
    if (r->count == length)
        return true;
    *error = format_text("%s:%zu: a record of type %02X must hold %u data bytes, not %u", name, number, r->type, length,
                    r->count);
    return false;
}

// Where the data records' offsets count from, as records 02 and 04 set it.
struct HexBase {
    unsigned long long base;
    bool segment;  // type 02: offsets wrap within 64 KiB
};

bool take_hex_record(void* state, const unsigned char* line, size_t length, const char* name, size_t number,
                     std::vector<RecordData>* data, bool* ends, LoadedImage* image, std::string* error)
{
    HexBase* b = static_cast<HexBase*>(state);
    Record r;
    if (!parse_hex_record(line, length, name, number, &r, error))
        return false;
    switch (r.type) {
    case 0:
        // An empty data record is accepted but adds nothing, since a RecordData holds at least one
        // byte.
        if (r.count == 0)
            break;
        // At offset 0xFFFE with 4 bytes, two go to base + 0xFFFE and two to base itself, their
        // digits starting 4 characters on. With at most 255 bytes a record wraps no more than
        // once.
        if (b->segment && r.offset + r.count > 0x10000) {
            // Split where the offset wraps, as the segment base makes it.
            size_t first = 0x10000 - r.offset;
            data->push_back({b->base + r.offset, number, r.data, first});
            data->push_back({b->base, number, r.data + 2 * first, r.count - first});
        } else {
            // Data may end exactly at 0x100000000, its last byte then being at 0xffffffff.
            if (b->base + r.offset + r.count > 0x100000000ULL) {
                *error = format_text("%s:%zu: data at %s runs past 0xffffffff, the last address of Intel HEX", name,
                                     number, range_text(b->base + r.offset, r.count).c_str());
                return false;
            }
            data->push_back({b->base + r.offset, number, r.data, r.count});
        }
        return true;
    case 1:
        *ends = true;
        return has_length(&r, 0, name, number, error);
    case 2:
    case 4:
        // Each of these records replaces the base and the wrapping mode for the data after it.
        // Value 0x1000 gives 0x10000 as type 02, value 0x0800 gives 0x08000000 as type 04. The
        // length is checked afterwards, which is enough because a false result ends the reading.
        b->segment = r.type == 2;
        b->base = r.type == 2 ? static_cast<unsigned long long>(r.value) << 4
                              : static_cast<unsigned long long>(r.value) << 16;
        return has_length(&r, 2, name, number, error);
    case 3:
    case 5:
        image->has_entry = true;
        // Type 03 holds a segment and an offset: 0x12340005 gives 0x12340 + 5 = 0x12345. Type 05
        // is the address as it stands. A later record of either type overrides an earlier one.
        image->entry = r.type == 3 ? (static_cast<unsigned long long>(r.value >> 16) << 4) + (r.value & 0xFFFF)
                                   : r.value;
        return has_length(&r, 4, name, number, error);
    default:
        *error = format_text("%s:%zu: unknown record type %02X (known: 00 to 05)", name, number, r.type);
        return false;
    }
    return true;
}

}  // namespace

bool looks_like_intel_hex(const unsigned char* data, size_t size)
{
    // Looks at no more than the length of the shortest record, and leaves count and checksum to
    // the reader.
    if (size < 11 || data[0] != ':')
        return false;
    for (size_t i = 1; i < 11; i++)
        if (hex_digit(data[i]) < 0)
            return false;
    return true;
}

bool read_intel_hex(const unsigned char* data, size_t size, const char* name, const ImageLayout* layout,
                    LoadedImage* image, std::string* error)
{
    static const RecordRules kRules = {
        "end", "the file ends without an end record (:00000001FF); it may be cut short", take_hex_record};
    // Offsets count from 0 until a record sets a base. Being local, this state starts afresh with
    // each file.
    HexBase base = {0, false};
    return read_records(data, size, name, &kRules, &base, layout, image, error);
}

bool intel_hex_can_hold(unsigned long long address, unsigned long long size)
{
    // The first test keeps the subtraction from wrapping. One byte at 0xFFFFFFFF fits, two do not.
    return address <= 0xFFFFFFFFULL && size <= 0x100000000ULL - address;
}

namespace {

const char kDigits[] = "0123456789ABCDEF";

// Hands one record to sink: its bytes, then the checksum, as digits, and
// CRLF. False when the sink refused it.
bool put_hex_record(unsigned type, unsigned offset, const unsigned char* bytes, size_t count, const ByteSink* sink)
{
    // Room for the colon, two digits for each of 4 leading bytes, 255 data bytes and the checksum,
    // and CRLF; count must not exceed 255.
    unsigned char line[1 + 2 * (4 + 255 + 1) + 2];
    size_t at = 0;
    line[at++] = ':';
    unsigned sum = 0;
    auto put_byte = [&](unsigned value) {
        line[at++] = static_cast<unsigned char>(kDigits[(value >> 4) & 15]);
        line[at++] = static_cast<unsigned char>(kDigits[value & 15]);
        sum += value;
    };
    put_byte(static_cast<unsigned>(count));
    put_byte(offset >> 8 & 0xFF);
    put_byte(offset & 0xFF);
    put_byte(type);
    for (size_t i = 0; i < count; i++)
        put_byte(bytes[i]);
    // The argument is worked out before put_byte adds to sum. The outer mask turns 0x100 into 0
    // when the sum is already a multiple of 256.
    put_byte((0x100 - (sum & 0xFF)) & 0xFF);
    line[at++] = '\r';
    line[at++] = '\n';
    return sink_put(sink, line, at);
}

}  // namespace

bool write_intel_hex(unsigned long long address, const unsigned char* bytes, size_t size, const ByteSink* sink)
{
    // Matches the base of 0 that a reader starts with, so data below 0x10000 needs no type 04
    // record.
    unsigned long long upper = 0;
    for (size_t done = 0; done < size;) {
        unsigned long long at = address + done;
        if (at >> 16 != upper) {
            upper = at >> 16;
            // Two bytes hold the upper half only for addresses below 4 GiB, which
            // intel_hex_can_hold tests.
            unsigned char value[2] = {static_cast<unsigned char>(upper >> 8), static_cast<unsigned char>(upper)};
            if (!put_hex_record(4, 0, value, 2, sink))
                return false;
        }
        size_t count = std::min<size_t>(16, size - done);
        // Ends the record at a 64 KiB boundary, so that its offsets do not wrap: at 0xFFF8 it
        // takes 8 bytes, and the next round first writes a type 04 record with value 1.
        count = std::min<size_t>(count, static_cast<size_t>(0x10000 - (at & 0xFFFF)));
        if (!put_hex_record(0, static_cast<unsigned>(at & 0xFFFF), bytes + done, count, sink))
            return false;
        done += count;
    }
    // Written for size 0 too, where ":00000001FF" is the whole output.
    return put_hex_record(1, 0, nullptr, 0, sink);
}
