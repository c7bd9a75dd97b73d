// An input held open while it is read whole, so that names can be compared
// with it: the file that a program must never write over, by any name.
#ifndef TAILSUM_HELD_FILE_H
#define TAILSUM_HELD_FILE_H

#include "platform/file_helpers.h"

#include <string>
#include <vector>

// A file held open, so that names can be compared with it.
struct HeldFile {
    int fd;
    FileStatus st;
};

// Opens the regular file at path for reading. False with *error set to the
// reason otherwise.
bool open_held_file(const char* path, HeldFile* file, std::string* error);

// Reads the whole held file into *bytes (into the room it already has
// reserved, when enough); false with *error set to the reason when a read
// fails or the file changes (its size or times) while it is read.
bool read_held_file(const HeldFile* file, std::vector<unsigned char>* bytes, std::string* error);

void close_held_file(HeldFile* file);

// True when writing to path would reach the held file, by any name.
bool path_leads_to_held_file(const char* path, const HeldFile* file);

#endif
