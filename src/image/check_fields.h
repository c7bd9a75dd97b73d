// A check's result in words and as plain fields: why a file is unreadable,
// the cause of a failure in words, and the fields that every front end
// renders in its own way (tailsum-check's lines and --json, the Python
// module's CheckResult).
#ifndef TAILSUM_IMAGE_CHECK_FIELDS_H
#define TAILSUM_IMAGE_CHECK_FIELDS_H

#include "image/check.h"

#include <string>

// Why a file is unreadable, in words: strerror's, but "out of memory" for
// ENOMEM, which an allocation that failed gives.
const char* unreadable_reason(int error);

// The cause in words, without the code: the problem's or the diagnosis's
// message; for a failed image without either, why it fails (the --fill
// that makes it check, or what its trailer holds against the CRC it should
// hold); empty for a sealed image without a cause.
std::string check_message(const CheckResult& result);

// A result's fields as plain values, for each front end to render in its
// own way (tailsum-check --json, the Python module's CheckResult).
struct CheckFields {
    bool sealed;
    const char* status;           // "OK", "FAILED" or "unreadable"
    int error;                    // of an unreadable file, its errno
    const char* format;           // image_format_name's; null for an unreadable file
    bool has_address;
    unsigned long long address;   // the image's first address
    unsigned long long size;      // the checked image's bytes
    bool has_trailer;             // at least 4 bytes
    unsigned int trailer;         // the last four, as tailsum reads them
    unsigned int crc;             // the CRC of the bytes before them, what the trailer should hold
    const char* code;             // the cause's, or null
    std::string message;          // check_message's
    const char* byte_order;       // a CRC cause's: "least-significant-first" or "most-significant-first"; else null
    bool has_length;              // a padding cause's: the image inside, fill excluded
    unsigned long long length;
    bool has_fill;                // with fill_length bytes `fill` after the image inside
    unsigned fill;
    unsigned long long fill_length;
    bool has_checks_with_fill;    // the fill with which the image is sealed
    unsigned checks_with_fill;
    bool has_crc32_mpeg2;         // the CRC-32/MPEG-2 of the bytes judged, where it was computed
    unsigned int crc32_mpeg2;
};

CheckFields check_fields(const CheckResult& result);

#endif
