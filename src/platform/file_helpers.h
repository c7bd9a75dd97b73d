// File helpers of the sealing tool: a read-only mapping of a whole file, and
// writers that put a whole buffer into a file. None of them prints: the
// programs say what failed.
//
// They are also the one place where the programs meet the operating system's
// file calls: opening, status, positioned reads, syncing and unmapping, with
// POSIX calls on Linux and the Win32 ones on Windows, so that the programs
// read the same on both. Paths are UTF-8 on both systems.
#ifndef TAILSUM_FILE_HELPERS_H
#define TAILSUM_FILE_HELPERS_H

#include <cerrno>
#include <cstddef>
#include <string>
#include <vector>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#ifdef _WIN32
// What the programs use of a file's status, taken from
// GetFileInformationByHandle(Ex): the volume serial number as the device,
// the file index as the inode. The fields are named as struct stat's, so
// that the rules that compare them read the same on both systems.
struct FileStatus {
    unsigned int st_mode;  // S_IFREG, S_IFDIR, S_IFIFO or S_IFCHR
    long long st_size;
    unsigned long long st_dev;
    unsigned long long st_ino;
    struct timespec st_mtim;  // last write
    struct timespec st_ctim;  // last change, of the data or the attributes
};
// Opening never blocks on Windows, a handle is inherited only when asked
// for, and a link is followed when opened.
#ifndef O_NONBLOCK
#define O_NONBLOCK 0
#endif
#ifndef O_CLOEXEC
#define O_CLOEXEC 0
#endif
#ifndef O_NOFOLLOW
#define O_NOFOLLOW 0
#endif
// Windows has no socket files.
#ifndef S_ISSOCK
#define S_ISSOCK(mode) 0
#endif
// The C runtime has no ESTALE (a file that changed under its reader); this is
// the number Windows Sockets give it.
#ifndef ESTALE
#define ESTALE 10070
#endif
#else
typedef struct stat FileStatus;
#endif

// Opens path with the open(2) flags O_RDONLY, O_WRONLY, O_RDWR, O_APPEND,
// O_CREAT, O_EXCL, O_TRUNC, O_NONBLOCK, O_CLOEXEC and O_NOFOLLOW (the last
// two mean nothing on Windows); a file it creates gets mode 0666 less the umask.
// On Windows the file is opened in binary mode, shared for reading, writing
// and deleting; a folder opens for reading (its reads fail with EISDIR); a
// file that another program holds open without sharing fails at once with
// EACCES. Returns the descriptor, or -1 with errno set.
int open_file(const char* path, int flags);

// Opens path for writing as a stream, as it is: write-only, without creating
// or truncating anything, never as the controlling terminal, and without
// waiting for a FIFO's reader (no reader gives ENXIO, and so does a socket);
// once open, writes block as usual. On Windows, an existing file or device
// (NUL, CON, a named pipe) opened for writing. Returns the descriptor, or -1
// with errno set.
int open_stream_for_writing(const char* path);

// A new descriptor (not inherited by other programs) for the open file of
// fd, sharing its position and append mode: writes through it are writes
// through fd. -1 with errno EBADF when fd is not open for writing.
int duplicate_for_writing(int fd);

// Creates path, or truncates the file it leads to, for writing: creat(2)
// with mode 0666 less the umask. Returns the descriptor, or -1 with errno set.
int create_file(const char* path);

// The status of the file open on fd (fstat), or of the file path leads to,
// links followed (stat). False with errno set when it cannot be taken
// (ENOENT: there is no such file).
bool status_of_descriptor(int fd, FileStatus* st);
bool status_of_path(const char* path, FileStatus* st);

// The status of the entry path names itself, a link not followed (lstat);
// false with errno set.
bool status_of_entry(const char* path, FileStatus* st);

// Removes the entry path names (unlink), renames from over to, replacing
// it (rename), and makes the folder path (mkdir, mode 0777 less the umask).
// False with errno set.
bool remove_file(const char* path);
bool rename_file(const char* from, const char* to);
bool make_folder(const char* path);

// Reads up to count bytes from fd at offset, or, when offset is negative,
// from its current position (a pipe has no offsets). Returns the bytes read,
// 0 at the end, or -1 with errno set. An interrupted read is read again:
// every reader of the programs has that one rule.
long long read_from(int fd, void* buffer, size_t count, long long offset);

