// The POSIX half of connection.h: TCP through getaddrinfo and non-blocking
// sockets, serial devices through termios; every wait is a poll.
#include "platform/connection.h"
#include "platform/tcp_target.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

struct Connection {
    int fd;
    bool is_socket;  // send with MSG_NOSIGNAL; a device is written with write
};

namespace {

void set_error(ConnectionError* error, ConnectionStep step, int code)
{
    error->step = step;
    error->code = code;
    error->words = std::strerror(code);
}

long long now_ms()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// Waits at most timeout_ms for fd to become ready for events, carrying on
// after interruptions: 1 when it is, 0 when the time ran out, -1 with
// errno set.
int wait_for(int fd, short events, int timeout_ms)
{
    long long deadline = now_ms() + timeout_ms;
    for (;;) {
        struct pollfd p = {fd, events, 0};
        long long left = deadline - now_ms();
        int ready = poll(&p, 1, left > 0 ? static_cast<int>(left) : 0);
        if (ready >= 0 || errno != EINTR)
            return ready;
    }
}

// Connects the non-blocking socket fd to address, waiting at most
// timeout_ms: 0, or the errno of the failure.
int connect_within(int fd, const struct addrinfo* address, int timeout_ms)
{
    if (connect(fd, address->ai_addr, address->ai_addrlen) == 0)
        return 0;
    if (errno != EINPROGRESS && errno != EINTR)
        return errno;
    int ready = wait_for(fd, POLLOUT, timeout_ms);
    if (ready < 0)
        return errno;
    if (ready == 0)
        return ETIMEDOUT;
    int failure = 0;
    socklen_t size = sizeof failure;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &size) != 0)
        return errno;
    return failure;
}

Connection* open_tcp(const TargetName& name, int timeout_ms, ConnectionError* error)
{
    struct addrinfo* addresses = nullptr;
    int resolved = resolve_tcp_target(name, &addresses);
    if (resolved != 0) {
        error->step = ConnectionStep::resolve;
        error->code = resolved == EAI_SYSTEM ? errno : 0;
        error->words = resolved == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(resolved);
        return nullptr;
    }
    int failure = EADDRNOTAVAIL;
    for (struct addrinfo* address = addresses; address; address = address->ai_next) {
        int fd = socket(address->ai_family, address->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                        address->ai_protocol);
        if (fd < 0) {
            failure = errno;
            continue;
        }
        failure = connect_within(fd, address, timeout_ms);
        if (failure == 0) {
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            freeaddrinfo(addresses);
            return new Connection{fd, true};
        }
        close(fd);
    }
    freeaddrinfo(addresses);
    set_error(error, ConnectionStep::connect, failure);
    return nullptr;
}

Connection* open_serial(const TargetName& name, ConnectionError* error)
{
    // Opened without waiting for a carrier; kept non-blocking, every wait
    // being a poll.
    int fd = open(name.device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        set_error(error, ConnectionStep::open_device, errno);
        return nullptr;
    }
    struct termios mode;
    if (tcgetattr(fd, &mode) != 0) {
        set_error(error, ConnectionStep::set_up_device, errno);
        close(fd);
        return nullptr;
    }
    cfmakeraw(&mode);
    mode.c_cflag |= CLOCAL | CREAD;
    mode.c_cc[VMIN] = 1;
    mode.c_cc[VTIME] = 0;
    if (tcsetattr(fd, TCSANOW, &mode) != 0) {
        set_error(error, ConnectionStep::set_up_device, errno);
        close(fd);
        return nullptr;
    }
    // Bytes left from an earlier session would read as answers to this one.
    tcflush(fd, TCIFLUSH);
    return new Connection{fd, false};
}

// A failure that means the peer is gone: a reset or broken socket, or a
// device hung up (EIO).
bool peer_gone(int code) { return code == EPIPE || code == ECONNRESET || code == EIO || code == ENOTCONN; }

// After a write or read of result bytes that moved nothing: true once the
// descriptor is ready for events again (or the call was interrupted), to
// try again; else false with the status to end with.
bool ready_again(const Connection* connection, ssize_t result, short events, int timeout_ms, ConnectionStep step,
                 ConnectionError* error, TransferStatus* status)
{
    if (result < 0 && errno == EINTR)
        return true;
    if (result < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        set_error(error, step, errno);
        *status = peer_gone(errno) ? TransferStatus::closed : TransferStatus::failed;
        return false;
    }
    const int ready = wait_for(connection->fd, events, timeout_ms);
    if (ready < 0)
        set_error(error, step, errno);
    *status = ready < 0 ? TransferStatus::failed : TransferStatus::timed_out;
    return ready > 0;
}

}  // namespace

Connection* open_connection(const char* target, int timeout_ms, ConnectionError* error)
{
    TargetName name;
    if (!parse_target(target, &name)) {
        set_error(error, ConnectionStep::connect, EINVAL);
        return nullptr;
    }
    return name.kind == TargetKind::tcp ? open_tcp(name, timeout_ms, error) : open_serial(name, error);
}

TransferStatus write_connection(Connection* connection, const unsigned char* data, size_t size, int timeout_ms,
                                ConnectionError* error)
{
    while (size > 0) {
        ssize_t wrote = connection->is_socket ? send(connection->fd, data, size, MSG_NOSIGNAL)
                                              : write(connection->fd, data, size);
        if (wrote > 0) {
            data += wrote;
            size -= static_cast<size_t>(wrote);
            continue;
        }
        TransferStatus status;
        if (!ready_again(connection, wrote, POLLOUT, timeout_ms, ConnectionStep::write, error, &status))
            return status;
    }
    return TransferStatus::done;
}

TransferStatus read_connection(Connection* connection, unsigned char* buffer, size_t capacity, int timeout_ms,
                               size_t* received, ConnectionError* error)
{
    *received = 0;
    for (;;) {
        ssize_t got = read(connection->fd, buffer, capacity);
        if (got > 0) {
            *received = static_cast<size_t>(got);
            return TransferStatus::done;
        }
        if (got == 0)
            return TransferStatus::closed;
        TransferStatus status;
        if (!ready_again(connection, got, POLLIN, timeout_ms, ConnectionStep::read, error, &status))
            return status;
    }
}

void close_connection(Connection* connection)
{
    if (!connection)
        return;
    close(connection->fd);
    delete connection;
}
