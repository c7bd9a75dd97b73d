#include "files/check_image.h"
#include "files/file_crc.h"
#include "platform/file_helpers.h"
#include "crc/soft_crc32.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A file read as a stream (a pipe) is kept in memory up to this size, to be
// diagnosed if it fails; a longer one is checked as before but gets no
// diagnosis. Each page of it costs a fault (about 2.5 us on the VM this
// was measured on), which an OK pipe pays too.
constexpr unsigned long long kKeptStreamBytes = 16ULL << 20;

// Where a file's bytes can be found again for a diagnosis.
struct Rereadable {
    bool regular;            // a regular file: read again with pread
    unsigned long long from; // its first byte's offset
    unsigned char* kept;     // else its bytes kept in memory (to be freed), or null
};

// Reads the file whole and computes its CRC: a regular file in pieces at
// once; standard input that is a regular file from where it stands; any
// other file as a stream, kept in memory up to kKeptStreamBytes when a
// diagnosis may follow. Returns 0 or an errno.
int read_file(int fd, bool is_stdin, bool diagnose, Rereadable* again, ImageCheck* r)
{
    FileStatus st;
    *again = Rereadable{status_of_descriptor(fd, &st) && S_ISREG(st.st_mode), 0, nullptr};
    if (again->regular && is_stdin) {
        const off_t at = lseek(fd, 0, SEEK_CUR);
        again->regular = at >= 0;
        again->from = static_cast<unsigned long long>(at);
    }
    if (!again->regular || is_stdin) {
        r->has_last8 = true;
        const unsigned long long keep = again->regular || !diagnose ? 0 : kKeptStreamBytes;
        return crc_of_stream_kept(fd, keep, &again->kept, r->last8, &r->length, &r->crc);
    }
    const unsigned long long size = static_cast<unsigned long long>(st.st_size);
    int error = crc_of_regular_file(fd, size, crc_parts_for(size), &r->length, &r->crc);
    if (error == 0) {
        // One small read more: the trailer, for the results and sealed-twice.
        const size_t n = static_cast<size_t>(std::min<unsigned long long>(8, r->length));
        std::memset(r->last8, 0, 8);
        r->has_last8 = read_from(fd, r->last8 + 8 - n, n, static_cast<long long>(r->length - n)) ==
                       static_cast<long long>(n);
    }
    return error;
}

}  // namespace

ImageCheck unreadable_image(int error)
{
    return ImageCheck{ImageVerdict::unreadable, error, 0, 0, {}, false, {nullptr, false, false, false, 0, 0, 0}};
}

ImageCheck check_image_file(int fd, bool is_stdin, bool diagnose)
{
    ImageCheck r = unreadable_image(0);
    Rereadable again = {false, 0, nullptr};
    const int error = read_file(fd, is_stdin, diagnose, &again, &r);
    if (error != 0) {
        r.error = error;
    } else {
        r.verdict = r.length >= kMinImageBytes && r.crc == 0 ? ImageVerdict::sealed : ImageVerdict::not_sealed;
        diagnose = diagnose && r.length >= kMinImageBytes;
        if (diagnose && r.verdict == ImageVerdict::sealed && r.has_last8) {
            diagnose_sealed_twice(r.last8, r.length, &r.diagnosis);
        } else if (diagnose && r.verdict == ImageVerdict::not_sealed && (again.regular || again.kept != nullptr)) {
            const ImageBytes bytes = {again.kept, fd, again.from, r.length};
            if (diagnose_image(bytes, r.crc, again.regular ? diagnosis_parts_for(r.length) : 1, &r.diagnosis) != 0)
                r.diagnosis.code = nullptr;
        }
    }
    std::free(again.kept);
    return r;
}

unsigned int image_trailer(const ImageCheck& r)
{
    const unsigned char* t = r.last8 + 4;
    return t[0] | t[1] << 8 | t[2] << 16 | static_cast<unsigned int>(t[3]) << 24;
}

// The whole file's CRC has four zero bytes fed after the trailer was added.
unsigned int image_body_crc(const ImageCheck& r) { return soft_crc32_unshift(r.crc, 4) ^ image_trailer(r); }