// Reads count bytes from fd at offset, carrying on after short and
// interrupted reads. Returns the bytes read, fewer only at the end of the
// file, or -1.
long long read_fully(int fd, unsigned char* buffer, size_t count, long long offset);

// Ignores SIGXFSZ and blocks SIGPIPE, so that a file-size limit or a closed
// pipe gives a failed call, which the program reports, instead of ending
// it. Windows has neither signal.
void keep_signals_from_ending_the_run();

// A block of size bytes at an address that is a multiple of alignment (a
// power of two), or null; released with free_aligned. The Windows C runtime
// has no aligned_alloc.
unsigned char* allocate_aligned(size_t size, size_t alignment);
void free_aligned(unsigned char* block);

// How many processors are online.
long online_processors();

// Puts the data of the file open on fd on the disk (fsync; FlushFileBuffers
// on Windows, also for a descriptor opened for reading only).
bool sync_file(int fd);

// Puts the entries of folder on the disk (fsync of the folder; true on
// Windows, which journals them itself). False with errno set.
bool sync_folder(const char* folder);

// Puts on the disk the entry of the file that writing to path reaches, in
// its folder: without it a crash can lose the name of a new file even when
// its data is stored (fsync of the folder; Windows journals folder entries
// itself, so there it only returns true).
bool sync_folder_of(const char* path);

// Fills bytes with length bytes from the system's random source; false
// when it cannot.
bool random_bytes(unsigned char* bytes, size_t length);

// The names in folder (with . and .. where the system lists them), or none
// when it cannot be read.
std::vector<std::string> folder_entries(const std::string& folder);

// Maps the whole file open on fd read-only and shared, and stores its length
// and address; the caller releases it with unmap_file. A file of 2^31 bytes
// or more is refused. Says which step failed: the file's status (or its
// size), or the mapping.
enum class MapResult { mapped, no_status, no_mapping };
MapResult map_file_to_memory(int fd, unsigned int* length, unsigned char** address);

// Runs read(context), which reads a mapping made by map_file_to_memory, and
// tells whether it ran to its end: false when the file shrank under the
// mapping, which raises SIGBUS on Linux (the read is abandoned at the fault;
// the handler is in place and SIGBUS unblocked for this call only, so a
// caller that started with SIGBUS blocked is still served). Threads may
// read guarded at once, each its own mapping. A mapped file cannot be
// truncated on Windows, so there it only runs.
bool read_mapping_guarded(void (*read)(void* context), void* context);

// Releases a mapping made by map_file_to_memory.
void unmap_file(unsigned char* address, unsigned int length);

// Writes size bytes to fd, carrying on after partial writes. A write that
// fails, an interrupted one included, fails the whole: false with errno
// set, no retry. Every writer of the programs writes through it.
bool write_all(int fd, const void* data, size_t size);

// Writes all count bytes to fd, carrying on after partial writes. Returns
// count (0 for a count of 0 or less), or -1 when a write fails; an
// interrupted write is not retried.
int WriteFileDescriptor(int fd, const char* data, int count);

// Creates or truncates path (mode 0666 less the umask), writes count bytes
// and closes it. Returns the bytes written, or -1.
int WriteFile(const char* path, const char* data, int count);

// Appends count bytes to the existing file at path and closes it. Returns
// the bytes written, or -1; a missing path gives -1 and creates nothing.
int AppendToFile(const char* path, const char* data, int count);

// As WriteFile, and stores the status of the file written, queried on its
// descriptor before it is closed, in *st: whoever reopens path later can
// tell whether it reached the same file. A failed query gives -1.
int WriteFileAndStat(const char* path, const char* data, int count, FileStatus* st);

// As AppendToFile, but only to the regular file that *st describes (its
// device and inode): when path now leads anywhere else nothing is written
// and the result is -1. Opens without blocking, so a FIFO put in the file's
// place cannot hold the caller.
int AppendToSameFile(const char* path, const FileStatus* st, const char* data, int count);

// True when *a and *b have the same device and inode: one file, on one
// file system.
bool same_device_and_inode(const FileStatus* a, const FileStatus* b);

// True when *a and *b describe the same regular file: both regular, the same
// device and inode.
bool same_regular_file(const FileStatus* a, const FileStatus* b);

#endif
