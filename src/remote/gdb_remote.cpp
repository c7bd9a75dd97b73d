// The reading client of the GDB remote serial protocol (see gdb_remote.h):
// packets framed as $data#checksum, their acknowledgements, the answers'
// run-length encoding and escapes, the packets a server sends unasked, and
// the few requests the client makes.
#include "remote/gdb_remote.h"

#include "formats/hex_digits.h"

#include <chrono>
#include <cstdio>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// A request refused ("-") is sent again this often; a damaged answer is
// asked for again ("-") this often.
constexpr int kResends = 3;
constexpr int kAsksAgain = 3;

// The longest answer kept, decoded: twice the largest read, and room.
constexpr size_t kLargestRead = 0x8000;
constexpr size_t kLongestAnswer = 2 * kLargestRead + 0x100;

// What a server that offers no PacketSize is asked for at once: some stop
// at answers of 0x200 bytes.
constexpr size_t kReadWithoutPacketSize = 256;

// The bytes an unexpected answer is reported with.
constexpr size_t kReportedReply = 64;

int hex_value(char c) { return hex_digit(static_cast<unsigned char>(c)); }

bool all_hex(const std::string& text, size_t from)
{
    for (size_t i = from; i < text.size(); i++)
        if (hex_value(text[i]) < 0)
            return false;
    return true;
}

// Console output of the target: O and its text as pairs of hex digits.
bool console_output(const std::string& answer)
{
    return answer.size() >= 3 && answer[0] == 'O' && answer.size() % 2 == 1 && all_hex(answer, 1);
}

// A stop reply: T and a signal number with its fields, or S and a number.
bool stop_reply(const std::string& answer)
{
    if (answer.size() < 3 || hex_value(answer[1]) < 0 ||
        hex_value(answer[2]) < 0)
        return false;
    return answer[0] == 'T' || (answer[0] == 'S' && answer.size() == 3);
}

// What a server may send at any time, never as the answer to request:
// console output, and a stop reply to anything but ?.
bool unasked(RemoteRequest request, const std::string& answer)
{
    return console_output(answer) || (request != RemoteRequest::stop_reason && stop_reply(answer));
}

// "E NN" (*code NN) or "E.text" (*code -1).
bool error_answer(const std::string& answer, int* code)
{
    if (answer.size() == 3 && answer[0] == 'E' && hex_value(answer[1]) >= 0 &&
        hex_value(answer[2]) >= 0) {
        *code = hex_value(answer[1]) * 16 +
                hex_value(answer[2]);
        return true;
    }
    if (answer.size() >= 2 && answer[0] == 'E' && answer[1] == '.') {
        *code = -1;
        return true;
    }
    return false;
}

// What arrives between the client's requests.
enum class Incoming {
    ack,           // +
    nak,           // -
    packet,        // $...#cc with a right checksum, decoded into the answer
    damaged,       // $...#cc with a wrong checksum or a broken encoding
    notification,  // %...#cc, whatever its checksum: never acknowledged
    stream_ended   // the stream timed out, closed or failed
};

}  // namespace

struct RemoteClient {
    RemoteStream stream = {};
    Connection* connection = nullptr;  // what open_remote opened; null over a caller's stream
    int timeout_ms = 0;
    RemoteInfo info;
    // Once the stream timed out, closed or failed, every request fails so.
    RemoteErrorKind broken = RemoteErrorKind::none;
    TransferStatus ended = TransferStatus::done;  // how the stream ended a receive
    // What has arrived and is not yet parsed: input[input_start, input_end).
    std::vector<unsigned char> input = std::vector<unsigned char>(0x10000);
    size_t input_start = 0;
    size_t input_end = 0;
    // The last packet's data, decoded, and whether it was cut at kLongestAnswer.
    std::string answer;
    bool answer_too_long = false;
};

namespace {

// The next byte that arrived, reading more from the stream (as much as has
// arrived, not byte by byte) when the buffer is empty and deadline has not
// passed. False when the stream ended: client->ended says how.
bool next_byte(RemoteClient* client, Clock::time_point deadline, unsigned char* byte, ConnectionError* system)
{
    if (client->input_start == client->input_end) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            client->ended = TransferStatus::timed_out;
            return false;
        }
        size_t received = 0;
        client->ended = client->stream.read(client->stream.context, client->input.data(), client->input.size(),
                                            static_cast<int>(left), &received, system);
        if (client->ended != TransferStatus::done)
            return false;
        client->input_start = 0;
        client->input_end = received;
    }
    *byte = client->input[client->input_start++];
    return true;
}

