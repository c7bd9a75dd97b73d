// Why a file is not a sealed image: each known mix-up of CRC, byte order and
// padding is tried on the file's own bytes, and the first that explains its
// trailer exactly is named. Used by tailsum-check.
#ifndef TAILSUM_IMAGE_DIAGNOSIS_H
#define TAILSUM_IMAGE_DIAGNOSIS_H

#include "formats/loaded_image.h"

#include <cstddef>
#include <string>

// A file's bytes, to be read again: in memory (data), or an image's pieces
// with the fill between them (image), read in blocks made from them, or
// else a regular file read with pread from fd, from offset `from` on.
struct ImageBytes {
    const unsigned char* data;
    int fd;
    unsigned long long from;
    unsigned long long length;
    const LoadedImage* image;
};

// Copies n bytes from offset to out, retrying short reads of a file.
// Returns 0, the errno of a failed read, or ESTALE when the file ended early
// (it changed).
int read_image_bytes(const ImageBytes& bytes, unsigned long long offset, unsigned char* out, size_t n);

// A cause found. code is null when none explains the trailer.
struct Diagnosis {
    const char* code;
    bool has_byte_order;          // a CRC code: in which order the trailer holds it
    bool most_significant_first;
    bool has_padding;             // a padding code or sealed-twice: the image inside
    unsigned long long length;    // the image's bytes, fill excluded
    unsigned long long fill_count;
    unsigned fill;                // the fill byte
};

// The tries, in this order (the codes are a stable interface): erased,
// padded-after-seal, trailer-erased (a trailer of FFFFFFFF always gets one
// of these three), byte-order, crc32-iso-hdlc, crc32-jamcrc, inverted,
// crc32-mpeg-2, crc32-mpeg-2-words, crc32-bzip2, crc32-iscsi,
// crc-before-padding. crc is the CRC from 0 of all the file's bytes, as the
// check computed it; the file has at least 5 bytes. The first four CRC
// codes and fill ending in the trailer follow from crc and the file's last
// bytes; the others take one more read of the file, a regular file or an
// image's pieces in up to `parts` pieces at once. Returns 0, or the errno of
// a read that failed (ENOMEM where the blocks for an image's pieces could
// not be had); a file that changed since the check gets no cause.
int diagnose_image(const ImageBytes& bytes, unsigned int crc, int parts, Diagnosis* diagnosis);

// The CRC-32/MPEG-2 (crc32_mpeg2 from 0xFFFFFFFF, as a debugger's server
// answers qCRC) of all bytes.length bytes: read as diagnose_image reads
// them, in up to `parts` pieces at once; an image's gaps from their length,
// with no block of fill made. Returns 0, or the errno of a read that
// failed (ESTALE: the file ended early).
int image_bytes_mpeg2(const ImageBytes& bytes, int parts, unsigned int* mpeg2);

// How many pieces diagnose_image should read a regular file of size bytes
// in on this machine.
int diagnosis_parts_for(unsigned long long size);

// Whether a sealed image of length bytes, whose last 8 bytes are last8, is
// one sealed twice: a trailer of 00000000 after a sealed image (the bytes
// before the trailer check too) whose own trailer is not 00000000, which
// would be an image followed by zero padding. Fills *diagnosis if so.
bool diagnose_sealed_twice(const unsigned char last8[8], unsigned long long length, Diagnosis* diagnosis);

// What the cause is and what to do, in words, without the code.
std::string diagnosis_message(const Diagnosis& diagnosis);

#endif
