/*
 * Turns a check's result into words and into plain values for printing. check_fields fills the
 * struct and takes its message from check_message, which tries the causes in a fixed order and
 * returns at the first that applies. Both read the trailer from the second half of last8, and
 * nothing is kept between calls.
 */
#include "image/check_fields.h"

#include "crc/byte_order.h"
#include "crc/soft_crc32.h"
#include "formats/loaded_image.h"

#include <cerrno>
#include <cstring>

namespace {

// The CRC of the bytes before a trailer, what it should hold, from the CRC
// from 0 of them all: that CRC is the body's with the trailer added and four
// zero bytes fed.
unsigned int body_crc_of(unsigned int crc, unsigned int trailer) { return soft_crc32_unshift(crc, 4) ^ trailer; }

}  // namespace

const char* unreadable_reason(int error)
{
    return error == ENOMEM ? "out of memory" : std::strerror(error);
}

std::string check_message(const CheckResult& r)
{
    if (!r.problem.empty())
        return r.problem;
    if (r.diagnosis.code != nullptr)
        return diagnosis_message(r.diagnosis);
    // Comes after the two causes above, since a sealed image can carry one too (sealed-twice); an
    // unreadable file without a problem text also ends here, with an empty string.
    if (r.verdict != CheckVerdict::not_sealed)
        return std::string();
    if (r.has_checks_with_fill)
        return format_text("the image is sealed with 0x%02X in its gaps: check it with --fill 0x%02X",
                           r.checks_with_fill, r.checks_with_fill);
    if (r.length < kMinImageBytes)
        return format_text("%llu bytes: a sealed image has at least %llu", r.length, kMinImageBytes);
    if (!r.has_last8)
        return "the CRC of its bytes is not 0";
    const unsigned int trailer = load_le32(r.last8 + 4);
    const std::string text = format_text("the trailer 0x%08X is not the CRC of the bytes before it (0x%08X)", trailer,
                                         body_crc_of(r.crc, trailer));
    return r.diagnosed ? text + ", and no known mix-up explains it" : text;
}

CheckFields check_fields(const CheckResult& r)
{
    // Indexed by the verdict's numeric value, so the order must match the enumerators of
    // CheckVerdict.
    static const char* const statuses[] = {"OK", "FAILED", "unreadable"};
    const Diagnosis& d = r.diagnosis;
    CheckFields f = {};
    f.sealed = r.verdict == CheckVerdict::sealed;
    f.status = statuses[static_cast<int>(r.verdict)];
    // Returns early with the rest as zeroed above, so format, code and byte_order stay null.
    if (r.verdict == CheckVerdict::unreadable) {
        f.error = r.error;
        return f;
    }
    f.format = image_format_name(r.format);
    f.has_address = r.has_address;
    f.address = r.address;
    f.size = r.length;
    f.has_trailer = r.length >= 4 && r.has_last8;
    if (f.has_trailer) {
        f.trailer = load_le32(r.last8 + 4);
        f.crc = body_crc_of(r.crc, f.trailer);
    }
    f.code = d.code;
    f.message = check_message(r);
    if (d.code != nullptr && d.has_byte_order)
        f.byte_order = d.most_significant_first ? "most-significant-first" : "least-significant-first";
    f.has_length = d.code != nullptr && d.has_padding;
    f.length = d.length;
    // A padding cause can have no fill: trailer-erased gives a length with a fill_count of 0, so
    // has_length is true and has_fill false.
    f.has_fill = f.has_length && d.fill_count > 0;
    f.fill = d.fill;
    f.fill_length = d.fill_count;
    f.has_checks_with_fill = r.has_checks_with_fill;
    f.checks_with_fill = r.checks_with_fill;
    f.has_crc32_mpeg2 = r.has_mpeg2;
    f.crc32_mpeg2 = r.mpeg2;
    return f;
}
