/*
 * Locks whole files with flock; the variant that does not wait also asks fcntl about other
 * processes' record locks, and gives its own lock back if one conflicts.
 */
#include "platform/file_locks.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>

bool wait_for_lock(int fd)
{
    int locked;
    do
        locked = flock(fd, LOCK_EX);
    while (locked != 0 && errno == EINTR);
    return locked == 0;
}

bool lock_if_not_held(int fd)
{
    if (flock(fd, LOCK_EX | LOCK_NB) != 0)
        return false;
    // A zero l_len extends the probe to the end of the file.
    struct flock probe = {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    if (fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type == F_UNLCK)
        return true;
    flock(fd, LOCK_UN);
    return false;
}

void release_lock(int fd) { flock(fd, LOCK_UN); }
