// The POSIX half of the file helpers.
#include "platform/file_helpers.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

int open_file(const char* path, int flags) { return open(path, flags, 0666); }

int create_file(const char* path) { return creat(path, 0666); }

bool status_of_descriptor(int fd, FileStatus* st) { return fstat(fd, st) == 0; }

bool status_of_path(const char* path, FileStatus* st) { return stat(path, st) == 0; }

bool status_of_entry(const char* path, FileStatus* st) { return lstat(path, st) == 0; }

bool remove_file(const char* path) { return unlink(path) == 0; }

bool rename_file(const char* from, const char* to) { return rename(from, to) == 0; }

bool make_folder(const char* path) { return mkdir(path, 0777) == 0; }

long long read_from(int fd, void* buffer, size_t count, long long offset)
{
    return offset < 0 ? read(fd, buffer, count) : pread(fd, buffer, count, static_cast<off_t>(offset));
}

// SIGPIPE is held blocked rather than ignored, to the same effect: it is
// never delivered.
void keep_signals_from_ending_the_run()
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

unsigned char* allocate_aligned(size_t size, size_t alignment)
{
    return static_cast<unsigned char*>(std::aligned_alloc(alignment, size));
}

void free_aligned(unsigned char* block) { std::free(block); }

long online_processors() { return sysconf(_SC_NPROCESSORS_ONLN); }

bool sync_file(int fd) { return fsync(fd) == 0; }

MapResult map_file_to_memory(int fd, unsigned int* length, unsigned char** address)
{
    struct stat st;
    // Lengths are 32-bit and the writers count in int, so a file of 2^31
    // bytes or more is refused here rather than silently cut short.
    if (fstat(fd, &st) != 0 || st.st_size > INT32_MAX) {
        return MapResult::no_status;
    }
    *length = static_cast<unsigned int>(st.st_size);
    void* mapping = mmap(nullptr, *length, PROT_READ, MAP_SHARED, fd, 0);
    *address = static_cast<unsigned char*>(mapping);
    if (mapping == MAP_FAILED) {
        return MapResult::no_mapping;
    }
    return MapResult::mapped;
}

void unmap_file(unsigned char* address, unsigned int length) { munmap(address, length); }
