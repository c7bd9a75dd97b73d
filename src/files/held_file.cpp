/*
 * Opens an input once and keeps its descriptor with the status taken then; the read is checked
 * against that status and other paths are compared with both, so the file must stay open until the
 * last comparison.
 */
#include "files/held_file.h"

#include "files/file_identity.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

bool open_held_file(const char* path, HeldFile* file, std::string* error)
{
    // Without blocking, so that a FIFO is refused instead of waited on.
    file->fd = open_file(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (file->fd < 0) {
        *error = std::strerror(errno);
        return false;
    }
    if (!status_of_descriptor(file->fd, &file->st) || !S_ISREG(file->st.st_mode)) {
        *error = "not a regular file";
        close(file->fd);
        // With -1 here, a later close_held_file does nothing.
        file->fd = -1;
        return false;
    }
    return true;
}

bool read_held_file(const HeldFile* file, std::vector<unsigned char>* bytes, std::string* error)
{
    // Half of size_t's range: with a 32-bit size_t, a file over 2147483647 bytes is refused before
    // the cast below could cut its size short.
    if (static_cast<unsigned long long>(file->st.st_size) > static_cast<size_t>(-1) / 2) {
        *error = "too large to read on this host";
        return false;
    }
    size_t size = static_cast<size_t>(file->st.st_size);
    bytes->resize(size);
    long long got = read_fully(file->fd, bytes->data(), size, 0);
    if (got < 0) {
        *error = std::strerror(errno);
        return false;
    }
    FileStatus now;
    unsigned char more;
    // A short read shows a file that shrank, new times one rewritten at the same size, and a byte
    // found at offset size one that grew.
    if (static_cast<size_t>(got) != size || !status_of_descriptor(file->fd, &now) ||
        !same_size_and_times(&now, &file->st) || read_fully(file->fd, &more, 1, static_cast<long long>(size)) != 0) {
        *error = "it changed while it was read; run again once it is complete";
        return false;
    }
    return true;
}

void close_held_file(HeldFile* file)
{
    if (file->fd >= 0)
        close(file->fd);
    file->fd = -1;
}

bool path_leads_to_held_file(const char* path, const HeldFile* file)
{
    return path_leads_to_file(path, file->fd, &file->st);
}
