// The POSIX half of the path rules: names compared byte for byte, and the
// final path of a name through its links and realpath.
#include "platform/paths.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <sys/stat.h>
#include <string>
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

// The path that the symbolic link at current leads to, relative to its
// folder; false when current is no link (or cannot be read).
bool follow_link(std::string* current)
{
    struct stat st;
    if (lstat(current->c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
        return false;
    char link[PATH_MAX];
    ssize_t length = readlink(current->c_str(), link, sizeof link - 1);
    if (length < 0)
        return false;
    link[length] = '\0';
    std::string folder, name;
    split_path(*current, &folder, &name);
    *current = link[0] == '/' ? std::string(link) : folder + "/" + link;
    return true;
}

std::string without_trailing_slashes(const char* path)
{
    std::string current = path;
    while (current.size() > 1 && current.back() == '/')
        current.pop_back();
    return current;
}

// True when folder, resolved, is this process's descriptor folder:
// /proc/<pid>/fd, or /proc/<pid>/task/<tid>/fd of one of its threads.
bool is_own_descriptor_folder(const std::string& folder)
{
    char resolved[PATH_MAX];
    if (realpath(folder.c_str(), resolved) == nullptr)
        return false;
    const std::string own = "/proc/" + std::to_string(getpid());
    std::string path = resolved;
    if (path.compare(0, own.size() + 1, own + "/") != 0)
        return false;
    path.erase(0, own.size());
    if (path.compare(0, 6, "/task/") == 0) {
        size_t end = path.find('/', 6);
        if (end == std::string::npos || end == 6 || path.find_first_not_of("0123456789", 6) != end)
            return false;
        path.erase(0, end);
    }
    return path == "/fd";
}

}  // namespace

bool names_own_descriptor(const char* path, int* fd)
{
    std::string current = without_trailing_slashes(path);
    for (int hops = 0; hops <= 40; hops++) {
        std::string folder, name;
        split_path(current, &folder, &name);
        // The kernel's own spelling of a number: digits, no leading zero.
        bool number = !name.empty() && name.size() < 10 && name.find_first_not_of("0123456789") == std::string::npos &&
                      (name[0] != '0' || name.size() == 1);
        if (number && is_own_descriptor_folder(folder)) {
            *fd = std::atoi(name.c_str());
            return true;
        }
        if (!follow_link(&current))
            return false;
    }
    return false;
}

bool names_device(const char*) { return false; }

bool final_path(const char* path, std::string* final)
{
    std::string current = without_trailing_slashes(path);
    for (int hops = 0;; hops++) {
        struct stat st;
        if (lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            break;
        if (hops == 40 || !follow_link(&current))
            return false;
    }
    std::string folder, name, resolved;
    split_path(current, &folder, &name);
    if (!resolve_folder(folder, &resolved, 0))
        return false;
    *final = resolved + (resolved.back() == '/' ? "" : "/") + name;
    return true;
}

bool final_folder(const char* folder, std::string* final) { return resolve_folder(folder, final, 0); }
