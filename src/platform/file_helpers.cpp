/*
 * Loops that carry short reads and writes to completion, and the whole-file writers built on them.
 * A writer opens a descriptor, passes the buffer through WriteFileDescriptor to write_all, and
 * hands the result to close_after, so a failed close turns a good write into -1. The status
 * comparisons at the end let an append confirm that it reached the file written before.
 */
#include "platform/file_helpers.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>


long long read_fully(int fd, unsigned char* buffer, size_t count, long long offset)
{
    size_t done = 0;
    while (done < count) {
        long long got = read_from(fd, buffer + done, count - done, offset + static_cast<long long>(done));
        // An error after some bytes were read still gives -1; the partial count is dropped.
        if (got < 0)
            return -1;
        if (got == 0)
            break;
        done += static_cast<size_t>(got);
    }
    return static_cast<long long>(done);
}

bool write_all(int fd, const void* data, size_t size)
{
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    for (size_t done = 0; done < size;) {
        ssize_t written = write(fd, bytes + done, size - done);
        if (written < 0)
            return false;
        if (written == 0) {
            errno = EIO;  // no progress: never a loop without end
            return false;
        }
        done += static_cast<size_t>(written);
    }
    return true;
}

int WriteFileDescriptor(int fd, const char* data, int count)
{
    // Nothing to write counts as success, so WriteFile with a count of 0 still leaves an empty
    // file.
    if (count <= 0)
        return 0;
    return write_all(fd, data, static_cast<size_t>(count)) ? count : -1;
}

// Linux releases the descriptor even when close is interrupted, so EINTR
// there is not a failure; any other close error may mean lost data.
static int close_after(int fd, int written)
{
    if (close(fd) != 0 && errno != EINTR)
        return -1;
    return written;
}

static int write_and_close(int fd, const char* data, int count)
{
    if (fd < 0)
        return -1;
    // Closes even after a failed write, whose -1 passes through close_after.
    return close_after(fd, WriteFileDescriptor(fd, data, count));
}

int WriteFile(const char* path, const char* data, int count)
{
    return write_and_close(create_file(path), data, count);
}

int AppendToFile(const char* path, const char* data, int count)
{
    return write_and_close(open_file(path, O_WRONLY | O_APPEND), data, count);
}

int WriteFileAndStat(const char* path, const char* data, int count, FileStatus* st)
{
    int fd = create_file(path);
    if (fd < 0)
        return -1;
    int written = WriteFileDescriptor(fd, data, count);
    // Taken after the write, so that the size and times reflect the data just written.
    if (written >= 0 && !status_of_descriptor(fd, st))
        written = -1;
    return close_after(fd, written);
}

int AppendToSameFile(const char* path, const FileStatus* st, const char* data, int count)
{
    int fd = open_file(path, O_WRONLY | O_APPEND | O_NONBLOCK);
    if (fd < 0)
        return -1;
    FileStatus now;
    // The check is on the open descriptor, not the path, so the file compared is the one written
    // even if path is renamed meanwhile.
    if (!status_of_descriptor(fd, &now) || !same_regular_file(&now, st)) {
        close(fd);
        return -1;
    }
    return close_after(fd, WriteFileDescriptor(fd, data, count));
}

bool same_device_and_inode(const FileStatus* a, const FileStatus* b)
{
    return a->st_dev == b->st_dev && a->st_ino == b->st_ino;
}

bool same_regular_file(const FileStatus* a, const FileStatus* b)
{
    return S_ISREG(a->st_mode) && S_ISREG(b->st_mode) && same_device_and_inode(a, b);
}
