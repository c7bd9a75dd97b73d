// tailsum: writes an exact copy of a file followed by a four-byte CRC-32
// trailer, least significant byte first. Every message goes to standard
// output; the exit status is 1 when this run's sealed image was written
// completely, read back from the file that took it, and stored on the disk,
// and 255 on every failure.
#include "files/file_crc.h"
#include "platform/file_helpers.h"
#include "files/file_identity.h"
#include "crc/soft_crc32.h"
#include "platform/program_platform.h"
#include "programs/crc_choice.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// The exit statuses: 1 when the sealed image was written, read back and
// stored; -1 (255 as a shell sees it) on every failure.
static const int kSealed = 1;
static const int kFailed = -1;

void print_help()
{
    std::printf("tailsum src_file_name dest_file_name\n");
    std::fflush(stdout);
}

static void line_feed_and_flush()
{
    std::printf("\n");
    std::fflush(stdout);
}

static int report_usage_error()
{
    std::printf(" arg error, arg format :\n");
    line_feed_and_flush();
    print_help();
    return kFailed;
}

struct ChecksumJob {
    const unsigned char* image;
    unsigned int length;
    unsigned int crc;
};

static void checksum(void* context)
{
    auto* job = static_cast<ChecksumJob*>(context);
    job->crc = soft_crc32(job->image, static_cast<int>(job->length), 0);
}

// Computes the CRC of the mapped source into *crc. False when the source
// shrank under the checksum.
static bool checksum_source(const unsigned char* image, unsigned int length, unsigned int* crc)
{
    ChecksumJob job = {image, length, 0};
    if (!read_mapping_guarded(checksum, &job))
        return false;
    *crc = job.crc;
    return true;
}

static void echo_paths(const char* src, const char* dest)
{
    std::printf("src_file_name is : %s\n", src);
    std::printf("dest_file_name is : %s", dest);
    line_feed_and_flush();
}

// Opens and maps the source; on failure nothing is left open. Opening
// without blocking lets a FIFO reach the mapping, which refuses it, instead
// of waiting for a writer; for a regular file it changes nothing.
static bool open_source(const char* src, int* fd, unsigned int* length, unsigned char** image)
{
    *fd = open_file(src, O_RDONLY | O_NONBLOCK);
    if (*fd < 0) {
        std::printf("open src file error");
        return false;
    }
    MapResult mapped = map_file_to_memory(*fd, length, image);
    if (mapped != MapResult::mapped) {
        std::printf(mapped == MapResult::no_status ? "(ERROR)fstat %d" : "[ERROR]mmap %d", *fd);
        close(*fd);
        std::printf("map file fail \n");
        return false;
    }
    return true;
}

static void report_source_changed() { std::printf("src file changed \n"); }

// The source's status once it is mapped. False when it cannot be read or no
// longer has the mapped length: the mapping would then not hold the file.
static bool take_source_status(int fd, unsigned int length, FileStatus* st)
{
    return status_of_descriptor(fd, st) && st->st_size == static_cast<long long>(length);
}

// True when the source still has the size and the modification and change
// times of the status taken before the checksum: any write, truncation or
// extension since then changes at least one of them.
static bool source_unchanged(int fd, const FileStatus* before)
{
    FileStatus now;
    return status_of_descriptor(fd, &now) && same_size_and_times(&now, before);
}

static void report_crc(unsigned int crc)
{
    std::printf("crc is %u", crc);
    line_feed_and_flush();
}

// The image a run wrote, as the read-back must find it.
struct SealedImage {
    unsigned int length;  // of the source
    unsigned int crc;
    FileStatus dest;      // the destination's status, from the descriptor that wrote the copy
    bool created;         // the copy went into a file the path did not lead to before
};

// The four bytes of the trailer, least significant first.
static void trailer_of(unsigned int crc, char trailer[4])
{
    for (int i = 0; i < 4; i++)
        trailer[i] = static_cast<char>((crc >> (8 * i)) & 0xFF);
}

