// The reading client of the GDB remote serial protocol over a stream in
// memory: one table of server behaviours, each row the bytes the server
// sends, the bytes the client must send in return (requests,
// acknowledgements, refusals) and what the client's read or CRC gives;
// then what the client learns while connecting, and the names of targets.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "remote/gdb_remote.h"

namespace {

// A server that has sent bytes, all of them at once, handed to the
// client's reads piece bytes at a time; once they are read, each read ends
// as at_end says. What the client writes is kept.
struct ScriptedServer {
    std::string bytes;
    // Smaller than most packets here, so a packet is usually cut across several reads and the
    // client has to carry its parsing from one read to the next.
    size_t piece = 7;
    // Returned at once without any waiting, so rows about a silent server do not slow the tests.
    TransferStatus at_end = TransferStatus::timed_out;
    // Bytes before this index have been handed out; it never passes the end of bytes.
    size_t at = 0;
    // Grows in the order of the writes, acknowledgements among the requests, and is compared
    // whole.
    std::string sent;
};

// Takes each write whole and reports success, so failures in these tests come only from what the
// server says or from the reading side.
TransferStatus scripted_write(void* context, const unsigned char* data, size_t size, int, ConnectionError*)
{
    static_cast<ScriptedServer*>(context)->sent.append(reinterpret_cast<const char*>(data), size);
    return TransferStatus::done;
}

TransferStatus scripted_read(void* context, unsigned char* buffer, size_t capacity, int, size_t* received,
                             ConnectionError* error)
{
    ScriptedServer* server = static_cast<ScriptedServer*>(context);
    // Nothing is stored in received on this path; the status alone tells the client that the
    // script is over.
    if (server->at == server->bytes.size()) {
        // Only a failed read carries details of the error; a time-out or a closed connection is
        // told by its status alone.
        if (server->at_end == TransferStatus::failed) {
            error->step = ConnectionStep::read;
            error->code = 5;
            error->words = "Input/output error";
        }
        return server->at_end;
    }
    // The script is not yet used up here, so with room in the buffer a successful read brings at
    // least one byte.
    size_t count = std::min({capacity, server->piece, server->bytes.size() - server->at});
    server->bytes.copy(reinterpret_cast<char*>(buffer), count, server->at);
    server->at += count;
    *received = count;
    return TransferStatus::done;
}

// $data#checksum; with damaged, a checksum one off.
std::string packet(const std::string& data, bool damaged = false)
{
    // The checksum is the sum of the data's bytes modulo 256, without the $ and #. For "OK" it is
    // 0x4F + 0x4B = 0x9A, giving "$OK#9a", or "$OK#9b" when damaged.
    unsigned int sum = 0;
    for (unsigned char c : data)
        sum += c;
    char checksum[3];
    std::snprintf(checksum, sizeof checksum, "%02x", (sum + (damaged ? 1 : 0)) & 0xFF);
    return "$" + data + "#" + checksum;
}

// The memory the rows serve: byte i of it at address 0x1000 + i.
unsigned char memory_byte(size_t i) { return static_cast<unsigned char>(i * 7 + 3); }

// The bytes rows expect to have read: memory(0, 3) is 3, 10, 17. As 7 is odd, 256 bytes in a row
// all differ, so a byte stored a little out of place is noticed.
std::vector<unsigned char> memory(size_t from, size_t count)
{
    std::vector<unsigned char> bytes;
    for (size_t i = from; i < from + count; i++)
        bytes.push_back(memory_byte(i));
    return bytes;
}

// The answer to a read of count bytes from offset from of the memory, in
// hex digits as servers send them.
std::string hex_of(size_t from, size_t count)
{
    std::string hex;
    char pair[3];
    for (unsigned char b : memory(from, count)) {
        // Two digits even for small values: byte 0 must be sent as "03", since an answer with an
        // odd count of digits is rejected.
        std::snprintf(pair, sizeof pair, "%02x", b);
        hex += pair;
    }
    return hex;
}

// The usual start: the server acknowledges qSupported and ? and answers
// them (features as given, S05); the client sends them and acknowledges
// each answer.
std::string server_start(const std::string& features) { return "+" + packet(features) + "+" + packet("S05"); }
// Holds for servers that do not offer no-ack mode; where they do, QStartNoAckMode goes between the
// two requests and the rows spell the start out themselves.
const std::string kClientStart = packet("qSupported") + "+" + packet("?") + "+";
// Without the acknowledgement of the server's answer, which rows add only where an answer comes.
const std::string kDetach = packet("D");
// Begins with the acknowledgement of the D, so it fits sessions that still use acknowledgements;
// no-ack rows end with a bare OK packet.
const std::string kServerDetached = "+" + packet("OK");

// Selects which client call a row makes, and with it which results are compared: bytes for a read,
// value and support for a CRC.
enum class Operation { read, crc };

// One session with its script and its outcome. Whether the call succeeds is no field of its own:
// it follows from kind being none. Rows are filled in by position, so a field added anywhere but
// at the end shifts the values of all of them.
struct Case {
    const char* name;
    std::string server;
    Operation operation;
    unsigned long long address;
    // Bytes to read or to cover by the CRC. Requests carry it in hex, so 300 appears as 100 and
    // 2c, for 256 and 44 bytes.
    size_t length;
    std::string client;  // what the client must send, the detach included
    RemoteErrorKind kind;
    RemoteRequest request;        // of the error
    unsigned long long at;        // the error's address
    int reply_code;               // for error_reply
    // Also set on rows that fail midway: when the second of several 256-byte requests gets E01,
    // the first 256 bytes must still be in place.
    size_t good_bytes;            // the bytes read right (all of length when no error)
    unsigned int crc;             // Operation::crc: its value; 0 and supported false for none
    RemoteDetach detach;
    // Rows whose stream closes or fails override this; the others leave it out and time out once
    // the script is read.
    TransferStatus at_end = TransferStatus::timed_out;
};

// Each row's client string has to match what is sent byte for byte, so it shows the retry limits.
// A damaged answer is refused with "-" three times, and the fourth damaged copy ends the read with
// bad_checksum. A request the server refuses is likewise sent four times in all before the client
// gives up. In both cases the server is still talking, so D follows.
std::vector<Case> cases()
{
    // No PacketSize is named here, so reads are 256 bytes each. A row offering PacketSize=100,
    // which is hex for 256, gets reads of 0x80, because a byte takes two digits: 200 bytes become
    // 128 and 72.
    const std::string start = server_start("qXfer:features:read+");
    // One per complete packet with a right checksum, so a stop reply and console output ahead of
    // the answer cost two more. Notifications get none, and neither does a packet cut short by a
    // new $. An answer that is intact but useless, such as an odd count of digits, is acknowledged
    // too and then reported as unexpected_reply.
    const std::string m = "+";  // the client's acknowledgement of an answer
    const RemoteErrorKind ok = RemoteErrorKind::none;
    // Rows without an error also expect address 0 and reply code 0, so a successful call must not
    // leave traces of a request in the error.
    const RemoteRequest none = RemoteRequest::none;
    // Errors name the address of the request that failed, not that of the whole read. With 600
    // bytes from 0x1000, the second request starts at 0x1100 and its E01 is reported there. After
    // a short answer of 16 bytes out of 20, the next request asks for the remaining 4 at 0x1010.
    const RemoteRequest read = RemoteRequest::read_memory;
    // Expected wherever the server answers D with OK, even after a failed read. When the stream
    // has closed, failed or timed out, no D is sent at all, since nobody would answer it.
    const RemoteDetach detached = RemoteDetach::detached;
    // Two rows build odd bytes by hand. The escaped answer sends } and 0x10, which is '0' XOR
    // 0x20, and then "3", so it decodes to "03", byte 0 of the memory. The notification borrows
    // its checksum from an ordinary packet with the same data: $ plus 18 characters plus # makes
    // 20, so substr(20) leaves just the two digits.
    std::vector<Case> rows = {
        {"without PacketSize, reads of 256 bytes", start + "+" + packet(hex_of(0, 256)) + "+" +
             packet(hex_of(256, 44)) + kServerDetached,
         Operation::read, 0x1000, 300,
         kClientStart + packet("m1000,100") + m + packet("m1100,2c") + m + kDetach + m, ok, none, 0, 0, 300, 0,
         detached},
        {"PacketSize=100 gives reads of 0x80 bytes", server_start("PacketSize=100;qXfer:features:read+") + "+" +
             packet(hex_of(0, 128)) + "+" + packet(hex_of(128, 72)) + kServerDetached,
         Operation::read, 0x1000, 200,
         kClientStart + packet("m1000,80") + m + packet("m1080,48") + m + kDetach + m, ok, none, 0, 0, 200, 0,
         detached},
        {"no-ack mode offered: asked for and used",
         "+" + packet("PacketSize=1000;QStartNoAckMode+") + "+" + packet("OK") + packet("T05thread:01;") +
             packet(hex_of(0, 16)) + packet("OK"),
         Operation::read, 0x1000, 16,
         packet("qSupported") + "+" + packet("QStartNoAckMode") + "+" + packet("?") + packet("m1000,10") + kDetach,
         ok, none, 0, 0, 16, 0, detached},
        {"an escaped answer", start + "+" + packet(std::string("}") + char('0' ^ 0x20) + "3") + kServerDetached,
         Operation::read, 0x1000, 1, kClientStart + packet("m1000,1") + m + kDetach + m, ok, none, 0, 0, 1, 0,
         detached},
        {"a run without a character before it is damaged",
         start + "+" + packet("*a") + packet(hex_of(0, 1)) + kServerDetached, Operation::read, 0x1000, 1,
         kClientStart + packet("m1000,1") + "-" + m + kDetach + m, ok, none, 0, 0, 1, 0, detached},
        {"an answer too long to keep", start + "+" + packet(std::string(70000, '0')) + kServerDetached,
         Operation::read, 0x1000, 4, kClientStart + packet("m1000,4") + m + kDetach + m,
         RemoteErrorKind::unexpected_reply, read, 0x1000, 0, 0, 0, detached},
        {"a damaged answer is asked for again",
         start + "+" + packet(hex_of(0, 8), true) + packet(hex_of(0, 8)) + kServerDetached, Operation::read, 0x1000, 8,
         kClientStart + packet("m1000,8") + "-" + m + kDetach + m, ok, none, 0, 0, 8, 0, detached},
        {"damaged answers past the retries fail",
         start + "+" + packet(hex_of(0, 8), true) + packet(hex_of(0, 8), true) + packet(hex_of(0, 8), true) +
             packet(hex_of(0, 8), true) + kServerDetached,
         Operation::read, 0x1000, 8, kClientStart + packet("m1000,8") + "---" + kDetach + m,
         RemoteErrorKind::bad_checksum, read, 0x1000, 0, 0, 0, detached},
        {"without acknowledgements a damaged answer fails at once",
         "+" + packet("QStartNoAckMode+") + "+" + packet("OK") + packet("S05") + packet(hex_of(0, 8), true) +
             packet("OK"),
         Operation::read, 0x1000, 8,
         packet("qSupported") + "+" + packet("QStartNoAckMode") + "+" + packet("?") + packet("m1000,8") + kDetach,
         RemoteErrorKind::bad_checksum, read, 0x1000, 0, 0, 0, detached},
        {"a refused request is sent again", start + "-+" + packet(hex_of(0, 4)) + kServerDetached, Operation::read,
         0x1000, 4, kClientStart + packet("m1000,4") + packet("m1000,4") + m + kDetach + m, ok, none, 0, 0, 4, 0,
         detached},
        {"a request refused past the resends fails", start + "----" + kServerDetached, Operation::read, 0x1000, 4,
         kClientStart + packet("m1000,4") + packet("m1000,4") + packet("m1000,4") + packet("m1000,4") + kDetach + m,
         RemoteErrorKind::refused, read, 0x1000, 0, 0, 0, detached},
        {"a stop reply and console output before the answer are passed over",
         start + "+" + packet("T05thread:01;") + packet("O6869210a") + packet(hex_of(0, 4)) + kServerDetached,
         Operation::read, 0x1000, 4, kClientStart + packet("m1000,4") + m + m + m + kDetach + m, ok, none, 0, 0, 4,
         0, detached},
        {"a notification is passed over and not acknowledged",
         start + "+%Stop:T05thread:01;#" + packet("Stop:T05thread:01;").substr(20) + packet(hex_of(0, 4)) +
             kServerDetached,
         Operation::read, 0x1000, 4, kClientStart + packet("m1000,4") + m + kDetach + m, ok, none, 0, 0, 4, 0,
         detached},
        {"stray bytes and a packet cut short by a new one",
         start + "+\r\nxyz$m10" + packet(hex_of(0, 4)) + kServerDetached, Operation::read, 0x1000, 4,
         kClientStart + packet("m1000,4") + m + kDetach + m, ok, none, 0, 0, 4, 0, detached},
        {"an answer before the acknowledgement", start + packet(hex_of(0, 4)) + kServerDetached, Operation::read,
         0x1000, 4, kClientStart + packet("m1000,4") + m + kDetach + m, ok, none, 0, 0, 4, 0, detached},
        {"E01 in the middle names the request's address",
         start + "+" + packet(hex_of(0, 256)) + "+" + packet("E01") + kServerDetached, Operation::read, 0x1000, 600,
         kClientStart + packet("m1000,100") + m + packet("m1100,100") + m + kDetach + m,
         RemoteErrorKind::error_reply, read, 0x1100, 1, 256, 0, detached},
        {"a short answer: the next request starts after it",
         start + "+" + packet(hex_of(0, 16)) + "+" + packet(hex_of(16, 4)) + kServerDetached, Operation::read,
         0x1000, 20, kClientStart + packet("m1000,14") + m + packet("m1010,4") + m + kDetach + m, ok, none, 0, 0,
         20, 0, detached},
        {"more bytes than asked for", start + "+" + packet(hex_of(0, 5)) + kServerDetached, Operation::read, 0x1000,
         4, kClientStart + packet("m1000,4") + m + kDetach + m, RemoteErrorKind::unexpected_reply, read, 0x1000, 0,
         0, 0, detached},
        {"an odd count of digits", start + "+" + packet("030") + kServerDetached, Operation::read, 0x1000, 4,
         kClientStart + packet("m1000,4") + m + kDetach + m, RemoteErrorKind::unexpected_reply, read, 0x1000, 0, 0,
         0, detached},
        {"an empty answer to m", start + "+" + packet("") + kServerDetached, Operation::read, 0x1000, 4,
         kClientStart + packet("m1000,4") + m + kDetach + m, RemoteErrorKind::unexpected_reply, read, 0x1000, 0, 0,
         0, detached},
        {"a closed connection fails the read and sends no D", start + "+" + packet(hex_of(0, 256)) + "+$0102",
         Operation::read, 0x1000, 512, kClientStart + packet("m1000,100") + m + packet("m1100,100"),
         RemoteErrorKind::closed, read, 0x1100, 0, 256, 0, RemoteDetach::not_sent, TransferStatus::closed},
        {"a silent server times out and gets no D", start + "+", Operation::read, 0x1000, 4,
         kClientStart + packet("m1000,4"), RemoteErrorKind::timed_out, read, 0x1000, 0, 0, 0,
         RemoteDetach::not_sent},
        {"a failed read of the stream", start, Operation::read, 0x1000, 4, kClientStart + packet("m1000,4"),
         RemoteErrorKind::io_failed, read, 0x1000, 0, 0, 0, RemoteDetach::not_sent, TransferStatus::failed},
        {"qCRC answered", start + "+" + packet("C1234abcd") + kServerDetached, Operation::crc, 0x1000, 0x400000,
         kClientStart + packet("qCRC:1000,400000") + m + kDetach + m, ok, none, 0, 0, 0, 0x1234ABCD, detached},
        {"qCRC unsupported", start + "+" + packet("") + kServerDetached, Operation::crc, 0x1000, 16,
         kClientStart + packet("qCRC:1000,10") + m + kDetach + m, ok, none, 0, 0, 0, 0, detached},
        {"qCRC answered E03", start + "+" + packet("E03") + kServerDetached, Operation::crc, 0x8000, 16,
         kClientStart + packet("qCRC:8000,10") + m + kDetach + m, RemoteErrorKind::error_reply,
         RemoteRequest::crc, 0x8000, 3, 0, 0, detached},
        {"qCRC answered otherwise", start + "+" + packet("OK") + kServerDetached, Operation::crc, 0x1000, 16,
         kClientStart + packet("qCRC:1000,10") + m + kDetach + m, RemoteErrorKind::unexpected_reply,
         RemoteRequest::crc, 0x1000, 0, 0, 0, detached},
        {"D answered other than OK is no failure", start + "+" + packet(hex_of(0, 4)) + "+" + packet("E01"),
         Operation::read, 0x1000, 4, kClientStart + packet("m1000,4") + m + kDetach + m, ok, none, 0, 0, 4, 0,
         RemoteDetach::other_reply},
        {"D unanswered", start + "+" + packet(hex_of(0, 4)), Operation::read, 0x1000, 4,
         kClientStart + packet("m1000,4") + m + kDetach, ok, none, 0, 0, 4, 0, RemoteDetach::no_answer},
    };
    return rows;
}

TEST(GdbRemote, TableOfServerBehaviours)
{
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        ScriptedServer server;
        server.bytes = c.server;
        server.at_end = c.at_end;
        RemoteError error;
        // The stream carries a pointer to the local server, so the client has to be closed before
        // this pass of the loop ends.
        RemoteClient* client = start_remote(RemoteStream{&server, scripted_write, scripted_read}, 100, &error);
        // In each row connecting works; what goes wrong comes later, in the read, the CRC or the
        // detach.
        ASSERT_NE(client, nullptr) << static_cast<int>(error.kind);
        bool done;
        // Filled with a marker so that bytes the client never stored do not pass for memory: the
        // first, for instance, must be 3.
        std::vector<unsigned char> out(c.length, 0xEE);
        unsigned int crc = 0;
        // Starts as true, so the client itself has to clear it when the answer is empty or an
        // error.
        bool supported = true;
        if (c.operation == Operation::read) {
            done = remote_read_memory(client, c.address, c.length, out.data(), &error);
        } else {
            done = remote_crc(client, c.address, c.length, &crc, &supported, &error);
            EXPECT_EQ(crc, c.crc);
            // An empty answer to qCRC is a success with supported false, and an error reply leaves
            // it false too. A row cannot express a real CRC of 0, as 0 stands for no value.
            EXPECT_EQ(supported, done && c.crc != 0);
        }
        EXPECT_EQ(done, c.kind == RemoteErrorKind::none);
        // The enums are cast so that a mismatch prints readable numbers.
        EXPECT_EQ(static_cast<int>(error.kind), static_cast<int>(c.kind));
        EXPECT_EQ(static_cast<int>(error.request), static_cast<int>(c.request));
        EXPECT_EQ(error.address, c.at);
        EXPECT_EQ(error.reply_code, c.reply_code);
        if (c.operation == Operation::read) {
            EXPECT_EQ(std::vector<unsigned char>(out.begin(), out.begin() + c.good_bytes), memory(0, c.good_bytes));
        }
        // Comes before the comparison of sent, because closing is what sends D and acknowledges
        // its answer.
        EXPECT_EQ(static_cast<int>(close_remote(client)), static_cast<int>(c.detach));
        EXPECT_EQ(server.sent, c.client);
    }
}