// Decodes the escapes of data in place: } and the byte XOR 0x20 stand for
// the byte. False for a } at the end.
bool unescape(std::string* data)
{
    size_t out = 0;
    for (size_t i = 0; i < data->size(); i++) {
        char c = (*data)[i];
        if (c == '}') {
            if (++i == data->size())
                return false;
            c = static_cast<char>((*data)[i] ^ 0x20);
        }
        (*data)[out++] = c;
    }
    data->resize(out);
    return true;
}

// Reads the rest of a packet or notification after its $ or %: the data up
// to # into client->answer, with its runs expanded (a character, *, and a
// count character 29 above the repeats of the character) and then its
// escapes decoded, then the checksum, which is over the data as sent. A $
// or % inside starts a new packet (the one before was cut short); *start
// becomes that byte.
Incoming read_packet(RemoteClient* client, Clock::time_point deadline, unsigned char* start,
                     ConnectionError* system)
{
    std::string& answer = client->answer;
    unsigned int sum = 0;
    bool broken_encoding = false;
    unsigned char byte = 0;
    while (byte != '#') {
        answer.clear();
        client->answer_too_long = false;
        sum = 0;
        broken_encoding = false;
        for (;;) {
            if (!next_byte(client, deadline, &byte, system))
                return Incoming::stream_ended;
            if (byte == '#')
                break;
            if (byte == '$' || byte == '%') {
                *start = byte;
                break;
            }
            sum += byte;
            size_t count = 1;
            if (byte == '*') {
                if (!next_byte(client, deadline, &byte, system))
                    return Incoming::stream_ended;
                sum += byte;
                if (answer.empty() || byte < 30) {
                    broken_encoding = true;
                    continue;
                }
                count = byte - 29u;
                byte = static_cast<unsigned char>(answer.back());
            }
            if (answer.size() + count > kLongestAnswer) {
                client->answer_too_long = true;
                count = kLongestAnswer - answer.size();
            }
            answer.append(count, static_cast<char>(byte));
        }
    }
    int digits[2];
    for (int& digit : digits) {
        if (!next_byte(client, deadline, &byte, system))
            return Incoming::stream_ended;
        digit = hex_digit(byte);
    }
    bool right = digits[0] >= 0 && digits[1] >= 0 &&
                 static_cast<unsigned int>(digits[0] * 16 + digits[1]) == (sum & 0xFF) && !broken_encoding &&
                 unescape(&answer);
    if (*start == '%')
        return Incoming::notification;
    return right ? Incoming::packet : Incoming::damaged;
}

// The next acknowledgement, packet or notification; bytes between them (a
// server's stray output) are passed over.
Incoming receive(RemoteClient* client, Clock::time_point deadline, ConnectionError* system)
{
    for (;;) {
        unsigned char byte;
        if (!next_byte(client, deadline, &byte, system))
            return Incoming::stream_ended;
        if (byte == '+')
            return Incoming::ack;
        if (byte == '-')
            return Incoming::nak;
        if (byte == '$' || byte == '%')
            return read_packet(client, deadline, &byte, system);
    }
}

// Records how the stream ended (or a write failed) as the error of this and
// every later request.
bool stream_failed(RemoteClient* client, TransferStatus status, RemoteError* error)
{
    error->kind = status == TransferStatus::timed_out ? RemoteErrorKind::timed_out
                  : status == TransferStatus::closed  ? RemoteErrorKind::closed
                                                      : RemoteErrorKind::io_failed;
    client->broken = error->kind;
    return false;
}

bool send_bytes(RemoteClient* client, const std::string& bytes, RemoteError* error)
{
    TransferStatus status = client->stream.write(client->stream.context,
                                                 reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                                                 client->timeout_ms, &error->system);
    return status == TransferStatus::done || stream_failed(client, status, error);
}

bool fail(RemoteError* error, RemoteErrorKind kind)
{
    error->kind = kind;
    return false;
}

bool unexpected(const std::string& answer, RemoteError* error)
{
    error->reply = answer.substr(0, kReportedReply);
    return fail(error, RemoteErrorKind::unexpected_reply);
}

