// The check of a slot of a target's memory, in process, against a GDB
// server in memory that answers each request as it comes (memory at a
// base address, a qCRC that is right, wrong, right only for small ranges,
// missing, or answered with what is no CRC): one table of what the library decides — the slot's bytes
// judged as a file's, the comparison with an expected file (raw, HEX,
// shorter or longer than the slot, S-records below it), and when the server's
// qCRC is trusted, with how many bytes it read.
#include "bitwise_crc32.h"
#include "bitwise_other_crcs.h"
#include "crc/soft_crc32.h"
#include "image/check_fields.h"
#include "image/remote_check.h"
#include "image_files.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

// How the server answers qCRC: right gives the true CRC, wrong flips a bit of it every time,
// small_only flips it only for ranges above 4096 bytes, none sends the empty answer of an
// unsupported request, and not_a_crc sends "OK".
enum class Crc { right, wrong, small_only, none, not_a_crc };

// The server: it takes what the client writes, acknowledges each whole
// packet and queues its answer, which the client's next reads take.
struct MemoryServer {
    std::string memory;
    // The address of memory[0]; requests carry absolute addresses.
    unsigned long long base;
    Crc crc;
    std::string input;    // written by the client, not yet taken
    std::string pending;  // sent to the client, not yet read
    // Bytes given out by m requests only. A range covered by qCRC does not count, which is how the
    // tests tell a comparison by CRC from a full read.
    unsigned long long bytes_read = 0;
    int crc_requests = 0;
};

// Frames data as the GDB protocol does: a dollar sign, the data, a hash and the byte sum modulo
// 256 in two hex digits. "OK" sums to 0x4F + 0x4B = 0x9A and becomes "$OK#9a". Nothing is escaped,
// so an answer must not hold a character that the framing uses.
std::string packet(const std::string& data)
{
    unsigned sum = 0;
    for (unsigned char c : data)
        sum += c;
    char checksum[4];
    std::snprintf(checksum, sizeof checksum, "#%02x", sum & 0xFF);
    return "$" + data + checksum;
}

// Gives the bare answer to one unframed request; server_write adds the framing. Numbers in
// requests are hexadecimal, as in the protocol.
std::string answer(MemoryServer* s, const std::string& request)
{
    unsigned long long address = 0, length = 0;
    if (request == "qSupported")
        return "PacketSize=1000";
    if (request == "?")
        return "S05";
    if (request == "D")
        return "OK";
    const bool read = request[0] == 'm';
    // Both numbers must parse. Any other request falls through to the empty answer, which in the
    // protocol means unsupported.
    if (read ? std::sscanf(request.c_str(), "m%llx,%llx", &address, &length) != 2
             : std::sscanf(request.c_str(), "qCRC:%llx,%llx", &address, &length) != 2)
        return "";
    // The first comparison keeps the unsigned subtraction in the second from wrapping. A range may
    // end exactly at the end of memory: with 65536 bytes, offset 65532 with length 4 is served and
    // length 5 gets E01.
    if (address < s->base || address - s->base + length > s->memory.size())
        return "E01";
    const std::string bytes = s->memory.substr(static_cast<size_t>(address - s->base), static_cast<size_t>(length));
    char text[16];
    if (read) {
        s->bytes_read += length;
        std::string hex;
        for (unsigned char b : bytes) {
            std::snprintf(text, sizeof text, "%02x", b);
            hex += text;
        }
        return hex;
    }
    // Counted before the mode is looked at, so requests that get no CRC count too.
    s->crc_requests++;
    // The protocol's qCRC runs from the top bit with a start value of 0xFFFFFFFF and no final
    // inversion, which is CRC-32/MPEG-2 and not the CRC that sealed_of appends.
    unsigned crc = bitwise_crc32_mpeg2(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                                       0xFFFFFFFFu);
    if (s->crc == Crc::none)
        return "";
    if (s->crc == Crc::not_a_crc)
        return "OK";
    // A flipped bit always makes the CRC differ from the true one. With small_only a range of 4096
    // bytes still agrees and the 65536 of the whole slot do not.
    if (s->crc == Crc::wrong || (s->crc == Crc::small_only && length > 4096))
        crc ^= 0x10000;
    // Leading zeros are not printed, so the client has to accept fewer than eight digits.
    std::snprintf(text, sizeof text, "C%x", crc);
    return text;
}

