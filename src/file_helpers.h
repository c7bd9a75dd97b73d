// File helpers of the sealing tool: a read-only mapping of a whole file, and
// writers that put a whole buffer into a file. The writers never print; only
// map_file_to_memory reports its failures, on standard output.
#ifndef TAILSUM_FILE_HELPERS_H
#define TAILSUM_FILE_HELPERS_H

#include <sys/stat.h>

// Maps the whole file open on fd read-only and shared, and stores its length
// and address; the caller releases it with munmap. A file of 2^31 bytes or
// more is refused. On failure prints "(ERROR)fstat FD" or "[ERROR]mmap FD"
// without a line feed and returns false.
bool map_file_to_memory(int fd, unsigned int* length, unsigned char** address);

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
int WriteFileAndStat(const char* path, const char* data, int count, struct stat* st);

// As AppendToFile, but only to the regular file that *st describes (its
// device and inode): when path now leads anywhere else nothing is written
// and the result is -1. Opens without blocking, so a FIFO put in the file's
// place cannot hold the caller.
int AppendToSameFile(const char* path, const struct stat* st, const char* data, int count);

// True when *a and *b describe the same regular file: both regular, the same
// device and inode.
bool same_regular_file(const struct stat* a, const struct stat* b);

#endif