// Writes the copy of the image, then, if the source is as it was when the
// checksum began, appends the CRC trailer to the same file. Fills in
// *sealed and returns the exit status.
static int write_sealed_image(const char* dest, int src_fd, const FileStatus* src_st,
                              const unsigned char* image, SealedImage* sealed)
{
    // Writing where the path leads to the source would truncate the image
    // while it is mapped, or the file it is read from.
    FileStatus before;
    bool existed = status_of_path(dest, &before);
    if (existed && path_leads_to_file(dest, src_fd, src_st)) {
        std::printf("dest file is src file \n");
        return kFailed;
    }
    int count = static_cast<int>(sealed->length);
    if (WriteFileAndStat(dest, reinterpret_cast<const char*>(image), count, &sealed->dest) != count) {
        // A source cut under the copy makes the write from its mapping fail.
        if (source_unchanged(src_fd, src_st))
            std::printf("write fail \n");
        else
            report_source_changed();
        return kFailed;
    }
    sealed->created = !existed || !same_device_and_inode(&before, &sealed->dest);
    if (!source_unchanged(src_fd, src_st)) {
        report_source_changed();
        return kFailed;
    }
    char trailer[4];
    trailer_of(sealed->crc, trailer);
    // A destination that is not a regular file (a device, a FIFO) has no
    // identity to keep: the trailer goes wherever the path leads.
    int appended = S_ISREG(sealed->dest.st_mode) ? AppendToSameFile(dest, &sealed->dest, trailer, 4)
                                                  : AppendToFile(dest, trailer, 4);
    if (appended != 4) {
        std::printf("write crc fail ");
        line_feed_and_flush();
        return kFailed;
    }
    return kSealed;
}

// Checksums the mapped source, reports the CRC and writes the sealed image.
// Fills in *sealed and returns the exit status.
static int seal(int fd, const unsigned char* image, const char* dest, SealedImage* sealed)
{
    FileStatus src_st;
    if (!take_source_status(fd, sealed->length, &src_st) || !checksum_source(image, sealed->length, &sealed->crc)) {
        report_source_changed();
        return kFailed;
    }
    report_crc(sealed->crc);
    return write_sealed_image(dest, fd, &src_st, image, sealed);
}

// True when fd, at the end of its first length bytes, holds trailer.
static bool ends_with_trailer(int fd, unsigned int length, const char trailer[4])
{
    char read_back[4];
    return read_from(fd, read_back, 4, length) == 4 && std::memcmp(read_back, trailer, 4) == 0;
}

// The CRC and length of the whole regular file fd, whose status is *st. A
// large image is read in pieces at once, as tailsum-check reads it, which on
// several cores takes a fraction of the time of one stream; a small one as a
// stream. Returns 0 or the errno of the read that failed.
static int crc_of_image(int fd, const FileStatus* st, unsigned long long* length, unsigned int* crc)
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
static bool sealed_image_reads_back(const char* dest, const SealedImage* sealed)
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
                  (!sealed->created || sync_folder_of(dest)) && crc_of_image(fd, &st, &read_length, &crc) == 0 &&
                  read_length == sealed->length + 4ULL && crc == 0 && ends_with_trailer(fd, sealed->length, trailer);
    close(fd);
    return checks;
}

// The last step of a run that wrote the whole image. A destination that was
// not a regular file when the copy was written (a device, a FIFO) has
// nothing to read back. Returns the exit status.
static int check_sealed_image(const char* dest, const SealedImage* sealed)
{
    if (S_ISREG(sealed->dest.st_mode) && !sealed_image_reads_back(dest, sealed)) {
        std::printf("sealed image check fail \n");
        return kFailed;
    }
    return kSealed;
}

static int run(int argc, char** argv)
{
    if (argc != 3)
        return report_usage_error();
    const char* src = argv[1];
    const char* dest = argv[2];
    // No signal that the caller's setup can raise ends the run: a write past
    // a file-size limit fails with EFBIG and is reported like any other
    // failed write, and a message to a pipe whose reader has gone is lost,
    // while the image is still written and checked.
    keep_signals_from_ending_the_run();
    if (!start_crc("tailsum"))
        return -1;
    echo_paths(src, dest);

    int fd;
    SealedImage sealed = {};
    unsigned char* image;
    if (!open_source(src, &fd, &sealed.length, &image))
        return kFailed;
    int status = seal(fd, image, dest, &sealed);
    unmap_file(image, sealed.length);
    close(fd);
    return status == kSealed ? check_sealed_image(dest, &sealed) : status;
}

TAILSUM_PROGRAM_ENTRY(run)
