#include "image/seal.h"
#include "files/file_crc.h"
#include "files/file_identity.h"
#include "files/stream_output.h"
#include "platform/file_helpers.h"
#include "crc/soft_crc32.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct ChecksumJob {
    const unsigned char* image;
    unsigned int length;
    unsigned int crc;
};

void checksum(void* context)
{
    auto* job = static_cast<ChecksumJob*>(context);
    job->crc = soft_crc32(job->image, static_cast<int>(job->length), 0);
}

// Computes the CRC of the mapped source into *crc. False when the source
// shrank under the checksum.
bool checksum_source(const unsigned char* image, unsigned int length, unsigned int* crc)
{
    ChecksumJob job = {image, length, 0};
    if (!read_mapping_guarded(checksum, &job))
        return false;
    *crc = job.crc;
    return true;
}

// The errno of a source that cannot be mapped: EISDIR for a folder.
int map_error(int fd, int error)
{
    FileStatus st;
    return status_of_descriptor(fd, &st) && S_ISDIR(st.st_mode) ? EISDIR : error;
}

// Opens and maps the source; on failure nothing is left open. Opening
// without blocking lets a FIFO reach the mapping, which refuses it, instead
// of waiting for a writer; for a regular file it changes nothing.
bool open_source(const char* src, int* fd, unsigned int* length, unsigned char** image, SealOutcome* out)
{
    *fd = open_file(src, O_RDONLY | O_NONBLOCK);
    if (*fd < 0) {
        *out = SealOutcome{SealStep::open_source, errno, -1, false, 0};
        return false;
    }
    errno = 0;
    MapResult mapped = map_file_to_memory(*fd, length, image);
    if (mapped != MapResult::mapped) {
        const int error = errno != 0 ? errno : EFBIG;  // a status read but too large
        *out = SealOutcome{mapped == MapResult::no_status ? SealStep::source_status : SealStep::map_source,
                           map_error(*fd, error), *fd, false, 0};
        close(*fd);
        return false;
    }
    return true;
}

// The source's status once it is mapped. False when it cannot be read or no
// longer has the mapped length: the mapping would then not hold the file.
bool take_source_status(int fd, unsigned int length, FileStatus* st)
{
    return status_of_descriptor(fd, st) && st->st_size == static_cast<long long>(length);
}

// True when the source still has the size and the modification and change
// times of the status taken before the checksum: any write, truncation or
// extension since then changes at least one of them.
bool source_unchanged(int fd, const FileStatus* before)
{
    FileStatus now;
    return status_of_descriptor(fd, &now) && same_size_and_times(&now, before);
}

// The image a run wrote, as the read-back must find it.
struct SealedImage {
    unsigned int length;  // of the source
    unsigned int crc;
    FileStatus dest;      // the destination's status, from the descriptor that wrote the copy
    bool created;         // the copy went into a file the path did not lead to before
    bool stream;          // the destination is a stream (stream_output.h): nothing to read back
};

// The four bytes of the trailer, least significant first.
void trailer_of(unsigned int crc, char trailer[4])
{
    for (int i = 0; i < 4; i++)
        trailer[i] = static_cast<char>((crc >> (8 * i)) & 0xFF);
}

// Writes the copy of the image to the stream dest names, then, if the
// source is as it was when the checksum began, the trailer: one descriptor
// for both, nothing truncated or created.
SealStep write_sealed_stream(const char* dest, int src_fd, const FileStatus* src_st, const unsigned char* image,
                             const SealedImage* sealed, int* error)
{
    std::string reason;
    int fd = open_stream_output(dest, &reason);
    if (fd < 0) {
        *error = errno;
        return SealStep::write_copy;
    }
    int count = static_cast<int>(sealed->length);
    char trailer[4];
    trailer_of(sealed->crc, trailer);
    SealStep step = SealStep::sealed;
    errno = 0;
    if (WriteFileDescriptor(fd, reinterpret_cast<const char*>(image), count) != count) {
        *error = errno;
        step = source_unchanged(src_fd, src_st) ? SealStep::write_copy : SealStep::source_changed;
    } else if (!source_unchanged(src_fd, src_st)) {
        step = SealStep::source_changed;
    } else if (WriteFileDescriptor(fd, trailer, 4) != 4) {
        *error = errno;
        step = SealStep::write_trailer;
    }
    if (!close_stream_output(fd) && step == SealStep::sealed) {
        *error = errno;
        step = SealStep::write_trailer;
    }
    return step;
}

