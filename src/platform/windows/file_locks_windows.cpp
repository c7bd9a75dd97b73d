#include "platform/file_locks.h"

#include <io.h>
#include <windows.h>

namespace {

// A run holds its temporary file by an exclusive lock on one byte far
// beyond any data: Windows locks are mandatory, and this one keeps no read
// or write from the file's bytes.
constexpr DWORD kLockedByteHigh = 0x40000000;

bool lock_byte(int fd, bool lock)
{
    HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    OVERLAPPED at = {};
    at.OffsetHigh = kLockedByteHigh;
    if (!lock)
        return UnlockFileEx(handle, 0, 1, 0, &at) != 0;
    return LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at) != 0;
}

}  // namespace

bool wait_for_lock(int fd)
{
    HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    OVERLAPPED at = {};
    at.OffsetHigh = kLockedByteHigh;
    return LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at) != 0;
}

bool lock_if_not_held(int fd) { return lock_byte(fd, true); }

void release_lock(int fd) { lock_byte(fd, false); }
