// The Win32 half of the file helpers.

// rand_s, the Windows C runtime's random numbers from the system.
#define _CRT_RAND_S
#include "platform/file_helpers.h"
#include "platform/windows/wide_api.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <io.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>
#include <windows.h>

namespace {

// The errno of a failed Win32 file call, as the C runtime would set it; a
// read refused because the handle is a folder's gives EISDIR, as on Linux.
int errno_of(DWORD error, HANDLE handle)
{
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_INVALID_NAME:
        return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
        return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return ENOSPC;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        return ENOMEM;
    case ERROR_FILENAME_EXCED_RANGE:
        return ENAMETOOLONG;
    default:
        break;
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (handle != INVALID_HANDLE_VALUE && GetFileInformationByHandle(handle, &info) &&
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return EISDIR;
    return EIO;
}

HANDLE handle_of(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

// 100 ns ticks since 1601 as a timespec; only compared, never shown.
struct timespec timespec_of(long long ticks)
{
    struct timespec t;
    t.tv_sec = static_cast<time_t>(ticks / 10000000);
    t.tv_nsec = static_cast<long>(ticks % 10000000) * 100;
    return t;
}

bool status_of_handle(HANDLE handle, FileStatus* st)
{
    *st = FileStatus{};
    SetLastError(NO_ERROR);
    DWORD type = GetFileType(handle);
    if (type != FILE_TYPE_DISK) {
        st->st_mode = type == FILE_TYPE_PIPE ? S_IFIFO : S_IFCHR;
        return type != FILE_TYPE_UNKNOWN || GetLastError() == NO_ERROR;
    }
    BY_HANDLE_FILE_INFORMATION info;
    FILE_BASIC_INFO basic;
    if (!GetFileInformationByHandle(handle, &info) ||
        !GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic))
        return false;
    st->st_mode = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? S_IFDIR : S_IFREG;
    st->st_size = static_cast<long long>((static_cast<unsigned long long>(info.nFileSizeHigh) << 32) |
                                         info.nFileSizeLow);
    st->st_dev = info.dwVolumeSerialNumber;
    st->st_ino = (static_cast<unsigned long long>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    st->st_mtim = timespec_of(basic.LastWriteTime.QuadPart);
    st->st_ctim = timespec_of(basic.ChangeTime.QuadPart);
    return true;
}

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

}  // namespace

int open_file(const char* path, int flags)
{
    const int access_mode = flags & (O_RDONLY | O_WRONLY | O_RDWR);
    DWORD access = access_mode == O_RDONLY ? GENERIC_READ
                   : access_mode == O_WRONLY ? GENERIC_WRITE
                                             : GENERIC_READ | GENERIC_WRITE;
    DWORD disposition = (flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL) ? CREATE_NEW
                        : (flags & O_CREAT) != 0 ? ((flags & O_TRUNC) != 0 ? CREATE_ALWAYS : OPEN_ALWAYS)
                        : (flags & O_TRUNC) != 0 ? TRUNCATE_EXISTING
                                                 : OPEN_EXISTING;
    // Backup semantics let a folder open, so that it fails where Linux
    // fails it: in the mapping, or in the read.
    HANDLE handle = open_shared_handle(path, access, disposition, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS);
    if (handle == INVALID_HANDLE_VALUE) {
        errno = errno_of(GetLastError(), INVALID_HANDLE_VALUE);
        return -1;
    }
    // Without _O_TEXT the descriptor is in binary mode.
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle),
                             (access_mode == O_RDONLY ? _O_RDONLY : 0) | ((flags & O_APPEND) != 0 ? _O_APPEND : 0));
    if (fd < 0) {
        CloseHandle(handle);
        errno = EMFILE;
    }
    return fd;
}

bool status_of_descriptor(int fd, FileStatus* st)
{
    HANDLE handle = handle_of(fd);
    return handle != INVALID_HANDLE_VALUE && status_of_handle(handle, st);
}

// The status of what path names, opened for its attributes only (which is
// never refused for sharing) with flags.
static bool status_through_handle(const char* path, DWORD flags, FileStatus* st)
{
    HANDLE handle = open_shared_handle(path, FILE_READ_ATTRIBUTES, OPEN_EXISTING, flags);
    if (handle == INVALID_HANDLE_VALUE) {
        errno = errno_of(GetLastError(), INVALID_HANDLE_VALUE);
        return false;
    }
    bool known = status_of_handle(handle, st);
    CloseHandle(handle);
    return known;
}

bool status_of_path(const char* path, FileStatus* st)
{
    return status_through_handle(path, FILE_FLAG_BACKUP_SEMANTICS, st);
}

// A reparse point (a symbolic link) opened as itself, not followed.
bool status_of_entry(const char* path, FileStatus* st)
{
    return status_through_handle(path, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, st);
}

static bool succeeded(BOOL done)
{
    if (!done)
        errno = errno_of(GetLastError(), INVALID_HANDLE_VALUE);
    return done != 0;
}

bool remove_file(const char* path) { return succeeded(DeleteFileW(windows_path(path).c_str())); }