// Runs the server inside the client's write: by the time it returns, the answer to each whole
// packet is already queued for server_read.
TransferStatus server_write(void* context, const unsigned char* data, size_t size, int, ConnectionError*)
{
    MemoryServer* s = static_cast<MemoryServer*>(context);
    s->input.append(reinterpret_cast<const char*>(data), size);
    // A packet is taken only once both checksum digits behind the hash are there; a partial one
    // stays in input for the next write. For "+$?#3f" start is 1, end is 3 and 3 + 3 fits the size
    // 6, so the request is "?". The checksum itself is not compared.
    for (size_t start, end; (start = s->input.find('$')) != std::string::npos &&
                            (end = s->input.find('#', start)) != std::string::npos && end + 3 <= s->input.size();) {
        const std::string request = s->input.substr(start + 1, end - start - 1);
        // Erasing from the start also drops what came before the packet, such as the client's
        // acknowledgement of the last answer.
        s->input.erase(0, end + 3);
        s->pending += "+" + packet(answer(s, request));
    }
    return TransferStatus::done;
}

// Since answers are queued during the write, an empty queue means that nothing more will come, and
// the read times out at once without waiting.
TransferStatus server_read(void* context, unsigned char* buffer, size_t capacity, int, size_t* received,
                           ConnectionError*)
{
    MemoryServer* s = static_cast<MemoryServer*>(context);
    if (s->pending.empty())
        return TransferStatus::timed_out;
    *received = s->pending.copy(reinterpret_cast<char*>(buffer), capacity);
    // Only what fitted in the buffer is removed; the rest of a long answer waits for the next
    // read.
    s->pending.erase(0, *received);
    return TransferStatus::done;
}

// Repeatable bytes from a linear congruential generator: unsigned overflow wraps by definition,
// and the cast keeps bits 16 to 23 of each state. Another seed gives another image of the same
// length.
std::string pattern(size_t len, unsigned seed)
{
    std::string bytes(len, '\0');
    for (char& b : bytes)
        b = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 16);
    return bytes;
}

// Appends the CRC-32 of the body, lowest byte first: 0x12345678 would be stored as 78 56 34 12.
// The result is four bytes longer than the body.
std::string sealed_of(const std::string& body)
{
    const unsigned crc = bitwise_crc32(reinterpret_cast<const unsigned char*>(body.data()), body.size(), 0);
    std::string out = body;
    for (int i = 0; i < 4; i++)
        out += static_cast<char>(crc >> (8 * i));
    return out;
}

constexpr unsigned kBase = 0x08000000;
// 65532 bytes of body and 4 of trailer make exactly 65536.
const std::string kSlot = sealed_of(pattern(65532, 5));  // 64 KiB

// An XOR with a value other than zero always changes the byte, so the result differs from the
// input at this one offset. The offset must lie inside the bytes.
std::string changed_at(std::string bytes, size_t at)
{
    bytes[at] = static_cast<char>(bytes[at] ^ 0x5A);
    return bytes;
}

// One row: what the server holds and how it answers, what the check is asked, and what it must
// report. The difference, first_difference and expected_fill columns are compared only where the
// verdict is different; in the other rows they are just filled in.
struct Case {
    const char* name;
    std::string memory;      // at kBase
    // The length of the slot checked, which can be less than what the server holds, as in
    // LongerImage.
    unsigned long long length;
    std::string expect;      // the expected file's bytes; "" for none
    Crc crc;
    // What the check gives.
    bool passed;
    const char* status;      // the slot's, as check_fields says it
    // Null where the check gives no code; EXPECT_STREQ takes two null pointers as equal.
    const char* code;
    ExpectVerdict verdict;
    bool by_crc;
    DifferenceKind difference;
    // An absolute address, not an offset into the slot.
    unsigned long long first_difference;
    // True where the expected byte is the fill after a shorter image's end and not a byte of the
    // file.
    bool expected_fill;
    CrcUse crc_use;
    // A slot read in full counts each byte once, even when its first 4096 were already read as the
    // sample.
    unsigned long long bytes_read;
};