// Sends the packet data for request and waits for its answer, which it
// leaves in client->answer: acknowledges each packet (until the no-ack
// mode), sends the request again when the server refuses it, asks again for
// a damaged answer, and passes over what the server sends unasked. The
// timeout runs from each sending of the request to its whole answer.
// error->request, address and length are the caller's.
bool exchange(RemoteClient* client, RemoteRequest request, const std::string& data, RemoteError* error)
{
    error->request = request;
    if (client->broken != RemoteErrorKind::none)
        return fail(error, client->broken);
    unsigned int sum = 0;
    for (unsigned char c : data)
        sum += c;
    char checksum[4];
    std::snprintf(checksum, sizeof checksum, "#%02x", sum & 0xFF);
    const std::string frame = "$" + data + checksum;
    int resends = 0;
    int asks = 0;
    for (;;) {
        if (!send_bytes(client, frame, error))
            return false;
        const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(client->timeout_ms);
        bool acknowledged = client->info.no_ack;
        bool send_again = false;
        while (!send_again) {
            switch (receive(client, deadline, &error->system)) {
            case Incoming::ack:
                acknowledged = true;
                break;
            case Incoming::notification:
                break;
            case Incoming::nak:
                // A "-" after the request was taken refers to nothing of ours.
                if (acknowledged)
                    break;
                if (++resends > kResends)
                    return fail(error, RemoteErrorKind::refused);
                send_again = true;
                break;
            case Incoming::damaged:
                if (client->info.no_ack || ++asks > kAsksAgain)
                    return fail(error, RemoteErrorKind::bad_checksum);
                if (!send_bytes(client, "-", error))
                    return false;
                break;
            case Incoming::packet:
                if (!client->info.no_ack && !send_bytes(client, "+", error))
                    return false;
                // An answer before the "+" takes the request as acknowledged.
                acknowledged = true;
                if (unasked(request, client->answer))
                    break;
                if (client->answer_too_long)
                    return unexpected(client->answer, error);
                return true;
            case Incoming::stream_ended:
                return stream_failed(client, client->ended, error);
            }
        }
    }
}

// Takes PacketSize=N (hex) and QStartNoAckMode+ from the answer to
// qSupported; every other feature is passed over.
void take_features(RemoteClient* client, bool* no_ack_offered)
{
    const std::string& features = client->answer;
    *no_ack_offered = false;
    size_t start = 0;
    while (start <= features.size()) {
        size_t end = features.find(';', start);
        if (end == std::string::npos)
            end = features.size();
        std::string feature = features.substr(start, end - start);
        if (feature == "QStartNoAckMode+")
            *no_ack_offered = true;
        if (feature.compare(0, 11, "PacketSize=") == 0 && feature.size() > 11 && all_hex(feature, 11)) {
            size_t size = 0;
            for (size_t i = 11; i < feature.size() && size < (size_t{1} << 24); i++)
                size = size * 16 + static_cast<size_t>(hex_value(feature[i]));
            client->info.packet_size = size;
        }
        start = end + 1;
    }
    size_t read_size = kReadWithoutPacketSize;
    if (client->info.packet_size > 0) {
        read_size = client->info.packet_size / 2;
        read_size = read_size < 1 ? 1 : read_size > kLargestRead ? kLargestRead : read_size;
    }
    client->info.read_size = read_size;
}

// The process that a stop reply's thread:pPID.TID names, in hex digits;
// empty when it names none.
std::string process_of(const std::string& stop)
{
    size_t at = stop.find("thread:p");
    if (at == std::string::npos)
        return std::string();
    at += 8;
    size_t end = at;
    while (end < stop.size() && hex_value(stop[end]) >= 0)
        end++;
    return stop.substr(at, end - at);
}

bool start_session(RemoteClient* client, RemoteError* error)
{
    if (!exchange(client, RemoteRequest::supported, "qSupported", error))
        return false;
    client->info.supported = client->answer;
    bool no_ack_offered;
    take_features(client, &no_ack_offered);
    if (no_ack_offered) {
        if (!exchange(client, RemoteRequest::no_ack_mode, "QStartNoAckMode", error))
            return false;
        client->info.no_ack = client->answer == "OK";
    }
    if (!exchange(client, RemoteRequest::stop_reason, "?", error))
        return false;
    client->info.stop_reply = client->answer;
    return true;
}