// Written through: the rename is on the disk when it returns. A file to be
// replaced that another process has open for a moment (another run
// comparing it with its own outputs) refuses the rename: it is tried again
// for up to two seconds.
bool rename_file(const char* from, const char* to)
{
    std::wstring wide_from = windows_path(from), wide_to = windows_path(to);
    for (int attempt = 0;; attempt++) {
        if (MoveFileExW(wide_from.c_str(), wide_to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            return true;
        DWORD error = GetLastError();
        if ((error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) || attempt == 200) {
            errno = errno_of(error, INVALID_HANDLE_VALUE);
            return false;
        }
        Sleep(10);
    }
}

bool make_folder(const char* path) { return succeeded(CreateDirectoryW(windows_path(path).c_str(), nullptr)); }

long long read_from(int fd, void* buffer, size_t count, long long offset)
{
    HANDLE handle = handle_of(fd);
    if (handle == INVALID_HANDLE_VALUE) {
        errno = EBADF;
        return -1;
    }
    // A synchronous handle read at an OVERLAPPED offset: each thread names
    // its own position, as with pread.
    OVERLAPPED at = {};
    at.Offset = static_cast<DWORD>(static_cast<unsigned long long>(offset) & 0xFFFFFFFFu);
    at.OffsetHigh = static_cast<DWORD>(static_cast<unsigned long long>(offset) >> 32);
    DWORD want = count > (1u << 30) ? (1u << 30) : static_cast<DWORD>(count);
    DWORD got = 0;
    if (ReadFile(handle, buffer, want, &got, offset < 0 ? nullptr : &at))
        return got;
    DWORD error = GetLastError();
    if (error == ERROR_HANDLE_EOF || error == ERROR_BROKEN_PIPE)
        return 0;
    errno = errno_of(error, handle);
    return -1;
}

// Windows has no SIGPIPE or SIGXFSZ: a write to a pipe whose reader has gone
// fails with an error like any other.
void keep_signals_from_ending_the_run() {}

unsigned char* allocate_aligned(size_t size, size_t alignment)
{
    return static_cast<unsigned char*>(_aligned_malloc(size, alignment));
}

void free_aligned(unsigned char* block) { _aligned_free(block); }

long online_processors()
{
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return static_cast<long>(info.dwNumberOfProcessors);
}

bool sync_file(int fd)
{
    HANDLE handle = handle_of(fd);
    if (handle == INVALID_HANDLE_VALUE)
        return false;
    if (FlushFileBuffers(handle))
        return true;
    if (GetLastError() != ERROR_ACCESS_DENIED)
        return false;
    // FlushFileBuffers needs write access; a second handle to the same open
    // file has it.
    HANDLE writable = ReOpenFile(handle, GENERIC_WRITE, kShareAll, 0);
    if (writable == INVALID_HANDLE_VALUE)
        return false;
    bool flushed = FlushFileBuffers(writable) != 0;
    CloseHandle(writable);
    return flushed;
}

MapResult map_file_to_memory(int fd, unsigned int* length, unsigned char** address)
{
    FileStatus st;
    if (!status_of_descriptor(fd, &st) || st.st_size > INT32_MAX) {
        return MapResult::no_status;
    }
    *length = static_cast<unsigned int>(st.st_size);
    // An empty file, a folder, a pipe or a device cannot be mapped. The view
    // keeps the mapping object alive once its handle is closed.
    HANDLE mapping = CreateFileMappingW(handle_of(fd), nullptr, PAGE_READONLY, 0, 0, nullptr);
    void* view = mapping == nullptr ? nullptr : MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, *length);
    if (mapping != nullptr)
        CloseHandle(mapping);
    *address = static_cast<unsigned char*>(view);
    if (view == nullptr) {
        return MapResult::no_mapping;
    }
    return MapResult::mapped;
}

void unmap_file(unsigned char* address, unsigned int) { UnmapViewOfFile(address); }

int create_file(const char* path) { return open_file(path, O_WRONLY | O_CREAT | O_TRUNC); }

int open_stream_for_writing(const char* path) { return open_file(path, O_WRONLY); }

// Windows names no descriptor of the process by a path (names_own_descriptor
// finds none), so this serves only for what a caller holds itself.
int duplicate_for_writing(int fd)
{
    int copy = _dup(fd);
    if (copy < 0)
        errno = EBADF;
    return copy;
}


// NTFS journals a folder's entries itself: there is nothing to sync.
bool sync_folder(const char*) { return true; }

bool sync_folder_of(const char*) { return true; }

bool read_mapping_guarded(void (*read)(void* context), void* context)
{
    read(context);
    return true;
}

bool random_bytes(unsigned char* bytes, size_t length)
{
    for (size_t i = 0; i < length; i++) {
        unsigned int value;
        if (rand_s(&value) != 0)
            return false;
        bytes[i] = static_cast<unsigned char>(value);
    }
    return true;
}

std::vector<std::string> folder_entries(const std::string& folder)
{
    std::vector<std::string> names;
    WIN32_FIND_DATAW entry;
    HANDLE find = FindFirstFileW(windows_path((folder + "/*").c_str()).c_str(), &entry);
    if (find == INVALID_HANDLE_VALUE)
        return names;
    do
        names.push_back(utf8_of(entry.cFileName));
    while (FindNextFileW(find, &entry));
    FindClose(find);
    return names;
}
