/*
 * Tells whether an output path reaches a stream, and opens and closes it. Testing and opening both
 * look for the process's own descriptors first, so such a path is duplicated and not opened by
 * name.
 */
#include "files/stream_output.h"

#include "platform/file_helpers.h"
#include "platform/paths.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <unistd.h>

bool is_stream_output(const char* path)
{
    int fd;
    if (names_own_descriptor(path, &fd) || names_device(path))
        return true;
    FileStatus st;
    return status_of_path(path, &st) && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
}

int open_stream_output(const char* path, std::string* error)
{
    int own;
    if (names_own_descriptor(path, &own)) {
        int fd = duplicate_for_writing(own);
        if (fd < 0)
            *error = "it names descriptor " + std::to_string(own) + " of this process, which is not open for writing";
        return fd;
    }
    // A FIFO without a reader refuses a writer that does not wait (ENXIO):
    // it is asked again until one comes, or the time is up.
    FileStatus st;
    // When the status cannot be read, fifo stays false and the open is tried just once.
    bool known = status_of_path(path, &st);
    bool fifo = known && S_ISFIFO(st.st_mode);
    // A steady clock keeps the limit right even if the system time is changed during the wait.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(kFifoReaderSeconds);
    int fd;
    // ENXIO from a socket or a device ends the loop at once. errno is tested straight after the
    // open, before the clock call could change it.
    while ((fd = open_stream_for_writing(path)) < 0 && errno == ENXIO && fifo &&
           std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (fd >= 0)
        return fd;
    // Building the message may change errno, so it is saved here and restored for the caller.
    const int saved = errno;
    if (saved == ENXIO && fifo)
        *error = "no process opened the FIFO for reading within " + std::to_string(kFifoReaderSeconds) +
                 " seconds; start its reader first";
    else if (saved == ENXIO && known && S_ISSOCK(st.st_mode))
        *error = "it is a socket, which cannot be opened for writing; give a file, a device or a FIFO";
    else
        *error = std::string("cannot open ") + path + " for writing: " + std::strerror(saved);
    errno = saved;
    return -1;
}

bool close_stream_output(int fd)
{
    // Linux releases the descriptor even when close is interrupted.
    return close(fd) == 0 || errno == EINTR;
}
