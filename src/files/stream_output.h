// Outputs that are not regular files. A path that leads to a character or
// block device, a FIFO or a socket, or that names one of this process's own
// open descriptors (/dev/stdout, /dev/stderr, /dev/fd/N, /proc/self/fd/N, or
// a symbolic link that leads to one of them), is a stream: the programs
// write it in place, through that very descriptor or by opening the node
// without creating or truncating it, and never rename over it, truncate it
// or remove it, nor the link that led to it. A stream is neither read back
// by its name nor synced: every write must take all its bytes.
#ifndef TAILSUM_STREAM_OUTPUT_H
#define TAILSUM_STREAM_OUTPUT_H

#include <string>

// How long opening a FIFO waits for a process to open it for reading.
const int kFifoReaderSeconds = 5;

// True when writing to path reaches a stream, as above. A path that leads to
// no file yet, a regular file or a folder is none.
bool is_stream_output(const char* path);

// Opens the stream that path reaches for writing: a new descriptor for the
// open file of the process's own descriptor (so that writes go on at its
// position, in its append mode), or the node, write-only, waiting up to
// kFifoReaderSeconds for a FIFO's reader. Returns the descriptor, or -1 with
// errno set and *error the reason, in words that follow the output's name.
int open_stream_output(const char* path, std::string* error);

// Closes a stream opened by open_stream_output. False with errno set when the
// system reports that written bytes may not have reached it.
bool close_stream_output(int fd);

#endif
