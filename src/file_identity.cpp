/*
 * Decides whether paths and descriptors reach the same file, going from cheap evidence to costly:
 * resolved names, then device and inode, then size and times, and at last the contents.
 * paths_lead_to_same_file resolves both paths with final_path and hands existing files to
 * path_leads_to_file. For files that do not exist yet it compares the name and the folder instead.
 */
#include "file_identity.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

bool same_size_and_times(const struct stat* a, const struct stat* b)
{
    return a->st_size == b->st_size && a->st_mtim.tv_sec == b->st_mtim.tv_sec &&
           a->st_mtim.tv_nsec == b->st_mtim.tv_nsec && a->st_ctim.tv_sec == b->st_ctim.tv_sec &&
           a->st_ctim.tv_nsec == b->st_ctim.tv_nsec;
}

// An inode number is unique only within one device, so when the devices differ the size and both
// timestamps must agree as well.
bool same_file_status(const struct stat* file, const struct stat* other)
{
    if (file->st_ino != other->st_ino)
        return false;
    return file->st_dev == other->st_dev || same_size_and_times(file, other);
}

namespace {

// Reads up to count bytes at offset, retrying interrupted and short reads;
// returns the bytes read, or -1.
ssize_t read_at(int fd, unsigned char* buffer, size_t count, off_t offset)
{
    size_t done = 0;
    while (done < count) {
        ssize_t got = pread(fd, buffer + done, count - done, offset + static_cast<off_t>(done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return -1;
        // The end of the file gives a short count, not an error; same_bytes then takes it as a
        // difference.
        if (got == 0)
            break;
        done += static_cast<size_t>(got);
    }
    return static_cast<ssize_t>(done);
}

// True when fd and other_fd hold the same size bytes from offset 0.
bool same_bytes(int fd, int other_fd, off_t size)
{
    const size_t kBlock = 256 * 1024;
    // One allocation serves both files, half each. If it fails, the files count as different.
    unsigned char* mine = static_cast<unsigned char*>(std::malloc(2 * kBlock));
    if (mine == nullptr)
        return false;
    unsigned char* theirs = mine + kBlock;
    bool same = true;
    for (off_t at = 0; same && at < size;) {
        // The last block may be shorter: a size of 300000 is compared as 262144 and then 37856
        // bytes.
        size_t want = static_cast<size_t>(size - at < static_cast<off_t>(kBlock) ? size - at : kBlock);
        ssize_t a = read_at(fd, mine, want, at);
        ssize_t b = read_at(other_fd, theirs, want, at);
        same = a == static_cast<ssize_t>(want) && b == a && std::memcmp(mine, theirs, want) == 0;
        at += static_cast<off_t>(want);
    }
    std::free(mine);
    return same;
}

}  // namespace

// Needs fd open for reading, as the contents may be compared through it; pread leaves its file
// offset alone.
bool path_leads_to_file(const char* path, int fd, const struct stat* st)
{
    struct stat other;
    if (stat(path, &other) != 0)
        return false;
    if (same_file_status(st, &other))
        return true;
    // On one device, different inodes already prove different files, so only regular files of
    // equal size on different devices go on to the comparison of bytes.
    if (!S_ISREG(st->st_mode) || !S_ISREG(other.st_mode) || other.st_dev == st->st_dev ||
        other.st_size != st->st_size)
        return false;
    // Opening without blocking: the path may have become a FIFO since.
    int other_fd = open(path, O_RDONLY | O_NONBLOCK);
    if (other_fd < 0)
        return false;
    // Type and size are checked again on the descriptor, because the path may have changed between
    // stat and open.
    struct stat opened;
    bool same = fstat(other_fd, &opened) == 0 && S_ISREG(opened.st_mode) && opened.st_size == st->st_size &&
                same_bytes(fd, other_fd, st->st_size);
    close(other_fd);
    return same;
}

// Splits at the last slash: "a/b" gives "a" and "b", "/x" gives "/" and "x", "x" gives "." and
// "x". A trailing slash leaves the name empty.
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

namespace {

// The absolute form of folder with its links resolved, as far as it exists:
// the parts below the deepest existing folder are added as they are written.
bool resolve_folder(const std::string& folder, std::string* resolved, int depth)
{
    // If only /tmp exists, /tmp/a/b fails twice with ENOENT, /tmp resolves, and the returning
    // calls add "/a" and then "/b".
    char buffer[PATH_MAX];
    if (realpath(folder.c_str(), buffer) != nullptr) {
        *resolved = buffer;
        return true;
    }
    // "/" and "." are their own parents in split_path, so the recursion has to stop at them.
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

// Follows links in the last part by hand, so that a link to a missing file still yields the path
// it points to.
bool final_path(const char* path, std::string* final)
{
    std::string current = path;
    // With a trailing slash lstat would follow the link and split_path would give an empty name. A
    // lone "/" is kept.
    while (!current.empty() && current.size() > 1 && current.back() == '/')
        current.pop_back();
    for (int hops = 0;; hops++) {
        struct stat st;
        if (lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            break;
        // Gives up at the 41st link, which also ends a cycle of links.
        if (hops == 40)
            return false;
        char link[PATH_MAX];
        ssize_t length = readlink(current.c_str(), link, sizeof link - 1);
        if (length < 0)
            return false;
        // readlink does not terminate the string; the buffer keeps one byte spare for this.
        link[length] = '\0';
        std::string folder, name;
        split_path(current, &folder, &name);
        // A relative target counts from the link's own folder: /a/l pointing to b becomes /a/b.
        current = link[0] == '/' ? std::string(link) : folder + "/" + link;
    }
    std::string folder, name, resolved;
    split_path(current, &folder, &name);
    if (!resolve_folder(folder, &resolved, 0))
        return false;
    *final = resolved + (resolved.back() == '/' ? "" : "/") + name;
    return true;
}

bool paths_lead_to_same_file(const char* a, const char* b)
{
    std::string final_a, final_b;
    if (!final_path(a, &final_a) || !final_path(b, &final_b))
        return false;
    // Equal resolved paths suffice, even if nothing exists there yet.
    if (final_a == final_b)
        return true;
    struct stat st_a, st_b;
    bool a_exists = stat(final_a.c_str(), &st_a) == 0;
    bool b_exists = stat(final_b.c_str(), &st_b) == 0;
    if (a_exists && b_exists) {
        int fd = open(final_a.c_str(), O_RDONLY | O_NONBLOCK);
        // A file that cannot be opened for reading is judged by its status alone.
        if (fd < 0)
            return same_file_status(&st_a, &st_b);
        struct stat opened;
        bool same = fstat(fd, &opened) == 0 && path_leads_to_file(final_b.c_str(), fd, &opened);
        close(fd);
        return same;
    }
    if (a_exists || b_exists)
        return false;
    std::string folder_a, name_a, folder_b, name_b;
    split_path(final_a, &folder_a, &name_a);
    split_path(final_b, &folder_b, &name_b);
    // Neither file exists: they would be the same one if the names match and both folders exist
    // and are the same.
    return name_a == name_b && stat(folder_a.c_str(), &st_a) == 0 && stat(folder_b.c_str(), &st_b) == 0 &&
           same_file_status(&st_a, &st_b);
}

bool path_is_folder(const char* path)
{
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}
