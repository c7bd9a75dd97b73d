// A byte-stream connection to a debugger's server, opened from a target
// named as a debugger's "target remote" takes it: HOST:PORT for TCP, or a
// serial device. Reads wait at most a given time and tell a silent peer from
// a closed one. TCP on POSIX sockets and Winsock, serial devices through
// termios and the Win32 COM port calls. Nothing here prints: a failure
// comes back as an errno-like number and the system's words for it.
#ifndef TAILSUM_CONNECTION_H
#define TAILSUM_CONNECTION_H

#include <cstddef>
#include <string>

// What a target names: a TCP server or a serial device.
enum class TargetKind { tcp, serial };

struct TargetName {
    TargetKind kind;
    std::string host;    // tcp: a name or a numeric address, without brackets
    std::string port;    // tcp: the port, decimal digits
    std::string device;  // serial: the device as given
};

// Splits target into a TargetName. A target holding a colon is TCP:
// "HOST:PORT", "[IPV6]:PORT", ":PORT" (this machine), each optionally after
// "tcp:"; without brackets the last colon separates the port. Any other
// target names a serial device ("/dev/ttyACM0", "COM5", "\\.\COM12").
// False for an empty target, or a TCP one without a port of 1 to 65535
// written in decimal.
bool parse_target(const char* target, TargetName* name);

// Which step of a connection failed.
enum class ConnectionStep { resolve, connect, open_device, set_up_device, write, read };

struct ConnectionError {
    ConnectionStep step = ConnectionStep::connect;
    // An errno value (ECONNREFUSED, ETIMEDOUT, ENOENT, ...; on Windows the
    // system's code mapped to the nearest one, EIO where none is near). 0
    // for a name that did not resolve, which has no errno: words tells why.
    int code = 0;
    std::string words;  // the system's words for it, for the caller to print
};

// How a write or read ended.
enum class TransferStatus {
    done,       // written whole; or read at least one byte
    timed_out,  // nothing moved within the time allowed
    closed,     // the peer closed the connection (or the device went away)
    failed      // any other failure: see the ConnectionError
};

struct Connection;

// Opens target (see parse_target): for TCP, resolves the host and tries each
// of its addresses in turn, waiting at most timeout_ms for each, and sets
// TCP_NODELAY (a request-and-answer protocol would otherwise wait for the
// acknowledgement of each small packet); a serial device is put in raw mode
// (8 data bits, no parity, no echo, no translation of any byte, no software
// flow control) at the speed it already has. Returns null with *error set
// when target cannot be parsed (step connect, code EINVAL) or reached.
Connection* open_connection(const char* target, int timeout_ms, ConnectionError* error);

// Writes all size bytes, waiting at most timeout_ms whenever the system
// takes none. A peer that closed gives closed, not a signal.
TransferStatus write_connection(Connection* connection, const unsigned char* data, size_t size, int timeout_ms,
                                ConnectionError* error);

// Reads what has arrived, at least one byte and at most capacity, into
// buffer and stores the count in *received; waits at most timeout_ms (0:
// only what has arrived) for the first byte.
TransferStatus read_connection(Connection* connection, unsigned char* buffer, size_t capacity, int timeout_ms,
                               size_t* received, ConnectionError* error);

// Closes the connection and frees it; null is allowed.
void close_connection(Connection* connection);

#endif
