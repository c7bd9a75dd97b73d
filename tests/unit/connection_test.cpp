// The connections of platform/connection.h on Linux: TCP to a server of
// the test's own on the loopback addresses, and a pseudo-terminal as a
// serial device. Reads time out and see a closed peer as different
// things, every byte value passes both ways unchanged, nothing is echoed,
// and failures name their step and errno.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "platform/connection.h"
#include "test_util.h"

namespace {

// A listening socket on a free port of address (IPv4 or IPv6 loopback);
// fd is -1 where the address cannot be had.
struct Listener {
    int fd = -1;
    int port = 0;
    explicit Listener(const char* address)
    {
        bool v6 = std::string(address).find(':') != std::string::npos;
        fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_storage storage = {};
        socklen_t size;
        if (v6) {
            auto* a = reinterpret_cast<struct sockaddr_in6*>(&storage);
            a->sin6_family = AF_INET6;
            inet_pton(AF_INET6, address, &a->sin6_addr);
            size = sizeof *a;
        } else {
            auto* a = reinterpret_cast<struct sockaddr_in*>(&storage);
            a->sin_family = AF_INET;
            inet_pton(AF_INET, address, &a->sin_addr);
            size = sizeof *a;
        }
        if (fd < 0 || bind(fd, reinterpret_cast<struct sockaddr*>(&storage), size) != 0 || listen(fd, 1) != 0) {
            close_listener();
            return;
        }
        getsockname(fd, reinterpret_cast<struct sockaddr*>(&storage), &size);
        port = ntohs(v6 ? reinterpret_cast<struct sockaddr_in6*>(&storage)->sin6_port
                        : reinterpret_cast<struct sockaddr_in*>(&storage)->sin_port);
    }
    void close_listener()
    {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
    ~Listener() { close_listener(); }
};

std::vector<unsigned char> every_byte()
{
    std::vector<unsigned char> bytes;
    for (int i = 0; i < 256; i++)
        bytes.push_back(static_cast<unsigned char>(i));
    return bytes;
}

// Reads until count bytes have come or a read ends otherwise; the status
// of the last read.
TransferStatus read_count(Connection* connection, std::vector<unsigned char>* bytes, size_t count)
{
    bytes->clear();
    unsigned char buffer[64];
    while (bytes->size() < count) {
        size_t got = 0;
        ConnectionError error;
        TransferStatus status = read_connection(connection, buffer, sizeof buffer, 2000, &got, &error);
        if (status != TransferStatus::done)
            return status;
        bytes->insert(bytes->end(), buffer, buffer + got);
    }
    return TransferStatus::done;
}

// The other end of a connection, read with the same patience.
std::vector<unsigned char> read_peer(int fd, size_t count)
{
    std::vector<unsigned char> bytes(count);
    size_t got = 0;
    while (got < count) {
        ssize_t n = read(fd, bytes.data() + got, count - got);
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    bytes.resize(got);
    return bytes;
}

// A read of a silent peer times out with nothing; then every byte value
// goes from peer (the far end's descriptor) to connection and back,
// unchanged.
void check_silence_then_every_byte(Connection* connection, int peer)
{
    unsigned char buffer[16];
    size_t got = 99;
    ConnectionError error;
    EXPECT_EQ(read_connection(connection, buffer, sizeof buffer, 50, &got, &error), TransferStatus::timed_out);
    EXPECT_EQ(got, 0u);
    std::vector<unsigned char> bytes = every_byte();
    ASSERT_EQ(write(peer, bytes.data(), bytes.size()), 256);
    std::vector<unsigned char> received;
    EXPECT_EQ(read_count(connection, &received, 256), TransferStatus::done);
    EXPECT_EQ(received, bytes);
    EXPECT_EQ(write_connection(connection, bytes.data(), bytes.size(), 2000, &error), TransferStatus::done);
    EXPECT_EQ(read_peer(peer, 256), bytes);
}

// Over TCP to IPv4 and IPv6 loopback, and to localhost, which may resolve to
// either first (each address is tried).
TEST(Connection, TcpTimesOutCarriesBytesAndSeesTheClose)
{
    for (const char* address : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(address);
        Listener listener(address);
        if (listener.fd < 0)
            continue;
        std::string host = std::string(address).find(':') != std::string::npos ? "[" + std::string(address) + "]"
                                                                                 : std::string(address);
        for (const std::string& target : {host + ":" + std::to_string(listener.port),
                                          "localhost:" + std::to_string(listener.port)}) {
            SCOPED_TRACE(target);
            ConnectionError error;
            Connection* connection = open_connection(target.c_str(), 2000, &error);
            if (!connection && target.compare(0, 9, "localhost") == 0)
                continue;  // localhost is not this family's address here
            ASSERT_NE(connection, nullptr) << error.words;
            int peer = accept(listener.fd, nullptr, nullptr);
            ASSERT_GE(peer, 0);

            check_silence_then_every_byte(connection, peer);

            close(peer);
            unsigned char buffer[16];
            size_t got = 0;
            EXPECT_EQ(read_connection(connection, buffer, sizeof buffer, 2000, &got, &error),
                      TransferStatus::closed);
            // Writing to a closed peer ends as closed, without SIGPIPE.
            std::vector<unsigned char> bytes = every_byte();
            TransferStatus status = TransferStatus::done;
            for (int i = 0; i < 100 && status == TransferStatus::done; i++)
                status = write_connection(connection, bytes.data(), bytes.size(), 2000, &error);
            EXPECT_EQ(status, TransferStatus::closed);
            close_connection(connection);
        }
    }
}

TEST(Connection, FailuresNameTheirStep)
{
    // A port that nothing listens on.
    Listener listener("127.0.0.1");
    ASSERT_GE(listener.fd, 0);
    std::string refused = "127.0.0.1:" + std::to_string(listener.port);
    listener.close_listener();

    TempDir dir;
    std::string file = dir / "not-a-terminal";
    write_file(file, "x");
    const struct {
        std::string target;
        ConnectionStep step;
        int code;
    } rows[] = {
        {refused, ConnectionStep::connect, ECONNREFUSED},
        {"127.0.0.1:99999", ConnectionStep::connect, EINVAL},
        {dir / "missing-device", ConnectionStep::open_device, ENOENT},
        {file, ConnectionStep::set_up_device, ENOTTY},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.target);
        ConnectionError error;
        EXPECT_EQ(open_connection(row.target.c_str(), 2000, &error), nullptr);
        EXPECT_EQ(static_cast<int>(error.step), static_cast<int>(row.step));
        EXPECT_EQ(error.code, row.code);
        EXPECT_EQ(error.words, std::strerror(row.code));
    }
}

// A pseudo-terminal's far end as a serial device: raw both ways (no byte
// translated or taken as a control, the terminal's echo off), silent reads
// time out, and the near end's close reads as closed.
TEST(Connection, SerialDeviceIsRaw)
{
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    std::string device = ptsname(master);
    ConnectionError error;
    Connection* connection = open_connection(device.c_str(), 2000, &error);
    ASSERT_NE(connection, nullptr) << error.words;

    check_silence_then_every_byte(connection, master);
    // Nothing came back as an echo of what the near end wrote.
    int flags = fcntl(master, F_GETFL);
    fcntl(master, F_SETFL, flags | O_NONBLOCK);
    unsigned char buffer[16];
    size_t got = 0;
    EXPECT_EQ(read(master, buffer, sizeof buffer), -1);

    close(master);
    EXPECT_EQ(read_connection(connection, buffer, sizeof buffer, 2000, &got, &error), TransferStatus::closed);
    close_connection(connection);
}

}  // namespace