// What the client learns while connecting, and how it sizes its reads.
TEST(GdbRemote, LearnsFromTheServer)
{
    // A read is half the packet size, as each byte takes two hex digits: 0x3fff gives 0x1fff. It
    // is capped at 0x8000, and a packet size of 1 still gives 1, not 0. Without a usable
    // PacketSize, whether absent, empty or not hex, the size is 0 and reads fall back to 256.
    const struct {
        std::string features;
        size_t packet_size;
        size_t read_size;
    } rows[] = {
        {"", 0, 256},
        {"qXfer:features:read+;vContSupported+;multiprocess+", 0, 256},
        {"PacketSize=1000;qXfer:features:read+;vContSupported+;multiprocess+", 0x1000, 0x800},
        {"PacketSize=3fff", 0x3fff, 0x1fff},
        {"PacketSize=100000", 0x100000, 0x8000},
        {"PacketSize=1", 1, 1},
        {"PacketSize=;PacketSize=zz", 0, 256},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.features);
        ScriptedServer server;
        server.bytes = "+" + packet(row.features) + "+" + packet("T05thread:p01.01;") + kServerDetached;
        RemoteError error;
        RemoteClient* client = start_remote(RemoteStream{&server, scripted_write, scripted_read}, 100, &error);
        ASSERT_NE(client, nullptr);
        const RemoteInfo& info = remote_info(client);
        // The features are kept word for word, even the parts that the client cannot use.
        EXPECT_EQ(info.supported, row.features);
        EXPECT_EQ(info.packet_size, row.packet_size);
        EXPECT_EQ(info.read_size, row.read_size);
        // None of the rows offers QStartNoAckMode, so acknowledgements stay on.
        EXPECT_FALSE(info.no_ack);
        EXPECT_EQ(info.stop_reply, "T05thread:p01.01;");
        EXPECT_EQ(static_cast<int>(close_remote(client)), static_cast<int>(RemoteDetach::detached));
    }
}

