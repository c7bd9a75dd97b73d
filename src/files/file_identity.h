// Whether a name leads to a given file: the rules that keep every program
// that writes an image from writing over its own input. A file can be
// reached by many names: the same path, symbolic and hard links, bind
// mounts, an overlay that shows the files of its lower layer under its own
// device, and mirrors (FUSE, the shares of a virtual machine or a container)
// that report their own inode numbers or times for the files they show.
#ifndef TAILSUM_FILE_IDENTITY_H
#define TAILSUM_FILE_IDENTITY_H

#include "platform/file_helpers.h"
#include "platform/paths.h"

#include <string>

// True when a and b have the same size and modification and change times,
// to the nanosecond.
bool same_size_and_times(const FileStatus* a, const FileStatus* b);

// True when other describes the file that file describes: the same device
// and inode, or, on another device, the same inode number, size and
// modification and change times, as an overlay shows its lower files.
bool same_file_status(const FileStatus* file, const FileStatus* other);

// True when path leads to the file open on fd, whose status is *st: by
// status as above, or, where path leads to a regular file on another device
// with the same size, by holding the same bytes, as a mirror shows it.
// Reading the other file costs only in that last case. A path that leads
// nowhere, or to a file that cannot be read, is not the file.
bool path_leads_to_file(const char* path, int fd, const FileStatus* st);

// True when writing to a and writing to b would reach one file: their final
// paths are the same; or both exist and one leads to the other by the rules
// of path_leads_to_file; or neither exists and they are one name in one
// folder, the folders compared by those rules.
bool paths_lead_to_same_file(const char* a, const char* b);

// True when path is shown to lead to a file other than the one at other by
// what can be learnt without opening either (other may be a file that
// cannot be opened): their final paths differ, and other leads to no file
// at all, or the two files' status differs as no two names of one file
// show it: another inode on the same device, or, on another device (where a
// mirror shows its files under inode numbers and times of its own), another
// size or kind of file. False when path leads to no file.
bool shown_to_be_other_file(const char* path, const char* other);

// True when path leads to a folder.
bool path_is_folder(const char* path);

#endif
