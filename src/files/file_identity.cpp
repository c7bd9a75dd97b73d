/*
 * Decides whether two names, or a name and an open descriptor, reach one file, going from cheap
 * evidence to dear: final paths, then device, inode, size and times, then the bytes.
 * paths_lead_to_same_file opens one file and hands it to path_leads_to_file, which compares
 * contents only where status leaves the matter open. shown_to_be_other_file is not the negation of
 * these: it needs proof of a difference, so for two equally long files on different devices with
 * different bytes both answers are false.
 */
#include "files/file_identity.h"
#include "crc/block_bytes.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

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
        // A failed or short read leaves a or b unequal to want, so a file that shrinks meanwhile
        // counts as different. With size 0 the loop never runs and the answer is true.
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
    // On one device a different inode has already settled the matter, so only files on two devices
    // go on to have their bytes compared.
    if (!S_ISREG(st->st_mode) || !S_ISREG(other.st_mode) || other.st_dev == st->st_dev ||
        other.st_size != st->st_size)
        return false;
    // Opening without blocking: the path may have become a FIFO since.
    int other_fd = open_file(path, O_RDONLY | O_NONBLOCK);
    if (other_fd < 0)
        return false;
    FileStatus opened;
    // The status is taken again from the descriptor, since path may lead elsewhere by now. The
    // sizes must match because same_bytes stops at st_size and would accept a longer file that
    // starts alike.
    bool same = status_of_descriptor(other_fd, &opened) && S_ISREG(opened.st_mode) && opened.st_size == st->st_size &&
                same_bytes(fd, other_fd, st->st_size);
    close(other_fd);
    return same;
}

bool paths_lead_to_same_file(const char* a, const char* b)
{
    std::string final_a, final_b;
    if (!final_path(a, &final_a) || !final_path(b, &final_b))
        return false;
    if (same_file_name(final_a, final_b))
        return true;
    FileStatus st_a, st_b;
    bool a_exists = status_of_path(final_a.c_str(), &st_a);
    bool b_exists = status_of_path(final_b.c_str(), &st_b);
    if (a_exists && b_exists) {
        int fd = open_file(final_a.c_str(), O_RDONLY | O_NONBLOCK);
        if (fd < 0)
            return same_file_status(&st_a, &st_b);
        FileStatus opened;
        // Uses the status of the opened descriptor, not st_a, so that fd and status describe one
        // file.
        bool same = status_of_descriptor(fd, &opened) && path_leads_to_file(final_b.c_str(), fd, &opened);
        close(fd);
        return same;
    }
    if (a_exists || b_exists)
        return false;
    std::string folder_a, name_a, folder_b, name_b;
    split_path(final_a, &folder_a, &name_a);
    split_path(final_b, &folder_b, &name_b);
    return same_file_name(name_a, name_b) && status_of_path(folder_a.c_str(), &st_a) &&
           status_of_path(folder_b.c_str(), &st_b) && same_file_status(&st_a, &st_b);
}

bool shown_to_be_other_file(const char* path, const char* other)
{
    std::string final, other_final;
    if (!final_path(path, &final) || !final_path(other, &other_final) || same_file_name(final, other_final))
        return false;
    FileStatus st, other_st;
    if (!status_of_path(final.c_str(), &st))
        return false;
    // Cleared so that an ENOENT left by an earlier call is not taken for this one's.
    errno = 0;
    if (!status_of_path(other_final.c_str(), &other_st))
        return errno == ENOENT;  // not a name that cannot be looked up
    if (same_file_status(&st, &other_st))
        return false;
    // On one device the inodes must differ here. Across devices, 4096 against 5000 bytes proves
    // two files, while equal size and kind prove nothing and give false.
    return st.st_dev == other_st.st_dev || st.st_size != other_st.st_size ||
           (st.st_mode & S_IFMT) != (other_st.st_mode & S_IFMT);
}

bool path_is_folder(const char* path)
{
    FileStatus st;
    return status_of_path(path, &st) && S_ISDIR(st.st_mode);
}