TransferStatus connection_write(void* context, const unsigned char* data, size_t size, int timeout_ms,
                                ConnectionError* error)
{
    return write_connection(static_cast<Connection*>(context), data, size, timeout_ms, error);
}

TransferStatus connection_read(void* context, unsigned char* buffer, size_t capacity, int timeout_ms,
                               size_t* received, ConnectionError* error)
{
    return read_connection(static_cast<Connection*>(context), buffer, capacity, timeout_ms, received, error);
}

}  // namespace

RemoteClient* start_remote(const RemoteStream& stream, int timeout_ms, RemoteError* error)
{
    *error = RemoteError{};
    RemoteClient* client = new RemoteClient;
    client->stream = stream;
    client->timeout_ms = timeout_ms;
    if (!start_session(client, error)) {
        // Detached all the same where the server still answers.
        close_remote(client);
        return nullptr;
    }
    return client;
}

RemoteClient* open_remote(const RemoteOptions& options, RemoteError* error)
{
    *error = RemoteError{};
    Connection* connection = open_connection(options.target, options.timeout_ms, &error->system);
    if (!connection) {
        error->kind = RemoteErrorKind::connect_failed;
        return nullptr;
    }
    RemoteClient* client = start_remote(RemoteStream{connection, connection_write, connection_read},
                                        options.timeout_ms, error);
    if (!client) {
        close_connection(connection);
        return nullptr;
    }
    client->connection = connection;
    return client;
}

const RemoteInfo& remote_info(const RemoteClient* client) { return client->info; }

bool remote_read_memory(RemoteClient* client, unsigned long long address, size_t length, unsigned char* out,
                        RemoteError* error)
{
    *error = RemoteError{};
    size_t done = 0;
    while (done < length) {
        size_t asked = length - done < client->info.read_size ? length - done : client->info.read_size;
        error->address = address + done;
        error->length = asked;
        char request[48];
        std::snprintf(request, sizeof request, "m%llx,%zx", error->address, asked);
        if (!exchange(client, RemoteRequest::read_memory, request, error))
            return false;
        const std::string& answer = client->answer;
        if (error_answer(answer, &error->reply_code))
            return fail(error, RemoteErrorKind::error_reply);
        if (answer.empty() || answer.size() % 2 != 0 || answer.size() > 2 * asked || !all_hex(answer, 0))
            return unexpected(answer, error);
        decode_hex_pairs(reinterpret_cast<const unsigned char*>(answer.data()), answer.size() / 2, out + done);
        done += answer.size() / 2;
    }
    *error = RemoteError{};
    return true;
}

bool remote_crc(RemoteClient* client, unsigned long long address, unsigned long long length, unsigned int* crc,
                bool* supported, RemoteError* error)
{
    *error = RemoteError{};
    *supported = false;
    error->address = address;
    error->length = length;
    char request[56];
    std::snprintf(request, sizeof request, "qCRC:%llx,%llx", address, length);
    if (!exchange(client, RemoteRequest::crc, request, error))
        return false;
    const std::string& answer = client->answer;
    if (answer.empty()) {
        *error = RemoteError{};
        return true;
    }
    if (error_answer(answer, &error->reply_code))
        return fail(error, RemoteErrorKind::error_reply);
    if (answer[0] != 'C' || answer.size() < 2 || answer.size() > 9 || !all_hex(answer, 1))
        return unexpected(answer, error);
    unsigned int value = 0;
    for (size_t i = 1; i < answer.size(); i++)
        value = value * 16 + static_cast<unsigned int>(hex_value(answer[i]));
    *crc = value;
    *supported = true;
    *error = RemoteError{};
    return true;
}

RemoteDetach close_remote(RemoteClient* client)
{
    if (!client)
        return RemoteDetach::not_sent;
    RemoteDetach result = RemoteDetach::not_sent;
    if (client->broken == RemoteErrorKind::none) {
        RemoteError error;
        int code;
        std::string process = process_of(client->info.stop_reply);
        if (!exchange(client, RemoteRequest::detach, "D", &error))
            result = RemoteDetach::no_answer;
        else if (error_answer(client->answer, &code) && !process.empty() &&
                 !exchange(client, RemoteRequest::detach, "D;" + process, &error))
            result = RemoteDetach::no_answer;
        else
            result = client->answer == "OK" ? RemoteDetach::detached : RemoteDetach::other_reply;
    }
    close_connection(client->connection);
    delete client;
    return result;
}
