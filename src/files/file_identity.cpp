#include "files/file_identity.h"
#include "crc/block_bytes.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#ifdef _WIN32
#include "platform/windows/windows_paths.h"

#include <windows.h>
#endif

bool same_size_and_times(const FileStatus* a, const FileStatus* b)
{
    return a->st_size == b->st_size && a->st_mtim.tv_sec == b->st_mtim.tv_sec &&
           a->st_mtim.tv_nsec == b->st_mtim.tv_nsec && a->st_ctim.tv_sec == b->st_ctim.tv_sec &&
           a->st_ctim.tv_nsec == b->st_ctim.tv_nsec;
}

bool same_file_status(const FileStatus* file, const FileStatus* other)
{
    if (file->st_ino != other->st_ino)
        return false;
    return file->st_dev == other->st_dev || same_size_and_times(file, other);
}

namespace {

// True when fd and other_fd hold the same size bytes from offset 0.
bool same_bytes(int fd, int other_fd, long long size)
{
    const size_t kBlock = kBlockBytes;
    unsigned char* mine = static_cast<unsigned char*>(std::malloc(2 * kBlock));
    if (mine == nullptr)
        return false;
    unsigned char* theirs = mine + kBlock;
    bool same = true;
    for (long long at = 0; same && at < size;) {
        size_t want = static_cast<size_t>(size - at < static_cast<long long>(kBlock) ? size - at : kBlock);
        long long a = read_fully(fd, mine, want, at);
        long long b = read_fully(other_fd, theirs, want, at);
        same = a == static_cast<long long>(want) && b == a && std::memcmp(mine, theirs, want) == 0;
        at += static_cast<long long>(want);
    }
    std::free(mine);
    return same;
}

}  // namespace

bool path_leads_to_file(const char* path, int fd, const FileStatus* st)
{
    FileStatus other;
    if (!status_of_path(path, &other))
        return false;
    if (same_file_status(st, &other))
        return true;
    if (!S_ISREG(st->st_mode) || !S_ISREG(other.st_mode) || other.st_dev == st->st_dev ||
        other.st_size != st->st_size)
        return false;
    // Opening without blocking: the path may have become a FIFO since.
    int other_fd = open_file(path, O_RDONLY | O_NONBLOCK);
    if (other_fd < 0)
        return false;
    FileStatus opened;
    bool same = status_of_descriptor(other_fd, &opened) && S_ISREG(opened.st_mode) && opened.st_size == st->st_size &&
                same_bytes(fd, other_fd, st->st_size);
    close(other_fd);
    return same;
}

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

#ifdef _WIN32
// Windows names a file in any case: compare names as the file system does.
bool same_name(const std::string& a, const std::string& b)
{
    std::wstring wide_a = wide_of(a.c_str()), wide_b = wide_of(b.c_str());
    return CompareStringOrdinal(wide_a.c_str(), static_cast<int>(wide_a.size()), wide_b.c_str(),
                                static_cast<int>(wide_b.size()), TRUE) == CSTR_EQUAL;
}

// A path as the programs write it: forward slashes, without the \\?\ prefix,
// which windows_path adds again where it is needed.
std::string plain_path(std::wstring path)
{
    if (path.compare(0, 8, L"\\\\?\\UNC\\") == 0)
        path = L"\\\\" + path.substr(8);
    else if (path.compare(0, 4, L"\\\\?\\") == 0)
        path = path.substr(4);
    std::string utf8 = utf8_of(path.c_str());
    for (char& c : utf8)
        if (c == '\\')
            c = '/';
    return utf8;
}

// The final path of a file or folder that exists, its links followed, as
// the system names it (GetFinalPathNameByHandle).
bool existing_final_path(const std::string& path, std::string* final)
{
    HANDLE handle = CreateFileW(windows_path(path.c_str()).c_str(), FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return false;
    std::wstring name(MAX_PATH, L'\0');
    DWORD length = GetFinalPathNameByHandleW(handle, &name[0], static_cast<DWORD>(name.size()), FILE_NAME_NORMALIZED);
    if (length >= name.size()) {
        name.resize(length);
        length = GetFinalPathNameByHandleW(handle, &name[0], static_cast<DWORD>(name.size()), FILE_NAME_NORMALIZED);
    }
    CloseHandle(handle);
    if (length == 0 || length >= name.size())
        return false;
    name.resize(length);
    *final = plain_path(name);
    return true;
}

// The final path of a full path: of the file where it exists, otherwise of
// its folder (as far as that exists) and its name as it is written.
bool resolve_full_path(const std::string& full, std::string* final, int depth)
{
    if (existing_final_path(full, final))
        return true;
    size_t slash = full.find_last_of('/');
    if (slash == std::string::npos || slash + 1 == full.size() || depth > 64)
        return false;
    std::string folder = full.substr(0, slash), resolved;
    if (folder.empty() || folder.back() == ':' || folder == "/")
        folder += '/';
    if (folder == full || !resolve_full_path(folder, &resolved, depth + 1))
        return false;
    *final = resolved + (resolved.back() == '/' ? "" : "/") + full.substr(slash + 1);
    return true;
}

}  // namespace

bool final_path(const char* path, std::string* final)
{
    std::wstring full = full_path_of(windows_path(path));
    if (full.empty())
        return false;
    std::string plain = plain_path(full);
    while (plain.size() > 1 && plain.back() == '/' && plain[plain.size() - 2] != ':')
        plain.pop_back();
    return resolve_full_path(plain, final, 0);
}
#else
bool same_name(const std::string& a, const std::string& b) { return a == b; }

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
#endif

bool paths_lead_to_same_file(const char* a, const char* b)
{
    std::string final_a, final_b;
    if (!final_path(a, &final_a) || !final_path(b, &final_b))
        return false;
    if (same_name(final_a, final_b))
        return true;
    FileStatus st_a, st_b;
    bool a_exists = status_of_path(final_a.c_str(), &st_a);
    bool b_exists = status_of_path(final_b.c_str(), &st_b);
    if (a_exists && b_exists) {
        int fd = open_file(final_a.c_str(), O_RDONLY | O_NONBLOCK);
        if (fd < 0)
            return same_file_status(&st_a, &st_b);
        FileStatus opened;
        bool same = status_of_descriptor(fd, &opened) && path_leads_to_file(final_b.c_str(), fd, &opened);
        close(fd);
        return same;
    }
    if (a_exists || b_exists)
        return false;
    std::string folder_a, name_a, folder_b, name_b;
    split_path(final_a, &folder_a, &name_a);
    split_path(final_b, &folder_b, &name_b);
    return same_name(name_a, name_b) && status_of_path(folder_a.c_str(), &st_a) &&
           status_of_path(folder_b.c_str(), &st_b) && same_file_status(&st_a, &st_b);
}

bool path_is_folder(const char* path)
{
    FileStatus st;
    return status_of_path(path, &st) && S_ISDIR(st.st_mode);
}