// Answers with runs (a character, *, and a count character 29 above its
// repeats) and escapes (} and the byte XOR 0x20), decoded.
TEST(GdbRemote, DecodesRunsAndEscapes)
{
    // In "0*+0" the count character + is 43, so 43 - 29 = 14 more zeros follow the first, and the
    // last 0 makes 16. The space in "12f* " is 32 and adds three f. In the last row the escape
    // gives c, and ! (33) repeats the d four more times: "cddddd".
    const struct {
        std::string sent;
        std::string digits;
    } rows[] = {
        {"0*+0", "0000000000000000"},
        {"12f* ", "12ffff"},
        {"0*\x1e", "00"},
        {"a*\"b", "aaaaaab"},
        {std::string("}") + char('0' ^ 0x20) + "0", "00"},
        {std::string("}") + char('c' ^ 0x20) + "d*!", "cddddd"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.digits);
        ScriptedServer server;
        // The checksum is over the bytes as sent, before decoding. No packet size is given, so one
        // request of up to 256 bytes covers any row.
        server.bytes = server_start("") + "+" + packet(row.sent) + kServerDetached;
        RemoteError error;
        RemoteClient* client = start_remote(RemoteStream{&server, scripted_write, scripted_read}, 100, &error);
        ASSERT_NE(client, nullptr);
        // Rounds down: the seven digits of "aaaaaab" make a request for 3 bytes, which that answer
        // cannot satisfy.
        size_t length = row.digits.size() / 2;
        std::vector<unsigned char> out(length);
        bool read = remote_read_memory(client, 0, length, out.data(), &error);
        // Closed before the checks, so neither the continue nor a failing assertion leaves the
        // client open.
        close_remote(client);
        // An odd count of digits is no answer to m: the client reports it.
        if (row.digits.size() % 2 == 1) {
            EXPECT_FALSE(read);
            // The error carries the answer after decoding, not the characters that were sent.
            EXPECT_EQ(error.reply, row.digits);
            continue;
        }
        ASSERT_TRUE(read);
        // Takes the digits in pairs: "cddddd" is compared as cd, dd, dd.
        for (size_t i = 0; i < length; i++)
            EXPECT_EQ(out[i], std::stoul(row.digits.substr(2 * i, 2), nullptr, 16));
    }
}

