/*
 * Maps a file for reading and puts whole buffers into files. The writers that take a path open a
 * descriptor, let WriteFileDescriptor loop over partial writes and finish in close_after, so the
 * count comes back only when both the writing and the close succeeded. The status stored by
 * WriteFileAndStat is what AppendToSameFile later compares with the file it has opened.
 */
#include "file_helpers.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

bool map_file_to_memory(int fd, unsigned int* length, unsigned char** address)
{
    struct stat st;
    // Lengths are 32-bit and the writers count in int, so a file of 2^31
    // bytes or more is refused here rather than silently cut short.
    if (fstat(fd, &st) != 0 || st.st_size > INT32_MAX) {
        std::printf("(ERROR)fstat %d", fd);
        return false;
    }
    *length = static_cast<unsigned int>(st.st_size);
    // An empty file fails here, since mmap rejects a length of 0.
    void* mapping = mmap(nullptr, *length, PROT_READ, MAP_SHARED, fd, 0);
    *address = static_cast<unsigned char*>(mapping);
    if (mapping == MAP_FAILED) {
        std::printf("[ERROR]mmap %d", fd);
        return false;
    }
    return true;
}

int WriteFileDescriptor(int fd, const char* data, int count)
{
    int total = 0;
    while (total < count) {
        ssize_t written = write(fd, data + total, static_cast<size_t>(count - total));
        if (written < 0)
            return -1;
        total += static_cast<int>(written);
    }
    return total;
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
    // A failed creat or open arrives here as a negative descriptor, so the callers pass their
    // result on unchecked.
    if (fd < 0)
        return -1;
    return close_after(fd, WriteFileDescriptor(fd, data, count));
}

int WriteFile(const char* path, const char* data, int count)
{
    return write_and_close(creat(path, 0666), data, count);
}

int AppendToFile(const char* path, const char* data, int count)
{
    return write_and_close(open(path, O_WRONLY | O_APPEND), data, count);
}

int WriteFileAndStat(const char* path, const char* data, int count, struct stat* st)
{
    int fd = creat(path, 0666);
    if (fd < 0)
        return -1;
    int written = WriteFileDescriptor(fd, data, count);
    // Queried after the write, so the stored size includes these bytes; a failed query still goes
    // through close_after to release the descriptor.
    if (written >= 0 && fstat(fd, st) != 0)
        written = -1;
    return close_after(fd, written);
}

int AppendToSameFile(const char* path, const struct stat* st, const char* data, int count)
{
    int fd = open(path, O_WRONLY | O_APPEND | O_NONBLOCK);
    if (fd < 0)
        return -1;
    struct stat now;
    // The check is on the open descriptor, not the path, so replacing the path afterwards cannot
    // redirect the write.
    if (fstat(fd, &now) != 0 || !same_regular_file(&now, st)) {
        close(fd);
        return -1;
    }
    return close_after(fd, WriteFileDescriptor(fd, data, count));
}

bool same_regular_file(const struct stat* a, const struct stat* b)
{
    return S_ISREG(a->st_mode) && S_ISREG(b->st_mode) && a->st_dev == b->st_dev && a->st_ino == b->st_ino;
}
