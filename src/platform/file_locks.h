// The lock by which a run holds a file it writes, so that another run can
// tell a live file from one left behind: flock on Linux; on Windows, where
// locks are mandatory, an exclusive lock on one byte far beyond any data.
#ifndef TAILSUM_FILE_LOCKS_H
#define TAILSUM_FILE_LOCKS_H

// Locks the open file fd for this run, waiting while another holds it.
bool wait_for_lock(int fd);

// Takes the lock a run holds on the open file fd when no process holds it
// (on Linux, not even a record lock over any of it), failing at once
// otherwise; release_lock gives it back.
bool lock_if_not_held(int fd);
void release_lock(int fd);

#endif
