// The CRC-32 of a whole file of any size, read rather than mapped, so a file
// that shrinks while it is read cannot raise SIGBUS. Used by tailsum-check,
// and by tailsum to read back the image it sealed.
#ifndef TAILSUM_FILE_CRC_H
#define TAILSUM_FILE_CRC_H

#include "platform/threads.h"

#include <cstddef>

// Reads fd from offset, or, when offset is negative, from its current
// position (a pipe has no offsets), until its end or limit bytes, and hands
// the bytes to visit in full blocks of kBlockBytes (only the last may be
// shorter), through one aligned block; *length counts them. Returns 0, or
// the errno of the read that failed (the bytes before it were visited).
int read_in_blocks(int fd, long long offset, unsigned long long limit,
                   void (*visit)(void* context, const unsigned char* block, size_t size), void* context,
                   unsigned long long* length);

// Reads fd from its current position to its end, in blocks, and stores the
// bytes read and their CRC (register from 0). Returns 0, or the errno of the
// read that failed. Works on anything readable: pipes, terminals, files.
int crc_of_stream(int fd, unsigned long long* length, unsigned int* crc);

// As crc_of_stream, reading the first `limit` bytes into a buffer of their
// own rather than through a reused block, so that they stay for a second
// look. *kept gets that buffer (to be freed with free) when the stream held
// no more than limit bytes (and limit is not 0), or null. last8 gets the last 8 bytes read (of
// fewer, the last length bytes, at its end).
int crc_of_stream_kept(int fd, unsigned long long limit, unsigned char** kept, unsigned char last8[8],
                       unsigned long long* length, unsigned int* crc);

// Reads the regular file fd, of size bytes by its status, whole from offset
// 0, in `parts` adjacent pieces at once, each with its own thread, and joins
// their CRCs. The last piece reads to the end of the file, so a file that
// grew is read whole; if one that shrank leaves an earlier piece short, the
// file is read again as a stream. Returns 0 or an errno, as crc_of_stream
// does.
int crc_of_regular_file(int fd, unsigned long long size, int parts, unsigned long long* length, unsigned int* crc);

// As crc_of_regular_file, of the file's first count bytes only (fewer when
// it is shorter).
int crc_of_file_start(int fd, unsigned long long count, int parts, unsigned long long* length, unsigned int* crc);

// How many pieces crc_of_regular_file should read a file of size bytes in
// on this machine: 1 for small files or a single processor.
int crc_parts_for(unsigned long long size);

#endif
