// The durable replacement of an output, and the removal of an earlier
// run's outputs. Every file appears whole or not at all: written beside its
// final name as .<name>.<random>.sealing, locked (flock; on Windows a lock
// on a byte far beyond any data) while written, synced, read back, renamed
// over the final file and the folder synced (not on Windows). An output that
// is a stream (stream_output.h) is written in place once every file is
// ready, and never renamed over or removed.
#ifndef TAILSUM_REPLACE_FILE_H
#define TAILSUM_REPLACE_FILE_H

#include "files/held_file.h"
#include "formats/byte_sink.h"
#include "platform/file_helpers.h"

#include <cstddef>
#include <string>
#include <vector>

// The name of the temporary file for a final file called name (its last part)
// up to the random part: ".<name>.", a name of more than 233 bytes cut to 224
// and "~" and 8 hexadecimal digits of a hash of the whole, so that the
// temporary name fits wherever the name does.
std::string temporary_prefix(const std::string& name);

// Makes an output's bytes from what: hands them to sink in order, piece by
// piece; false when the sink refused a piece. A pure function of what: each
// call makes the same bytes.
typedef bool (*MakeOutput)(const void* what, const ByteSink* sink);

// One output on its way to its final file, or to its stream.
struct Replacement {
    std::string final;  // the file it replaces: the target of a symbolic link; a stream's path as given
    std::string temp;   // .<name>.<random>.sealing beside it; empty for a stream
    int fd;             // the temporary file, open and locked, or the stream; -1 once closed
    bool stream;        // written in place by finish_replacement
    MakeOutput make;    // a stream's bytes, for finish_replacement
    const void* what;
};

// Starts replacing the file that path leads to: makes its folder if missing,
// removes the temporary files of the same final name that no process holds
// (except any that is keep), and creates and locks a new one. False with
// *error set. The new file is locked before anything is written to it; a
// run that removes stale temporary files does so only while holding that
// lock, so it never removes a file that a run holds. A path that is a stream
// is opened for writing instead (open_stream_output), nothing else touched.
bool begin_replacement(const char* path, const HeldFile* keep, Replacement* r, std::string* error);

// Writes the bytes that make makes from what into the temporary file as
// they come (through a buffer of bounded size, a large piece straight from
// where it lies), syncs it, and reads it back by its name in bounded pieces:
// the same file, as many bytes as were made, their CRC-32C the one of the
// bytes made. Stores the CRC (from 0) of the bytes read back in *crc. False
// with *error set. For a stream nothing is written yet: the bytes are made
// once to store their CRC, and make and what are kept for
// finish_replacement, so what must last until then.
bool write_replacement(Replacement* r, MakeOutput make, const void* what, unsigned int* crc, std::string* error);

// True when writing to path, or to the final file of r, would reach the
// temporary file of other, a replacement begun and not yet finished: by its
// name, or as a name such as /dev/fd/N reaches a file that this process
// holds open. r's final file counts once r is begun.
bool leads_to_temporary(const char* path, const Replacement* r, const Replacement* other);

// Renames the temporary file over the final one and syncs the folder; a
// final file that has become a stream since the run began is refused,
// nothing renamed over it. A stream gets its bytes now, written in full, and
// is closed. False with *error set; the temporary file is then gone or left
// for abandon_replacement, the final file may already be the new one (a
// stream part of its bytes).
bool finish_replacement(Replacement* r, std::string* error);

// Closes and removes the temporary file, if still there; closes a stream.
void abandon_replacement(Replacement* r);

// Removes the file that path leads to, unless it is missing, a folder or a
// stream (which is left as it is), and the temporary files of its name that
// no process holds; none that may be the input. That is the held file keep by any name, or, when keep is
// null because the input could not be opened, any file not shown to be
// another than the one at keep_path by names and status alone
// (shown_to_be_other_file). The names of the files it leaves for that
// reason are added to *left (when not null).
void remove_earlier_output(const char* path, const HeldFile* keep, const char* keep_path,
                           std::vector<std::string>* left);

#endif
