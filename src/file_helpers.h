// File helpers of the sealing tool: a read-only mapping of a whole file, and
// writers that put a whole buffer into a file. The writers never print; only
// map_file_to_memory reports its failures, on standard output.
#ifndef TAILSUM_FILE_HELPERS_H
#define TAILSUM_FILE_HELPERS_H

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

#endif
