// tailsum-check's check of one file: whether it is a sealed image, read
// whole, and, when it is not, the likely cause. Prints nothing.
#ifndef TAILSUM_CHECK_IMAGE_H
#define TAILSUM_CHECK_IMAGE_H

#include "files/image_diagnosis.h"

// The shortest sealed image: one byte and its trailer.
constexpr unsigned long long kMinImageBytes = 5;

enum class ImageVerdict { sealed, not_sealed, unreadable };

// What the check found out about one file.
struct ImageCheck {
    ImageVerdict verdict;
    int error;                  // the errno of an unreadable file
    unsigned long long length;  // bytes read
    unsigned int crc;           // their CRC from 0
    unsigned char last8[8];     // the last bytes (of fewer, at the end)
    bool has_last8;
    Diagnosis diagnosis;        // code null when no cause is known
};

// Checks the file open as fd: a regular file read in pieces at once;
// standard input (is_stdin) that is a regular file from where it stands;
// any other file as a stream, kept in memory up to 16 MiB to be diagnosed.
// With diagnose, a file that fails is read again to name the likely cause,
// and a sealed one is checked for being sealed twice; without it nothing
// is kept. soft_crc32_init must have run.
ImageCheck check_image_file(int fd, bool is_stdin, bool diagnose);

// The result for a file that could not be opened, with its errno.
ImageCheck unreadable_image(int error);

// The trailer as tailsum reads it (has_last8 and at least 4 bytes), and the
// CRC it should hold: that of the bytes before it.
unsigned int image_trailer(const ImageCheck& check);
unsigned int image_body_crc(const ImageCheck& check);

#endif
