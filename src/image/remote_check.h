// Whether a slot of a target's memory holds a sealed image, read through
// its debugger's GDB server (remote/gdb_remote.h) and judged as the check
// judges a file's bytes (image/check.h), and whether it holds a file's
// image. Where the server answers qCRC, and its answer for a sample of the
// slot agreed with a read of the sample, the slot is compared with the
// file's image by its CRC without reading it all. Nothing is printed here:
// the result holds the facts, and the words for the programs to print.
#ifndef TAILSUM_IMAGE_REMOTE_CHECK_H
#define TAILSUM_IMAGE_REMOTE_CHECK_H

#include "image/check.h"
#include "remote/gdb_remote.h"

#include <string>

// The bytes of the slot that are read to test the server's qCRC before it
// is trusted (fewer for a smaller slot, which is read whole).
constexpr unsigned long long kCrcSampleBytes = 4096;

struct RemoteCheckOptions {
    const char* target = nullptr;  // HOST:PORT or a serial device (see parse_target)
    unsigned long long address = 0;  // the slot's first address
    unsigned long long length = 0;   // its bytes; address + length must not pass 2^64
    const char* expect = nullptr;    // a file (any format the check reads) the slot must hold, or null
    unsigned char fill = 0xFF;       // the gaps of expect's image, and the slot after its end
    int timeout_ms = 10000;          // the longest wait for one answer of the server
    const char* timeout_name = "--timeout";  // how the caller names that wait, in messages
    bool diagnose = true;            // name the cause of a failure
};

enum class ExpectVerdict {
    none,        // no file to compare with
    same,        // the slot holds the file's image, and fill where the image has no bytes
    different,   // see ExpectComparison's difference
    unreadable   // the file could not be read (error) or decoded (problem)
};

// Where the slot and the file's image first disagree.
enum class DifferenceKind {
    byte,         // at first_difference the device holds device_byte, the image expected_byte
    before_slot,  // the image starts at first_difference, below the slot
    beyond_slot   // the slot holds the image up to its end; the image goes on at first_difference
};

struct ExpectComparison {
    ExpectVerdict verdict = ExpectVerdict::none;
    ImageFormat format = ImageFormat::raw;  // what the file's image was found in
    int error = 0;                          // unreadable: the file's errno
    std::string problem;                    // unreadable: the reader's words for a malformed file
    bool by_crc = false;                    // same: told by the server's qCRC of the whole slot
    DifferenceKind difference = DifferenceKind::byte;
    unsigned long long first_difference = 0;
    unsigned char device_byte = 0;
    unsigned char expected_byte = 0;
    bool expected_fill = false;             // byte: the image has no byte there, only the fill
};

// What became of the server's qCRC.
enum class CrcUse {
    not_asked,    // no file to compare with, a slot small enough to read whole, or a failure before
    unsupported,  // the server has none (an empty answer)
    refused,      // it answered with an E reply, or with what is no CRC
    disagreed,    // its CRC of the sample was not the CRC of the sample read: never trusted
    trusted       // its CRC of the sample agreed with the read
};

struct RemoteCheckResult {
    // The slot's bytes judged as a file's: unreadable when the slot could
    // not be read (error) or the file to compare with could not be
    // (expect.verdict unreadable, with nothing asked of the server).
    CheckResult slot;
    RemoteError error;       // kind none when the server gave what was asked
    RemoteDetach detach = RemoteDetach::not_sent;
    ExpectComparison expect;
    CrcUse crc = CrcUse::not_asked;
    unsigned long long bytes_read = 0;  // of the slot, the sample included
};

// Reads options.expect (before connecting: a file that cannot be read
// asks nothing of the target), connects to options.target, checks the
// slot and detaches.
void check_remote(const RemoteCheckOptions& options, RemoteCheckResult* result);

// The same over a client that is connected already (start_remote) and that
// the caller closes; options.target names it in messages only.
void check_remote_with(RemoteClient* client, const RemoteCheckOptions& options, RemoteCheckResult* result);

// The slot holds a sealed image, and the file's image when one was given.
bool remote_check_passed(const RemoteCheckResult& result);

// The words for what the client reported, from its facts: the request and
// its range, the server's answer, the system's words, the timeout.
std::string remote_error_message(const RemoteError& error, const RemoteCheckOptions& options);

// The words for a slot that is not the file's image (empty otherwise), or
// for a file that could not be read or decoded: its name, ": " and why.
std::string expect_message(const RemoteCheckResult& result, const RemoteCheckOptions& options);

#endif
