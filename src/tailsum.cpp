// tailsum: writes an exact copy of a file followed by a four-byte CRC-32
// trailer, least significant byte first. Every message goes to standard
// output; the exit status is 1 when the sealed image was written completely
// and 255 on every failure.
#include "file_crc.h"
#include "file_helpers.h"
#include "soft_crc32.h"

#include <csetjmp>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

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
    return -1;
}

// No signal that the caller's setup can raise ends the run: a write past a
// file-size limit fails with EFBIG and is reported like any other failed
// write, and a message to a pipe whose reader has gone fails with EPIPE and
// is lost, while the image is still written and checked. SIGPIPE is held
// blocked rather than ignored, to the same effect: it is never delivered.
static void keep_signals_from_ending_the_run()
{
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGXFSZ, &ignore, nullptr);
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    sigprocmask(SIG_BLOCK, &pipe, nullptr);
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
    *fd = open(src, O_RDONLY | O_NONBLOCK);
    if (*fd < 0) {
        std::printf("open src file error");
        return false;
    }
    if (!map_file_to_memory(*fd, length, image)) {
        close(*fd);
        std::printf("map file fail \n");
        return false;
    }
    return true;
}

static void report_source_changed() { std::printf("src file changed \n"); }

// The source's status once it is mapped. False when it cannot be read or no
// longer has the mapped length: the mapping would then not hold the file.
static bool take_source_status(int fd, unsigned int length, struct stat* st)
{
    return fstat(fd, st) == 0 && st->st_size == static_cast<off_t>(length);
}

// True when the source still has the size and the modification and change
// times of the status taken before the checksum: any write, truncation or
// extension since then changes at least one of them.
static bool source_unchanged(int fd, const struct stat* before)
{
    struct stat now;
    return fstat(fd, &now) == 0 && now.st_size == before->st_size &&
           now.st_mtim.tv_sec == before->st_mtim.tv_sec && now.st_mtim.tv_nsec == before->st_mtim.tv_nsec &&
           now.st_ctim.tv_sec == before->st_ctim.tv_sec && now.st_ctim.tv_nsec == before->st_ctim.tv_nsec;
}

// Where the checksum resumes when reading the mapping raises SIGBUS, which
// happens when the source is truncated under it. A signal handler can reach
// only static state, so this one jump buffer is.
static sigjmp_buf checksum_interrupted;

static void on_bus_error(int) { siglongjmp(checksum_interrupted, 1); }

// Computes the CRC of the mapped source into *crc. False when the source
// shrank under the checksum. The handler is in place for this call only, and
// SIGBUS is unblocked for it: a fault on a blocked SIGBUS kills the process
// whatever the handler, and a caller may start the tool with it blocked.
static bool checksum_source(const unsigned char* image, unsigned int length, unsigned int* crc)
{
    struct sigaction on_bus = {};
    struct sigaction previous;
    on_bus.sa_handler = on_bus_error;
    sigemptyset(&on_bus.sa_mask);
    sigset_t bus, caller_mask;
    sigemptyset(&bus);
    sigaddset(&bus, SIGBUS);
    sigprocmask(SIG_UNBLOCK, &bus, &caller_mask);
    sigaction(SIGBUS, &on_bus, &previous);
    if (sigsetjmp(checksum_interrupted, 1) != 0) {
        sigaction(SIGBUS, &previous, nullptr);
        sigprocmask(SIG_SETMASK, &caller_mask, nullptr);
        return false;
    }
    *crc = soft_crc32(image, static_cast<int>(length), 0);
    sigaction(SIGBUS, &previous, nullptr);
    sigprocmask(SIG_SETMASK, &caller_mask, nullptr);
    return true;
}

static void report_crc(unsigned int crc)
{
    std::printf("crc is %u", crc);
    line_feed_and_flush();
}

// True when dest leads to the source's inode: the same path, a symbolic link
// or a hard link. Writing there would truncate the image while it is mapped.
static bool is_source_file(const struct stat* src_st, const char* dest)
{
    struct stat dest_st;
    if (stat(dest, &dest_st) != 0)
        return false;
    return src_st->st_dev == dest_st.st_dev && src_st->st_ino == dest_st.st_ino;
}

// Writes the copy of the image, then, if the source is as it was when the
// checksum began, appends the CRC trailer. Returns the exit status.
static int write_sealed_image(const char* dest, int src_fd, const struct stat* src_st,
                              const unsigned char* image, unsigned int length, unsigned int crc)
{
    if (is_source_file(src_st, dest)) {
        std::printf("dest file is src file \n");
        return -1;
    }
    int count = static_cast<int>(length);
    if (WriteFile(dest, reinterpret_cast<const char*>(image), count) != count) {
        std::printf("write fail \n");
        return -1;
    }
    if (!source_unchanged(src_fd, src_st)) {
        report_source_changed();
        return -1;
    }
    const char trailer[4] = {
        static_cast<char>(crc & 0xFF),
        static_cast<char>((crc >> 8) & 0xFF),
        static_cast<char>((crc >> 16) & 0xFF),
        static_cast<char>((crc >> 24) & 0xFF),
    };
    if (AppendToFile(dest, trailer, 4) != 4) {
        std::printf("write crc fail ");
        line_feed_and_flush();
        return -1;
    }
    return 1;
}

// Checksums the mapped source, reports the CRC and writes the sealed image.
// Returns the exit status.
static int seal(int fd, const unsigned char* image, unsigned int length, const char* dest)
{
    struct stat src_st;
    unsigned int crc;
    if (!take_source_status(fd, length, &src_st) || !checksum_source(image, length, &crc)) {
        report_source_changed();
        return -1;
    }
    report_crc(crc);
    return write_sealed_image(dest, fd, &src_st, image, length, crc);
}

// Reads the destination back by its path, whole, and tells whether it holds
// a sealed image of a length-byte source: length + 4 bytes whose CRC from 0
// is 0. This sees what the status compare cannot: writes to the source
// through another process's mapping, a destination replaced or cut before
// the trailer, a second run writing it at once. A destination that is not a
// regular file (a device, a FIFO) is not read back, and one that cannot be
// opened passes only when it is not; opening without blocking keeps a FIFO
// from waiting for a writer.
static bool sealed_image_reads_back(const char* dest, unsigned int length)
{
    struct stat st;
    int fd = open(dest, O_RDONLY | O_NONBLOCK);
    if (fd < 0)
        return stat(dest, &st) == 0 && !S_ISREG(st.st_mode);
    bool sealed = false;
    if (fstat(fd, &st) == 0) {
        unsigned long long read_length;
        unsigned int crc;
        sealed = !S_ISREG(st.st_mode) ||
                 (crc_of_stream(fd, &read_length, &crc) == 0 && read_length == length + 4ULL && crc == 0);
    }
    close(fd);
    return sealed;
}

// The last step of a run that wrote the whole image. Returns the exit status.
static int check_sealed_image(const char* dest, unsigned int length)
{
    if (!sealed_image_reads_back(dest, length)) {
        std::printf("sealed image check fail \n");
        return -1;
    }
    return 1;
}

int main(int argc, char** argv)
{
    if (argc != 3)
        return report_usage_error();
    const char* src = argv[1];
    const char* dest = argv[2];
    keep_signals_from_ending_the_run();
    echo_paths(src, dest);
    soft_crc32_init();

    int fd;
    unsigned int length;
    unsigned char* image;
    if (!open_source(src, &fd, &length, &image))
        return -1;
    int status = seal(fd, image, length, dest);
    munmap(image, length);
    close(fd);
    return status == 1 ? check_sealed_image(dest, length) : status;
}