const unsigned long long kWhole = 65536;
// Cut from a sealed image, so it has no trailer of its own: a slot holding it can match the
// expected file and still fail the check.
const std::string kHalf = kSlot.substr(0, 32768);
const std::string kHalfThenFill = kHalf + std::string(32768, '\xff');

// A row passes only if the slot's own check is OK and an expected file, where given, is the same.
// SealedSlotOfAnotherImage is OK but different, and SmallSlotRead is the same but not sealed; both
// fail. A qCRC that differs is not taken as the verdict: LyingOnlyOverTheWholeSlotRead trusts the
// sample, gets a wrong CRC for the slot, reads all of it and finds it the same.
const Case kCases[] = {
    {"SealedSlot", kSlot, kWhole, "", Crc::right, true, "OK", nullptr, ExpectVerdict::none, false,
     DifferenceKind::byte, 0, false, CrcUse::not_asked, kWhole},
    {"TrailerErasedSlot", kSlot.substr(0, 65532) + "\xff\xff\xff\xff", kWhole, "", Crc::right, false, "FAILED",
     "trailer-erased", ExpectVerdict::none, false, DifferenceKind::byte, 0, false, CrcUse::not_asked, kWhole},
    // qCRC agreed on the sample: the whole slot by its CRC, 4 KiB read.
    {"SameByTrustedCrc", kSlot, kWhole, kSlot, Crc::right, true, "OK", nullptr, ExpectVerdict::same, true,
     DifferenceKind::byte, 0, false, CrcUse::trusted, 4096},
    // The device's bytes are the image's: judged from the image.
    {"SameByCrcTrailerErased", kSlot.substr(0, 65532) + "\xff\xff\xff\xff", kWhole,
     kSlot.substr(0, 65532) + "\xff\xff\xff\xff", Crc::right, false, "FAILED", "trailer-erased", ExpectVerdict::same,
     true, DifferenceKind::byte, 0, false, CrcUse::trusted, 4096},
    {"LyingCrcNeverTrusted", kSlot, kWhole, kSlot, Crc::wrong, true, "OK", nullptr, ExpectVerdict::same, false,
     DifferenceKind::byte, 0, false, CrcUse::disagreed, kWhole},
    {"LyingOnlyOverTheWholeSlotRead", kSlot, kWhole, kSlot, Crc::small_only, true, "OK", nullptr,
     ExpectVerdict::same, false, DifferenceKind::byte, 0, false, CrcUse::trusted, kWhole},
    {"NoCrc", kSlot, kWhole, kSlot, Crc::none, true, "OK", nullptr, ExpectVerdict::same, false, DifferenceKind::byte,
     0, false, CrcUse::unsupported, kWhole},
    {"AnswerThatIsNoCrcRead", kSlot, kWhole, kSlot, Crc::not_a_crc, true, "OK", nullptr, ExpectVerdict::same, false,
     DifferenceKind::byte, 0, false, CrcUse::refused, kWhole},
    {"DiffersByCrcThenRead", changed_at(kSlot, 40000), kWhole, kSlot, Crc::right, false, "FAILED", nullptr,
     ExpectVerdict::different, false, DifferenceKind::byte, kBase + 40000, false, CrcUse::trusted, kWhole},
    {"SealedSlotOfAnotherImage", kSlot, kWhole, sealed_of(pattern(65532, 6)), Crc::right, false, "OK", nullptr,
     ExpectVerdict::different, false, DifferenceKind::byte, kBase, false, CrcUse::trusted, kWhole},
    {"ShorterImageThenFill", kHalfThenFill, kWhole, kHalf, Crc::right, false, "FAILED", "trailer-erased",
     ExpectVerdict::same, true, DifferenceKind::byte, 0, false, CrcUse::trusted, 4096},
    {"ShorterImageThenOldBytes", kSlot, kWhole, kHalf, Crc::none, false, "OK", nullptr, ExpectVerdict::different,
     false, DifferenceKind::byte, kBase + 32768, true, CrcUse::unsupported, kWhole},
    {"LongerImage", kSlot, 32768, kSlot, Crc::right, false, "FAILED", nullptr, ExpectVerdict::different, false,
     DifferenceKind::beyond_slot, kBase + 32768, false, CrcUse::not_asked, 32768},
    {"HexImageAtTheSlot", kSlot, kWhole, image_files::hex_of({{kBase, kSlot}}), Crc::right, true, "OK", nullptr,
     ExpectVerdict::same, true, DifferenceKind::byte, 0, false, CrcUse::trusted, 4096},
    {"SrecImageBelowTheSlot", kSlot, kWhole, image_files::srec_of({{kBase - 16, kSlot}}), Crc::right, false, "OK",
     nullptr, ExpectVerdict::different, false, DifferenceKind::before_slot, kBase - 16, false, CrcUse::not_asked,
     kWhole},
    // A slot that fits in the sample is read whole, with no qCRC.
    {"SmallSlotRead", kSlot.substr(0, 1000), 1000, kSlot.substr(0, 1000), Crc::right, false, "FAILED", nullptr,
     ExpectVerdict::same, false, DifferenceKind::byte, 0, false, CrcUse::not_asked, 1000},
};