// A server whose no-ack mode is refused stays with acknowledgements, and a
// session that fails while connecting detaches where the server answers.
TEST(GdbRemote, ConnectingFailsOrFallsBack)
{
    ScriptedServer refused;
    // The offer is made but the request for it gets an empty answer, so both sides have to go on
    // acknowledging; the + after the stop reply in sent shows that the client does.
    refused.bytes = "+" + packet("QStartNoAckMode+") + "+" + packet("") + "+" + packet("S05") + kServerDetached;
    RemoteError error;
    RemoteClient* client = start_remote(RemoteStream{&refused, scripted_write, scripted_read}, 100, &error);
    ASSERT_NE(client, nullptr);
    EXPECT_FALSE(remote_info(client).no_ack);
    close_remote(client);
    EXPECT_EQ(refused.sent, packet("qSupported") + "+" + packet("QStartNoAckMode") + "+" + packet("?") + "+" +
                                kDetach + "+");

    ScriptedServer silent;
    // The request is acknowledged but never answered.
    silent.bytes = "+";
    // A failed start returns no client, so there is nothing to close; any detaching has to happen
    // inside start_remote.
    EXPECT_EQ(start_remote(RemoteStream{&silent, scripted_write, scripted_read}, 100, &error), nullptr);
    EXPECT_EQ(static_cast<int>(error.kind), static_cast<int>(RemoteErrorKind::timed_out));
    EXPECT_EQ(static_cast<int>(error.request), static_cast<int>(RemoteRequest::supported));
    // Sent once and not repeated on a time-out, and without a D, as the server has fallen silent.
    EXPECT_EQ(silent.sent, packet("qSupported"));

    ScriptedServer refusing;
    // Four refusals use up the first sending and its three repeats, the same limit as for a memory
    // read.
    refusing.bytes = "----" + kServerDetached;
    EXPECT_EQ(start_remote(RemoteStream{&refusing, scripted_write, scripted_read}, 100, &error), nullptr);
    EXPECT_EQ(static_cast<int>(error.kind), static_cast<int>(RemoteErrorKind::refused));
    // This server does respond, if only to refuse, so the client says D before giving up and
    // acknowledges the OK.
    EXPECT_EQ(refusing.sent, packet("qSupported") + packet("qSupported") + packet("qSupported") +
                                 packet("qSupported") + kDetach + "+");
}

