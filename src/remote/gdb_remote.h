// A client of the GDB remote serial protocol that only reads: it asks a
// debugger's server (a probe's, an emulator's, a simulator's) for the bytes
// or the CRC of a range of the target's memory, over a byte stream (a
// connection of platform/connection.h, or bytes in memory for tests), and
// detaches when done. Nothing here prints; every failure is an error kind
// with its facts.
//
// It sends only qSupported, QStartNoAckMode, ?, m, qCRC and D: never a
// write, a resume, a reset, a breakpoint or a monitor command. It offers no
// feature in qSupported, so a plain D detaches; a server that still speaks
// of processes (a stop reply naming thread:pPID.TID: some keep a former
// client's multiprocess+ for the next) and refuses it gets D;PID. It takes
// the no-acknowledgement mode where the server offers it, and reads in
// requests of half the server's PacketSize (which counts an answer's
// characters, two for each byte), or 256 bytes where it offers none.
#ifndef TAILSUM_GDB_REMOTE_H
#define TAILSUM_GDB_REMOTE_H

#include <cstddef>
#include <string>

#include "platform/connection.h"

// The byte stream under the client: context is handed to both functions,
// which behave as write_connection and read_connection do.
struct RemoteStream {
    void* context;
    TransferStatus (*write)(void* context, const unsigned char* data, size_t size, int timeout_ms,
                            ConnectionError* error);
    TransferStatus (*read)(void* context, unsigned char* buffer, size_t capacity, int timeout_ms,
                           size_t* received, ConnectionError* error);
};

// The requests the client sends.
enum class RemoteRequest {
    none,         // while connecting
    supported,    // qSupported
    no_ack_mode,  // QStartNoAckMode
    stop_reason,  // ?
    read_memory,  // m ADDRESS,LENGTH
    crc,          // qCRC:ADDRESS,LENGTH
    detach        // D
};

enum class RemoteErrorKind {
    none,
    connect_failed,    // the target could not be opened: system
    io_failed,         // a write or read of the stream failed: system
    timed_out,         // no whole answer to request within the timeout
    closed,            // the server closed the connection while request waited
    error_reply,       // request answered "E NN": reply_code (-1 for "E.text"), address, length
    bad_checksum,      // answers to request failed their checksum more often than it asks again
                       // (without acknowledgements it cannot ask: the first one)
    refused,           // the server refused request ("-") more often than it is sent again
    unexpected_reply,  // an answer request does not allow (not hex, an odd count of digits,
                       // more bytes than asked, no bytes, too long): reply
};

struct RemoteError {
    RemoteErrorKind kind = RemoteErrorKind::none;
    RemoteRequest request = RemoteRequest::none;
    // read_memory, crc: the range that request asked for (for a slot read
    // in many requests, the one that failed).
    unsigned long long address = 0;
    unsigned long long length = 0;
    int reply_code = 0;     // error_reply: NN
    std::string reply;      // unexpected_reply: the answer's first bytes (at most 64), as sent
    ConnectionError system; // connect_failed, io_failed: the step, errno and words
};

struct RemoteOptions {
    const char* target = nullptr;  // HOST:PORT or a serial device (see parse_target)
    int timeout_ms = 10000;        // the longest wait for one answer, and for connecting
};

// What the server said while connecting, and how the client reads.
struct RemoteInfo {
    std::string supported;   // its answer to qSupported as sent; empty: none
    size_t packet_size = 0;  // its PacketSize; 0: it offers none
    size_t read_size = 0;    // the bytes each m asks for
    bool no_ack = false;     // acknowledgements are off (it offered QStartNoAckMode+ and took it)
    std::string stop_reply;  // its answer to ? (T05..., S05, ...)
};

struct RemoteClient;

// Opens options.target and connects the client over it: qSupported, then
// QStartNoAckMode where offered, then ?. Returns null with *error set.
RemoteClient* open_remote(const RemoteOptions& options, RemoteError* error);

// The same over a stream the caller keeps (close_remote does not close it).
RemoteClient* start_remote(const RemoteStream& stream, int timeout_ms, RemoteError* error);

const RemoteInfo& remote_info(const RemoteClient* client);

// Reads length bytes of target memory from address into out, in requests of
// info.read_size bytes; a shorter answer is taken and the next request
// starts after it. address + length must not pass 2^64. False with *error
// set: the bytes before error->address are in out.
bool remote_read_memory(RemoteClient* client, unsigned long long address, size_t length, unsigned char* out,
                        RemoteError* error);

// Asks for the CRC of length bytes at address (qCRC): the server's CRC-32
// of polynomial 0x04C11DB7 from 0xFFFFFFFF, not reflected, no final XOR,
// which crc32_mpeg2(p, n, 0xFFFFFFFF) computes. An empty answer means the
// server has no qCRC: true with *supported false. False with *error set.
// The server's word only: a caller compares it with a read before trusting it.
bool remote_crc(RemoteClient* client, unsigned long long address, unsigned long long length, unsigned int* crc,
                bool* supported, RemoteError* error);

// How close_remote ended the session.
enum class RemoteDetach {
    detached,     // D answered OK: the target runs on
    other_reply,  // D answered otherwise (no failure: some servers do)
    no_answer,    // D went unanswered or the connection ended
    not_sent      // the connection had timed out, closed or failed: no D
};

// Detaches (D, waiting at most the timeout for its answer; D;PID after an
// E reply where the stop reply named a process), closes what open_remote
// opened and frees the client; null gives not_sent.
RemoteDetach close_remote(RemoteClient* client);

#endif