// GoogleTest finds this by its name and prints a row as its name, not as a dump of its fields.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class RemoteCheck : public ::testing::TestWithParam<Case> {};

TEST_P(RemoteCheck, Decides)
{
    const Case& c = GetParam();
    soft_crc32_init();
    TempDir dir;
    MemoryServer server{c.memory, kBase, c.crc, "", ""};
    RemoteError error;
    // The stream keeps a plain pointer to the local server, so the client has to be closed before
    // the server goes out of scope.
    RemoteClient* client = start_remote(RemoteStream{&server, server_write, server_read}, 1000, &error);
    ASSERT_NE(client, nullptr);
    RemoteCheckOptions o;
    o.target = "memory";
    o.address = kBase;
    o.length = c.length;
    const std::string expect = dir / "expect";
    // With no expected bytes o.expect keeps its default and no file is written. Otherwise it
    // points into the local string, which must outlive the calls to expect_message below.
    if (!c.expect.empty()) {
        write_file(expect, c.expect);
        o.expect = expect.c_str();
    }
    RemoteCheckResult r;
    check_remote_with(client, o, &r);
    EXPECT_EQ(close_remote(client), RemoteDetach::detached);
    EXPECT_EQ(r.error.kind, RemoteErrorKind::none);
    EXPECT_EQ(remote_check_passed(r), c.passed);
    const CheckFields f = check_fields(r.slot);
    EXPECT_STREQ(f.status, c.status);
    EXPECT_STREQ(f.code, c.code);
    EXPECT_STREQ(f.format, "raw");
    EXPECT_TRUE(f.has_address);
    EXPECT_EQ(f.address, kBase);
    EXPECT_EQ(f.size, c.length);
    // What was judged is what the device holds, by CRC or read.
    const std::string held = c.memory.substr(0, static_cast<size_t>(c.length));
    EXPECT_TRUE(f.has_crc32_mpeg2);
    // Computed here bit by bit from the server's memory, so the reported CRC is checked against
    // the device's content even where the library read only a sample.
    EXPECT_EQ(f.crc32_mpeg2,
              bitwise_crc32_mpeg2(reinterpret_cast<const unsigned char*>(held.data()), held.size(), 0xFFFFFFFFu));
    EXPECT_EQ(r.expect.verdict, c.verdict);
    EXPECT_EQ(r.expect.by_crc, c.by_crc);
    if (c.verdict == ExpectVerdict::different) {
        EXPECT_EQ(r.expect.difference, c.difference);
        EXPECT_EQ(r.expect.first_difference, c.first_difference);
        EXPECT_EQ(r.expect.expected_fill, c.expected_fill);
        // Only this kind has a byte in the slot to look at. For beyond_slot the address is one
        // past the bytes held, and for before_slot the subtraction would wrap to a huge index.
        if (c.difference == DifferenceKind::byte) {
            EXPECT_EQ(r.expect.device_byte, static_cast<unsigned char>(held[c.first_difference - kBase]));
            EXPECT_NE(r.expect.device_byte, r.expect.expected_byte);
        }
        EXPECT_NE(expect_message(r, o).find(expect), std::string::npos) << expect_message(r, o);
    } else {
        EXPECT_EQ(expect_message(r, o), "");
    }
    EXPECT_EQ(r.crc, c.crc_use);
    EXPECT_EQ(r.bytes_read, c.bytes_read);
    // The library's own count has to agree with what the server really gave out.
    EXPECT_EQ(server.bytes_read, c.bytes_read);
}