// A server that speaks of processes and refuses a plain D gets D;PID, the
// process its stop reply named.
TEST(GdbRemote, DetachesTheProcessNamed)
{
    ScriptedServer server;
    // The stop reply names process 2a and thread 01. The plain D gets E22, which the client
    // acknowledges, and then D;2a is accepted.
    server.bytes = "+" + packet("PacketSize=1000;multiprocess+") + "+" + packet("T05thread:p2a.01;") + "+" +
                   packet("E22") + "+" + packet("OK");
    RemoteError error;
    RemoteClient* client = start_remote(RemoteStream{&server, scripted_write, scripted_read}, 100, &error);
    ASSERT_NE(client, nullptr);
    // The result is that of the second attempt; the refused first one does not show.
    EXPECT_EQ(static_cast<int>(close_remote(client)), static_cast<int>(RemoteDetach::detached));
    EXPECT_EQ(server.sent, kClientStart + kDetach + "+" + packet("D;2a") + "+");
}

// Targets as a debugger's "target remote" takes them.
TEST(Connection, NamesTargets)
{
    // A leading slash or a COM name means serial, so colons inside a device path are not taken for
    // a port. Otherwise the last colon splits off the port: "::1:1234" is host ::1, port 1234.
    // Square brackets are removed, and an empty host becomes localhost. Ports must be whole
    // decimal numbers from 1 to 65535, so 0, 65536 and 12ab are refused.
    const struct {
        const char* target;
        bool valid;
        // Not looked at in rows that are invalid, nor are the fields after it.
        TargetKind kind;
        const char* host;
        const char* port;
        // Left empty on a serial row, it means that the device is the target itself, unchanged.
        const char* device;
    } rows[] = {
        {"localhost:3333", true, TargetKind::tcp, "localhost", "3333", ""},
        {"127.0.0.1:1234", true, TargetKind::tcp, "127.0.0.1", "1234", ""},
        {"[::1]:1234", true, TargetKind::tcp, "::1", "1234", ""},
        {"tcp:probe.local:2331", true, TargetKind::tcp, "probe.local", "2331", ""},
        {":1234", true, TargetKind::tcp, "localhost", "1234", ""},
        {"::1:1234", true, TargetKind::tcp, "::1", "1234", ""},
        {"/dev/ttyACM0", true, TargetKind::serial, "", "", "/dev/ttyACM0"},
        {"/dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0", true, TargetKind::serial, "", "", ""},
        {"COM5", true, TargetKind::serial, "", "", "COM5"},
        {"\\\\.\\COM12", true, TargetKind::serial, "", "", "\\\\.\\COM12"},
        {"", false, TargetKind::tcp, "", "", ""},
        {"localhost:", false, TargetKind::tcp, "", "", ""},
        {"localhost:0", false, TargetKind::tcp, "", "", ""},
        {"localhost:65536", false, TargetKind::tcp, "", "", ""},
        {"localhost:12ab", false, TargetKind::tcp, "", "", ""},
        {"[::1:1234", false, TargetKind::tcp, "", "", ""},
        {"[::1]1234", false, TargetKind::tcp, "", "", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.target);
        TargetName name;
        ASSERT_EQ(parse_target(row.target, &name), row.valid);
        if (!row.valid)
            continue;
        EXPECT_EQ(static_cast<int>(name.kind), static_cast<int>(row.kind));
        EXPECT_EQ(name.host, row.host);
        EXPECT_EQ(name.port, row.port);
        // The long by-path row relies on the fallback to its target; tcp rows must leave the
        // device empty.
        EXPECT_EQ(name.device, row.kind == TargetKind::serial && !*row.device ? row.target : row.device);
    }
}

}  // namespace
