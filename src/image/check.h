// Whether a file holds a sealed image, as tailsum-check tells it: a file
// whose own bytes are sealed, or the image that a HEX, S-record, ELF, UF2
// or DFU-suffixed file puts into the device, as a programmer writes it;
// the likely cause of a failure. Nothing is printed here: the result says
// it all, for the program to print and for any other caller.
#ifndef TAILSUM_IMAGE_CHECK_H
#define TAILSUM_IMAGE_CHECK_H

#include "image/diagnosis.h"
#include "formats/image_format.h"

#include <cstddef>
#include <string>
#include <vector>

// The shortest sealed image: one byte and its trailer.
constexpr unsigned long long kMinImageBytes = 5;

struct CheckOptions {
    bool raw;                  // the file's own bytes only, whatever they hold
    unsigned char fill;        // the gaps of HEX, S-record and UF2 images (0xFF: erased flash)
    bool has_length;           // check the image's first `length` bytes only
    unsigned long long length;
    bool diagnose;             // name the cause of a failure
    bool mpeg2;                // also the CRC-32/MPEG-2 of the bytes judged (where they can be read again)
};

// The options of a plain check: formats recognised, gaps 0xFF, the whole
// image, with a diagnosis, without the CRC-32/MPEG-2.
CheckOptions default_check_options();

enum class CheckVerdict { sealed, not_sealed, unreadable };

struct CheckResult {
    CheckVerdict verdict;
    int error;                   // the errno of an unreadable file (ENOMEM: out of memory)
    ImageFormat format;          // what the checked image was found in
    bool has_address;            // the image's first address is known (not raw or DFU)
    unsigned long long address;
    unsigned long long length;   // the checked image's bytes (of a damaged file, the file's)
    unsigned int crc;            // their CRC from 0
    unsigned char last8[8];      // their last bytes (of fewer, at the end)
    bool has_last8;
    Diagnosis diagnosis;         // code null when no cause is known
    std::string problem;         // the words of the codes that are not a diagnosis of the bytes:
                                 // "malformed" (the reader's error), "shorter-than-length" and
                                 // "sealed-as-raw" (the file's own bytes sealed, not its image)
    bool diagnosed;              // the causes were tried (not without a diagnosis, nor on a
                                 // stream too long to keep)
    bool has_checks_with_fill;   // the image, not sealed, is with its gaps as checks_with_fill
    unsigned char checks_with_fill;
    bool has_mpeg2;              // with CheckOptions::mpeg2: the CRC-32/MPEG-2 (crc32_mpeg2 from
    unsigned int mpeg2;          // 0xFFFFFFFF) of the bytes judged, trailer included; none for a file
                                 // whose image was not judged (malformed, shorter than --length) and
                                 // a stream too long to keep
};

// A stream (a pipe) is kept in memory up to this size, to be decoded and
// diagnosed; a longer one is checked as its raw bytes, without a cause.
constexpr unsigned long long kKeptStreamBytes = 16ULL << 20;

// Each check needs the CRC's tables: soft_crc32_init must have run.

// Checks the size bytes at data, named name in the readers' messages.
void check_image_bytes(const unsigned char* data, size_t size, const char* name, const CheckOptions& options,
                       CheckResult* result);

// Checks the file open on fd from where it stands: a regular file from its
// start in pieces at once (and only read whole when its first bytes show a
// format to decode), any other file as a stream.
void check_image_descriptor(int fd, const char* name, const CheckOptions& options, CheckResult* result);

// Opens path, checks it and closes it; unreadable with the errno when it
// cannot be opened or read.
void check_image_path(const char* path, const CheckOptions& options, CheckResult* result);

// Judges bytes (in memory, or an image's pieces with the fill between
// them) as the raw bytes of an image at address, with the same judgement
// as a file's: the bytes read from a device's memory. options.raw and
// has_length are not looked at. The result's format is raw, with the address.
void check_memory_image(const ImageBytes& bytes, unsigned long long address, const CheckOptions& options,
                        CheckResult* result);

// The image that a file holds, as the check reads it: a HEX, S-record, ELF
// or UF2 file's decoded image, its gaps holding the fill (the bytes before
// a trailer that seals the file as raw bytes, when only those decode), the
// bytes before a DFU suffix whose CRC is right, else the file's own bytes.
// The pieces point into file (and image.decoded): move it, never copy it.
struct FileImage {
    ImageFormat format;              // raw also for a file whose DFU suffix's CRC is wrong
    std::vector<unsigned char> file; // the file's bytes
    bool has_address;                // a decoded image: at image.address; else its bytes have none
    LoadedImage image;               // its pieces, in address order (none for an empty file)
};

// Reads path whole (up to 4 GiB; EFBIG beyond) into *out, the gaps of a
// decoded image holding fill. Returns 0; or the errno of a file that cannot
// be opened or read (ENOMEM: out of memory); or -1 for a file of a format
// that does not decode, with *problem the reader's words, naming the file.
int read_file_image(const char* path, unsigned char fill, FileImage* out, std::string* problem);

#endif