INSTANTIATE_TEST_SUITE_P(Slots, RemoteCheck, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

// A 4 MiB image compared by qCRC after the sample: 4 KiB read.
TEST(RemoteCheckLarge, FourMebibytesByCrc)
{
    soft_crc32_init();
    TempDir dir;
    // The four bytes that sealed_of appends bring the image to exactly 4 MiB.
    const std::string image = sealed_of(pattern((4u << 20) - 4, 9));
    MemoryServer server{image, kBase, Crc::right, "", ""};
    RemoteError error;
    RemoteClient* client = start_remote(RemoteStream{&server, server_write, server_read}, 1000, &error);
    ASSERT_NE(client, nullptr);
    write_file(dir / "image", image);
    const std::string expect = dir / "image";
    RemoteCheckOptions o;
    o.target = "memory";
    o.address = kBase;
    o.length = image.size();
    o.expect = expect.c_str();
    RemoteCheckResult r;
    check_remote_with(client, o, &r);
    close_remote(client);
    EXPECT_TRUE(remote_check_passed(r));
    EXPECT_TRUE(r.expect.by_crc);
    EXPECT_EQ(server.bytes_read, kCrcSampleBytes);
    // One request for the sample that decides whether qCRC is trusted, and one for the whole slot.
    EXPECT_EQ(server.crc_requests, 2);
}

// An expected file that cannot be read, or does not decode, asks nothing
// of the server.
TEST(RemoteCheckExpect, UnreadableFileAsksNothing)
{
    soft_crc32_init();
    TempDir dir;
    // The record announces 0x10 = 16 data bytes but ends after the first, so it is recognisable as
    // HEX and cannot be decoded. The file "missing" is never written.
    write_file(dir / "cut.hex", ":1000000001");
    for (const std::string name : {"missing", "cut.hex"}) {
        MemoryServer server{kSlot, kBase, Crc::right, "", ""};
        RemoteError error;
        RemoteClient* client = start_remote(RemoteStream{&server, server_write, server_read}, 1000, &error);
        ASSERT_NE(client, nullptr);
        const std::string expect = dir / name;
        RemoteCheckOptions o;
        o.target = "memory";
        o.address = kBase;
        o.length = kWhole;
        o.expect = expect.c_str();
        RemoteCheckResult r;
        check_remote_with(client, o, &r);
        close_remote(client);
        // The slot counts as unreadable as well, since without the expected file its memory is not
        // read.
        EXPECT_EQ(r.slot.verdict, CheckVerdict::unreadable);
        EXPECT_EQ(r.expect.verdict, ExpectVerdict::unreadable);
        EXPECT_EQ(server.bytes_read, 0u);
        // Searching backwards from position 0 can match only at the start, so this asks whether
        // the message begins with the path.
        EXPECT_EQ(expect_message(r, o).rfind(expect + ": ", 0), 0u) << expect_message(r, o);
        // A file that cannot be opened is reported by its errno, one that does not decode by a
        // text.
        if (name == "missing")
            EXPECT_EQ(r.expect.error, ENOENT);
        else
            EXPECT_NE(r.expect.problem.find("not a valid Intel HEX file"), std::string::npos) << r.expect.problem;
    }
}

}  // namespace
