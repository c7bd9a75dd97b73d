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

// True when a and b are one name to the file system: the same bytes on
// Linux; on Windows, the same letters in any case.
bool same_file_name(const std::string& a, const std::string& b);

// The folder part and the last part of path: "a/b" gives "a" and "b", "b"
// gives "." and "b", "/b" gives "/" and "b".
void split_path(const std::string& path, std::string* folder, std::string* name);

#endif
