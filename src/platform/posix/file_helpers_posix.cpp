// The POSIX half of the file helpers.
#include "platform/file_helpers.h"

#include "platform/paths.h"

#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <pthread.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

// Wraps the POSIX file calls thinly, most of them passing the system's result and errno straight
// on. Where a descriptor has to be closed after a failure, errno is kept across the close. Mapped
// files are read under a guard: a SIGBUS handler shared by the process, counted in and out under a
// mutex, jumps back to a buffer that belongs to the faulting thread.
int open_file(const char* path, int flags) { return open(path, flags, 0666); }

int create_file(const char* path) { return creat(path, 0666); }

int open_stream_for_writing(const char* path)
{
    int fd = open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    // Non-blocking mode served only the open. Left set, it would make a write to a full pipe fail
    // with EAGAIN instead of waiting.
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

int duplicate_for_writing(int fd)
{
    int flags = fcntl(fd, F_GETFL);
    // The access mode is a field, not separate bits: O_RDONLY is 0 on Linux, so it can only be
    // found by masking and comparing.
    if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY) {
        errno = EBADF;
        return -1;
    }
    return fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

bool status_of_descriptor(int fd, FileStatus* st) { return fstat(fd, st) == 0; }

bool status_of_path(const char* path, FileStatus* st) { return stat(path, st) == 0; }

bool status_of_entry(const char* path, FileStatus* st) { return lstat(path, st) == 0; }

bool remove_file(const char* path) { return unlink(path) == 0; }

bool rename_file(const char* from, const char* to) { return rename(from, to) == 0; }

bool make_folder(const char* path) { return mkdir(path, 0777) == 0; }

long long read_from(int fd, void* buffer, size_t count, long long offset)
{
    for (;;) {
        // pread leaves the descriptor's position alone, so reads at an offset do not disturb a
        // reader that uses the current position.
        ssize_t got = offset < 0 ? read(fd, buffer, count) : pread(fd, buffer, count, static_cast<off_t>(offset));
        if (got >= 0 || errno != EINTR)
            return got;
    }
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
    // New threads inherit this mask from their creator, so the call has to come before other
    // threads start if they are to be covered.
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
    // mmap refuses a length of 0, so an empty file ends as no_mapping. *address then holds
    // MAP_FAILED, not null: go by the result.
    void* mapping = mmap(nullptr, *length, PROT_READ, MAP_SHARED, fd, 0);
    *address = static_cast<unsigned char*>(mapping);
    if (mapping == MAP_FAILED) {
        return MapResult::no_mapping;
    }
    return MapResult::mapped;
}

void unmap_file(unsigned char* address, unsigned int length) { munmap(address, length); }

bool sync_folder_of(const char* path)
{
    std::string final, folder, name;
    // Links are followed first: for a link in one folder to a file in another, the folder to sync
    // is the one holding the file.
    if (!final_path(path, &final))
        return false;
    split_path(final, &folder, &name);
    return sync_folder(folder.c_str());
}

// Where a guarded read resumes when it raises SIGBUS, which the kernel
// delivers to the thread that faulted: one jump buffer a thread. A signal
// handler can reach only such static state.
static thread_local sigjmp_buf guarded_read_interrupted;

// Returning normally would run the faulting load again and raise the same signal, so the handler
// jumps out.
static void on_bus_error(int) { siglongjmp(guarded_read_interrupted, 1); }

// The handler is the process's while any thread reads guarded: the first
// to start installs it, the last to end puts the caller's back.
static std::mutex guarded_readers_lock;
// With two overlapping readers the count goes 0, 1, 2, 1, 0: only the first step installs and only
// the last restores. Saving at the second start would record on_bus_error as the caller's handler.
static int guarded_readers = 0;
static struct sigaction handler_before_guarded_reads;

static void start_guarded_read()
{
    std::lock_guard<std::mutex> hold(guarded_readers_lock);
    if (guarded_readers++ == 0) {
        struct sigaction on_bus = {};
        on_bus.sa_handler = on_bus_error;
        sigemptyset(&on_bus.sa_mask);
        sigaction(SIGBUS, &on_bus, &handler_before_guarded_reads);
    }
}

static void end_guarded_read()
{
    std::lock_guard<std::mutex> hold(guarded_readers_lock);
    if (--guarded_readers == 0)
        sigaction(SIGBUS, &handler_before_guarded_reads, nullptr);
}

// A fault jumps out of read without running destructors, so read must hold no lock or object that
// needs cleaning up.
bool read_mapping_guarded(void (*read)(void* context), void* context)
{
    sigset_t bus, caller_mask;
    sigemptyset(&bus);
    sigaddset(&bus, SIGBUS);
    pthread_sigmask(SIG_UNBLOCK, &bus, &caller_mask);
    start_guarded_read();
    // Returns 0 when first reached and 1 after the handler's jump. The nonzero second argument
    // saves the signal mask, so the jump also undoes the blocking of SIGBUS during its handler.
    if (sigsetjmp(guarded_read_interrupted, 1) != 0) {
        end_guarded_read();
        pthread_sigmask(SIG_SETMASK, &caller_mask, nullptr);
        return false;
    }
    read(context);
    end_guarded_read();
    pthread_sigmask(SIG_SETMASK, &caller_mask, nullptr);
    return true;
}

bool random_bytes(unsigned char* bytes, size_t length)
{
    // A short count is a failure too, so true means that the whole buffer was filled.
    return getrandom(bytes, length, 0) == static_cast<ssize_t>(length);
}

std::vector<std::string> folder_entries(const std::string& folder)
{
    std::vector<std::string> names;
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr)
        return names;
    while (dirent* e = readdir(dir))
        names.push_back(e->d_name);
    closedir(dir);
    return names;
}

bool sync_folder(const char* folder)
{
    int fd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool synced = fsync(fd) == 0;
    int saved = errno;
    close(fd);
    errno = saved;
    return synced;
}
