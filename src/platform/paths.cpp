/*
 * Splits a path at its last slash; a trailing one, as in "a/", gives an empty name.
 */
#include "platform/paths.h"

void split_path(const std::string& path, std::string* folder, std::string* name)
{
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        *folder = ".";
        *name = path;
    } else {
        *folder = slash == 0 ? "/" : path.substr(0, slash);
        *name = path.substr(slash + 1);
    }
}
