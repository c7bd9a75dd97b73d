// remote_read: the reading client of src/remote/ as a command, for the
// tests and the benchmark that run it against real and fake GDB servers.
//
// usage: remote_read [--timeout MS] [--crc] [--no-read] [--times N] TARGET ADDRESS LENGTH [OUT]
//
// Connects, prints what the server said (one "name: value" line each),
// reads LENGTH bytes at ADDRESS (N times with --times, printing each
// read's time) into OUT, and with --crc asks for the server's qCRC of the
// range (and the time it took) and prints it beside crc32_mpeg2 of the
// bytes read. Then detaches
// and prints how. A failure prints "error: KIND" and its facts, and the
// status is 1; a usage error's status is 2.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "crc/soft_crc32.h"
#include "remote/gdb_remote.h"

namespace {

const char* kind_name(RemoteErrorKind kind)
{
    switch (kind) {
    case RemoteErrorKind::none: return "none";
    case RemoteErrorKind::connect_failed: return "connect_failed";
    case RemoteErrorKind::io_failed: return "io_failed";
    case RemoteErrorKind::timed_out: return "timed_out";
    case RemoteErrorKind::closed: return "closed";
    case RemoteErrorKind::error_reply: return "error_reply";
    case RemoteErrorKind::bad_checksum: return "bad_checksum";
    case RemoteErrorKind::refused: return "refused";
    case RemoteErrorKind::unexpected_reply: return "unexpected_reply";
    }
    return "?";
}

const char* request_name(RemoteRequest request)
{
    switch (request) {
    case RemoteRequest::none: return "none";
    case RemoteRequest::supported: return "qSupported";
    case RemoteRequest::no_ack_mode: return "QStartNoAckMode";
    case RemoteRequest::stop_reason: return "?";
    case RemoteRequest::read_memory: return "m";
    case RemoteRequest::crc: return "qCRC";
    case RemoteRequest::detach: return "D";
    }
    return "?";
}

const char* detach_name(RemoteDetach detach)
{
    switch (detach) {
    case RemoteDetach::detached: return "detached";
    case RemoteDetach::other_reply: return "other_reply";
    case RemoteDetach::no_answer: return "no_answer";
    case RemoteDetach::not_sent: return "not_sent";
    }
    return "?";
}

int report(const RemoteError& error)
{
    std::printf("error: %s request=%s address=0x%llX length=%llu code=%d system=%d", kind_name(error.kind),
                request_name(error.request), error.address, error.length, error.reply_code, error.system.code);
    if (!error.system.words.empty())
        std::printf(" words=%s", error.system.words.c_str());
    if (!error.reply.empty())
        std::printf(" reply=%s", error.reply.c_str());
    std::printf("\n");
    return 1;
}

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int usage()
{
    std::fprintf(stderr,
                 "usage: remote_read [--timeout MS] [--crc] [--no-read] [--times N] TARGET ADDRESS LENGTH [OUT]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    RemoteOptions options;
    bool ask_crc = false;
    bool read = true;
    int times = 1;
    int i = 1;
    for (; i < argc && argv[i][0] == '-' && argv[i][1] == '-'; i++) {
        std::string option = argv[i];
        if (option == "--timeout" && i + 1 < argc)
            options.timeout_ms = std::atoi(argv[++i]);
        else if (option == "--times" && i + 1 < argc)
            times = std::atoi(argv[++i]);
        else if (option == "--crc")
            ask_crc = true;
        else if (option == "--no-read")
            read = false;
        else
            return usage();
    }
    if (argc - i < 3 || argc - i > 4 || times < 1)
        return usage();
    options.target = argv[i];
    unsigned long long address = std::strtoull(argv[i + 1], nullptr, 0);
    size_t length = static_cast<size_t>(std::strtoull(argv[i + 2], nullptr, 0));
    const char* out_path = argc - i == 4 ? argv[i + 3] : nullptr;
    soft_crc32_init();

    auto start = std::chrono::steady_clock::now();
    RemoteError error;
    RemoteClient* client = open_remote(options, &error);
    if (!client)
        return report(error);
    const RemoteInfo& info = remote_info(client);
    std::printf("connected: %.3f s\n", seconds_since(start));
    std::printf("supported: %s\n", info.supported.c_str());
    std::printf("packet-size: %zu\nread-size: %zu\nno-ack: %s\nstop: %s\n", info.packet_size, info.read_size,
                info.no_ack ? "yes" : "no", info.stop_reply.c_str());

    int status = 0;
    std::vector<unsigned char> bytes(length);
    for (int round = 0; read && round < times && status == 0; round++) {
        start = std::chrono::steady_clock::now();
        if (!remote_read_memory(client, address, length, bytes.data(), &error))
            status = report(error);
        else
            std::printf("read: %zu bytes in %.3f s\n", length, seconds_since(start));
    }
    if (status == 0 && read && out_path) {
        FILE* out = std::fopen(out_path, "wb");
        if (!out || std::fwrite(bytes.data(), 1, length, out) != length || std::fclose(out) != 0) {
            std::printf("cannot write %s\n", out_path);
            status = 1;
        }
    }
    if (status == 0 && ask_crc) {
        unsigned int crc = 0;
        bool supported = false;
        start = std::chrono::steady_clock::now();
        if (!remote_crc(client, address, length, &crc, &supported, &error))
            status = report(error);
        else if (!supported)
            std::printf("crc: unsupported\n");
        else
            std::printf("crc: 0x%08X\ncrc-time: %.3f s\n", crc, seconds_since(start));
        if (status == 0 && read)
            std::printf("crc-of-read: 0x%08X\n", crc32_mpeg2(bytes.data(), static_cast<int>(length), 0xFFFFFFFF));
    }
    std::printf("detach: %s\n", detach_name(close_remote(client)));
    return status;
}
