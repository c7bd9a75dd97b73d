// The POSIX half of the path rules: names compared byte for byte, and the
// final path of a name through its links and realpath.
#include "platform/paths.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

bool same_file_name(const std::string& a, const std::string& b) { return a == b; }

namespace {

// The absolute form of folder with its links resolved, as far as it exists:
// the parts below the deepest existing folder are added as they are written.
bool resolve_folder(const std::string& folder, std::string* resolved, int depth)
{
    char buffer[PATH_MAX];
    if (realpath(folder.c_str(), buffer) != nullptr) {
        *resolved = buffer;
        return true;
    }
    if (errno != ENOENT || depth > 64 || folder == "/" || folder == ".")
        return false;
    std::string parent, name;
    split_path(folder, &parent, &name);
    if (!resolve_folder(parent, resolved, depth + 1))
        return false;
    if (name != "." && !name.empty())
        *resolved += (resolved->back() == '/' ? "" : "/") + name;
    return true;
}

}  // namespace

bool final_path(const char* path, std::string* final)
{
    std::string current = path;
    while (!current.empty() && current.size() > 1 && current.back() == '/')
        current.pop_back();
    for (int hops = 0;; hops++) {
        struct stat st;
        if (lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            break;
        if (hops == 40)
            return false;
        char link[PATH_MAX];
        ssize_t length = readlink(current.c_str(), link, sizeof link - 1);
        if (length < 0)
            return false;
        link[length] = '\0';
        std::string folder, name;
        split_path(current, &folder, &name);
        current = link[0] == '/' ? std::string(link) : folder + "/" + link;
    }
    std::string folder, name, resolved;
    split_path(current, &folder, &name);
    if (!resolve_folder(folder, &resolved, 0))
        return false;
    *final = resolved + (resolved.back() == '/' ? "" : "/") + name;
    return true;
}

bool final_folder(const char* folder, std::string* final) { return resolve_folder(folder, final, 0); }