// Writes the copy of the image, then, if the source is as it was when the
// checksum began, appends the CRC trailer to the same file. Fills in
// *sealed; returns the step it stopped at.
SealStep write_sealed_image(const char* dest, int src_fd, const FileStatus* src_st, const unsigned char* image,
                            SealedImage* sealed, int* error)
{
    // Writing where the path leads to the source would truncate the image
    // while it is mapped, or the file it is read from.
    FileStatus before;
    bool existed = status_of_path(dest, &before);
    if (existed && path_leads_to_file(dest, src_fd, src_st))
        return SealStep::same_file;
    // A device, a FIFO or a descriptor of this process is written as the
    // stream it is: never truncated, the trailer after the copy.
    sealed->stream = is_stream_output(dest);
    if (sealed->stream)
        return write_sealed_stream(dest, src_fd, src_st, image, sealed, error);
    int count = static_cast<int>(sealed->length);
    errno = 0;
    if (WriteFileAndStat(dest, reinterpret_cast<const char*>(image), count, &sealed->dest) != count) {
        *error = errno;
        // A source cut under the copy makes the write from its mapping fail.
        return source_unchanged(src_fd, src_st) ? SealStep::write_copy : SealStep::source_changed;
    }
    sealed->created = !existed || !same_device_and_inode(&before, &sealed->dest);
    if (!source_unchanged(src_fd, src_st))
        return SealStep::source_changed;
    char trailer[4];
    trailer_of(sealed->crc, trailer);
    // A destination that was not a regular file all the same (a FIFO put in
    // the file's place as it was opened) has no identity to keep: the
    // trailer goes wherever the path leads.
    errno = 0;
    int appended = S_ISREG(sealed->dest.st_mode) ? AppendToSameFile(dest, &sealed->dest, trailer, 4)
                                                  : AppendToFile(dest, trailer, 4);
    if (appended != 4) {
        *error = errno;
        return SealStep::write_trailer;
    }
    return SealStep::sealed;
}

// True when fd, at the end of its first length bytes, holds trailer.
bool ends_with_trailer(int fd, unsigned int length, const char trailer[4])
{
    char read_back[4];
    return read_from(fd, read_back, 4, length) == 4 && std::memcmp(read_back, trailer, 4) == 0;
}

// The CRC and length of the whole regular file fd, whose status is *st. A
// large image is read in pieces at once, as tailsum-check reads it, which on
// several cores takes a fraction of the time of one stream; a small one as a
// stream. Returns 0 or the errno of the read that failed.
int crc_of_sealed_file(int fd, const FileStatus* st, unsigned long long* length, unsigned int* crc)
{
    unsigned long long size = static_cast<unsigned long long>(st->st_size);
    int parts = crc_parts_for(size);
    return parts > 1 ? crc_of_regular_file(fd, size, parts, length, crc) : crc_of_stream(fd, length, crc);
}

// Reads the destination back by its path, whole, and tells whether it is
// still the regular file that took the copy, stored on the disk (the file
// synced, and its folder when this run created it), holding this run's
// sealed image: length + 4 bytes whose CRC from 0 is 0 and whose trailer is
// this run's CRC. This sees what the status compare cannot: writes to the
// source through another process's mapping, a destination replaced or cut
// before the trailer, a second run writing it at once, a disk that cannot
// store the data. Opening without blocking keeps a FIFO put in the
// destination's place from waiting for a writer.
bool sealed_image_reads_back(const char* dest, const SealedImage* sealed)
{
    int fd = open_file(dest, O_RDONLY | O_NONBLOCK);
    if (fd < 0)
        return false;
    FileStatus st;
    char trailer[4];
    trailer_of(sealed->crc, trailer);
    unsigned long long read_length;
    unsigned int crc;
    bool checks = status_of_descriptor(fd, &st) && same_regular_file(&st, &sealed->dest) && sync_file(fd) &&
                  (!sealed->created || sync_folder_of(dest)) && crc_of_sealed_file(fd, &st, &read_length, &crc) == 0 &&
                  read_length == sealed->length + 4ULL && crc == 0 && ends_with_trailer(fd, sealed->length, trailer);
    close(fd);
    return checks;
}

}  // namespace

SealOutcome seal_file(const char* src, const char* dest, void (*report_crc)(unsigned int crc, void* context),
                      void* context)
{
    int fd;
    SealedImage sealed = {};
    unsigned char* image;
    SealOutcome out = {SealStep::sealed, 0, -1, false, 0};
    if (!open_source(src, &fd, &sealed.length, &image, &out))
        return out;
    out.source_fd = fd;
    FileStatus src_st;
    if (!take_source_status(fd, sealed.length, &src_st) || !checksum_source(image, sealed.length, &sealed.crc)) {
        out.step = SealStep::source_changed;
    } else {
        out.has_crc = true;
        out.crc = sealed.crc;
        if (report_crc != nullptr)
            report_crc(sealed.crc, context);
        out.step = write_sealed_image(dest, fd, &src_st, image, &sealed, &out.error);
    }
    unmap_file(image, sealed.length);
    close(fd);
    // The last step of a run that wrote the whole image. A stream, or a
    // destination that was not a regular file when the copy was written (a
    // FIFO put in its place), has nothing to read back.
    if (out.step == SealStep::sealed && !sealed.stream && S_ISREG(sealed.dest.st_mode) &&
        !sealed_image_reads_back(dest, &sealed))
        out.step = SealStep::read_back;
    return out;
}
