// Names of files as the operating system resolves and compares them. Paths
// are UTF-8 with forward slashes on every system.
#ifndef TAILSUM_PATHS_H
#define TAILSUM_PATHS_H

#include <string>

// Stores in *final the file that writing to path reaches, whether or not it
// exists: every symbolic link of its last part followed, its folder made
// absolute with its links resolved (as far as it exists). False for a chain
// of more than 40 links, or a folder that cannot be resolved.
bool final_path(const char* path, std::string* final);

// Stores in *final the folder that folder names: absolute, its links
// resolved as far as it exists, the parts below that added as written.
// False when it cannot be resolved.
bool final_folder(const char* folder, std::string* final);

// True when path names one of this process's own open descriptors, such as
// /dev/stdout, /dev/fd/N, /proc/self/fd/N, or a link that leads to one of
// them: a name in this process's descriptor folder (/proc/<pid>/fd) reached
// as final_path follows links. Stores its number in *fd. Opening such a name
// opens its file anew (from its start, truncating it when asked); writing to
// the descriptor itself keeps its position and append mode. Always false on
// Windows, which names no descriptor by a path.
bool names_own_descriptor(const char* path, int* fd);

// True when path names a device by its name alone, whether or not its
// status can be taken: on Windows, a name that the system takes for a device
// (NUL, CON, CONOUT$, COM1, nul.txt in any folder, a \\.\ path); never on
// Linux, where a device is a file whose status says so.
bool names_device(const char* path);

// True when a and b are one name to the file system: the same bytes on
// Linux; on Windows, the same letters in any case.
bool same_file_name(const std::string& a, const std::string& b);

// The folder part and the last part of path: "a/b" gives "a" and "b", "b"
// gives "." and "b", "/b" gives "/" and "b".
void split_path(const std::string& path, std::string* folder, std::string* name);

#endif
