// tailsum-check --remote end to end against the fake GDB server of
// fake_gdb_server.py, which each row starts with its faults and stops: one
// table of server behaviours, each checked by tailsum-check's exact
// standard output and error and status, and by facts from the server's log
// of what it received (the bytes read, the qCRC requests, no
// acknowledgement after the no-ack mode, only reading packets sent); some
// rows again through a pseudo-terminal that socat joins to the server (a
// serial device), and through two sessions on one server.
#include "bitwise_crc32.h"
#include "bitwise_other_crcs.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <netinet/in.h>
#include <regex>
#include <string>
#include <vector>

namespace {

constexpr unsigned long long kBase = 0x08000000;
constexpr size_t kSlotBytes = 65536;

// A linear congruential generator whose unsigned arithmetic wraps; each byte is bits 16 to 23 of
// the new state, so a seed gives the same bytes on every run. Seed 7 starts with 0x6C and seed 8
// with 0x32. The rows that compare the slot with big.bin rely on these first bytes being
// different.
std::string pattern(size_t len, unsigned seed)
{
    std::string bytes(len, '\0');
    for (char& b : bytes)
        b = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 16);
    return bytes;
}

const unsigned char* bytes_of(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Lowest byte first, whatever the host's byte order: 0x12345678 becomes 78 56 34 12.
std::string le32(unsigned v)
{
    std::string out;
    for (int i = 0; i < 4; i++)
        out += static_cast<char>(v >> (8 * i));
    return out;
}

// The result is 4 bytes longer than the body, which is why the callers below subtract 4 from the
// size they want. The CRC covers the body only and starts from 0.
std::string sealed_of(const std::string& body) { return body + le32(bitwise_crc32(bytes_of(body), body.size(), 0)); }

std::string hex32(unsigned v)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", v);
    return text;
}

// Takes the whole string, so for a sealed slot the trailer is included, unlike the CRC that the
// trailer itself holds.
unsigned mpeg2_of(const std::string& s) { return bitwise_crc32_mpeg2(bytes_of(s), s.size(), 0xFFFFFFFFu); }

// The slot the server holds, and the files to compare it with.
const std::string kSlot = sealed_of(pattern(kSlotBytes - 4, 7));
const std::string kBig = sealed_of(pattern((4u << 20) - 4, 8));
// Works on its own copy, so the caller's string stays as it was. The XOR flips one bit and
// therefore changes the byte whatever its value; at must be below the size.
std::string with_byte_changed(std::string s, size_t at)
{
    s[at] = static_cast<char>(s[at] ^ 0x01);
    return s;
}
// Must stay below kSlot, since constants of one file are initialised in order. The trailer is not
// recomputed. Offset 0x1234 is the address 0x08001234 that the one-byte-off row expects.
const std::string kOther = with_byte_changed(kSlot, 0x1234);

// A process started with argv, its standard output read through a pipe
// when wanted; ended by its id.
struct Process {
    pid_t pid = -1;
    int out = -1;

    // Returns true once the fork succeeded, even if the program cannot be executed: the child then
    // exits with 127 and, with read_output, first_line() comes back empty.
    bool start(const std::vector<std::string>& words, bool read_output)
    {
        int ends[2] = {-1, -1};
        if (read_output && pipe(ends) != 0)
            return false;
        pid = fork();
        if (pid == 0) {
            const int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            // The descriptors are put in place before the loop below closes everything from 3 up,
            // including the originals of the pipe; the copies at 0, 1 and 2 survive.
            dup2(read_output ? ends[1] : null, 1);
            dup2(null, 2);
            // Without this the child would inherit the test's other open descriptors, such as the
            // pipe from a process started earlier.
            for (int fd = 3; fd < 1024; fd++)
                close(fd);
            std::vector<char*> argv;
            for (const std::string& w : words)
                argv.push_back(const_cast<char*>(w.c_str()));
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            // _exit, not exit: the child is a copy of the test program and must not run its exit
            // handlers or flush its buffered output a second time.
            _exit(127);
        }
        if (read_output) {
            // The parent gives up its copy of the write end, so that reading reports end of file
            // when the child has gone instead of waiting for the timeout.
            close(ends[1]);
            out = ends[0];
        }
        return pid > 0;
    }

    // The first line it printed (at most 10 s for it).
    std::string first_line()
    {
        std::string line;
        char c;
        struct pollfd p = {out, POLLIN, 0};
        // Reads byte by byte, so nothing after the newline is consumed. A timeout, an error or end
        // of file ends the loop too, and the caller gets what had arrived, possibly an empty
        // string.
        while (poll(&p, 1, 10000) == 1 && read(out, &c, 1) == 1 && c != '\n')
            line += c;
        return line;
    }

    // Waiting after the signal reaps the child, so no zombie remains and the process has ended
    // before the next member of the test's scope is destroyed. With pid still -1 nothing is
    // signalled, which matters because kill(-1) would address every process it may.
    ~Process()
    {
        if (out >= 0)
            close(out);
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
};

// What the server's log says the client sent.
struct Facts {
    unsigned long long read = 0;  // the bytes that m requests asked for
    int crc_requests = 0;
    int naks = 0;
    int acks_after_no_ack = -1;   // -1: no no-ack mode asked for
    std::string not_reading;      // a packet that is not a reading one, if any
};

Facts facts_of(const std::string& log)
{
    // The complete list of log lines accepted from a client that only reads, plus the server's own
    // notes such as "closed". A new kind of request in tailsum-check must be added here or every
    // row that causes it fails. Static, as compiling a regex is slow.
    static const std::regex reading(
        R"(^(qSupported|QStartNoAckMode|\?|m[0-9a-f]+,[0-9a-f]+|qCRC:[0-9a-f]+,[0-9a-f]+|D|D;[0-9a-f]+|\+|-|connection|closed|damaged .*)$)");
    Facts f;
    std::istringstream lines(log);
    bool no_ack = false;
    for (std::string line; std::getline(lines, line);) {
        if (!std::regex_match(line, reading) && f.not_reading.empty())
            f.not_reading = line;
        // The length follows the comma in hexadecimal: "m8000000,800" adds 2048. Requests are
        // counted, not answers, so a read that the server refuses is included.
        if (line[0] == 'm')
            f.read += std::stoull(line.substr(line.find(',') + 1), nullptr, 16);
        f.crc_requests += line.rfind("qCRC:", 0) == 0;
        f.naks += line == "-";
        // The answer to QStartNoAckMode is the last one acknowledged.
        if (line == "QStartNoAckMode") {
            // Three steps: the request sets the count to 0, the "?" that follows starts the
            // counting, and each later "+" raises it. The "+" for the answer to QStartNoAckMode
            // itself comes before the "?" and so is not counted. If the client stopped sending "?"
            // after the request, the count would stay 0 and prove nothing.
            f.acks_after_no_ack = 0;
        } else if (line == "?" && f.acks_after_no_ack == 0) {
            no_ack = true;
        } else if (no_ack && line == "+") {
            f.acks_after_no_ack++;
        }
    }
    return f;
}

enum class Via { tcp, serial, twice, nothing_listening };

// In a row's strings, {target} stands for the target, {dir} for the
// temporary folder, which holds slot.bin, big.bin and other.bin.
struct Row {
    // The rows are filled by position, so the order of the members matters; a new one belongs at
    // the end with a default, like the last two, which most rows leave out.
    const char* name;
    Via via;
    std::string memory;              // the file the server serves at kBase
    std::vector<std::string> flags;  // the server's
    std::vector<std::string> args;   // tailsum-check's, after --remote TARGET
    std::string out;
    std::string err;
    int status;
    long long read;                  // the bytes read, as the server's log has them; -1: not compared
    int crc_requests;
    int naks = 0;
    int acks_after_no_ack = -1;
};

// {target} stays in the text until expand() replaces it, as the port or device path is known only
// when the test runs.
const std::string kSlotLine = "{target}@0x08000000";
const std::string kWholeSlot[] = {"--address", "0x08000000", "--length", "65536"};
std::vector<std::string> slot_and(std::vector<std::string> more)
{
    std::vector<std::string> args(std::begin(kWholeSlot), std::end(kWholeSlot));
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

const std::string kFailedRead = kSlotLine + ": FAILED open or read\n";
const std::string kWarning = "tailsum-check: WARNING: 1 of 1 images did NOT match\n";

// Declared here because json_of_slot() uses it ahead of its definition.
std::string two_digits(char b);

// --json of the slot, compared with the 4 MiB image: larger than the slot,
// read, and different from its first byte.
std::string json_of_slot()
{
    // One value serves for both "trailer" and "crc": the slot is intact, and its FAILED status
    // comes only from the comparison with big.bin.
    const std::string trailer = hex32(bitwise_crc32(bytes_of(kSlot), kSlot.size() - 4, 0));
    return "{\"remote\": \"{target}\", \"status\": \"FAILED\", \"format\": \"raw\", \"address\": \"0x08000000\", \"size\": "
           "65536, \"trailer\": \"" + trailer + "\", \"crc\": \"" + trailer + "\", \"crc32_mpeg2\": \"" +
           hex32(mpeg2_of(kSlot)) + "\", \"diagnosis\": null, \"expect\": {\"file\": \"{dir}/big.bin\", \"format\": "
           "\"raw\", \"status\": \"different\", \"compared_by\": \"read\", \"first_difference\": \"0x08000000\", "
           "\"message\": \"the slot differs from the image of {dir}/big.bin first at 0x08000000: the device holds 0x" +
           two_digits(kSlot[0]) + " where the image holds 0x" + two_digits(kBig[0]) + "\"}}\n";
}

// The cast keeps a byte of 0x80 or more from being sign-extended where char is signed; 0xCC would
// otherwise print as FFFFFFCC and be cut to fit text.
std::string two_digits(char b)
{
    char text[4];
    std::snprintf(text, sizeof text, "%02X", static_cast<unsigned char>(b));
    return text;
}

const long long kWhole = static_cast<long long>(kSlotBytes);
const std::string kAt0x8000 = "0x08008000";

// The expected counts follow from reads of 2048 bytes: a fault at 0x8000 gives 0x8000 + 0x800 =
// 0x8800, as the failing request counts, and a damaged first answer to each read gives 65536 /
// 2048 = 32 naks. With --expect and an equal size, a truthful server sees two qCRC requests and,
// if the image matches, only 4096 bytes read. A wrong qCRC answer leads to one request and a read
// of the whole slot. An image of another size leads to no qCRC at all.
std::vector<Row> rows()
{
    const std::string ok = kSlotLine + ": OK\n";
    return {
        {"a sealed slot", Via::tcp, "slot", {}, slot_and({}), ok, "", 0, kWhole, 0},
        {"--json with crc32_mpeg2, and --expect of another image", Via::tcp, "slot", {},
         slot_and({"--json", "--expect", "{dir}/big.bin"}), json_of_slot(),
         "tailsum-check: " + kSlotLine + ": the slot differs from the image of {dir}/big.bin first at 0x08000000: "
         "the device holds 0x" + two_digits(kSlot[0]) + " where the image holds 0x" + two_digits(kBig[0]) + "\n" +
             kWarning,
         1, kWhole, 0},
        {"--expect of a 4 MiB image: its qCRC, after a sample of 4 KiB agreed with a read", Via::tcp, "big", {},
         {"--address", "0x08000000", "--length", std::to_string(kBig.size()), "--expect", "{dir}/big.bin"}, ok, "",
         0, 4096, 2},
        {"--expect with a lying qCRC: read, never trusted", Via::tcp, "slot", {"--crc", "wrong"},
         slot_and({"--expect", "{dir}/slot.bin"}), ok, "", 0, kWhole, 1},
        {"--expect with a qCRC that always answers 1: read", Via::tcp, "slot", {"--crc", "one"},
         slot_and({"--expect", "{dir}/slot.bin"}), ok, "", 0, kWhole, 1},
        {"--expect of an image one byte off: its address", Via::tcp, "slot", {},
         slot_and({"--expect", "{dir}/other.bin"}), kSlotLine + ": FAILED\n",
         "tailsum-check: " + kSlotLine + ": the slot differs from the image of {dir}/other.bin first at 0x08001234: "
         "the device holds 0x" + two_digits(kSlot[0x1234]) + " where the image holds 0x" +
             two_digits(kOther[0x1234]) + "\n" + kWarning,
         1, kWhole, 2},
        {"run-length encoded answers", Via::tcp, "slot", {"--rle"}, slot_and({}), ok, "", 0, kWhole, 0},
        {"each first answer damaged: asked for again", Via::tcp, "slot", {"--bad-checksum"}, slot_and({}), ok, "", 0,
         kWhole, 0, 32},
        {"E01 in the middle of the slot names the request", Via::tcp, "slot", {"--error-at", kAt0x8000},
         slot_and({}), kFailedRead,
         "tailsum-check: " + kSlotLine + ": the server answered E01 to the read of 2048 bytes at 0x08008000: it "
         "cannot read memory there (is 0x08008000 mapped on this target?)\n" + kWarning,
         1, 0x8800, 0},
        {"an unmapped address", Via::tcp, "slot", {}, {"--address", "0x07FF0000", "--length", "16"},
         "{target}@0x07FF0000: FAILED open or read\n",
         "tailsum-check: {target}@0x07FF0000: the server answered E01 to the read of 16 bytes at 0x07FF0000: it "
         "cannot read memory there (is 0x07FF0000 mapped on this target?)\n" + kWarning,
         1, 16, 0},
        {"the server closes the connection in the middle", Via::tcp, "slot", {"--close-at", kAt0x8000},
         slot_and({}), kFailedRead,
         "tailsum-check: " + kSlotLine + ": the server closed the connection during the read of 2048 bytes at "
         "0x08008000\n" + kWarning,
         1, 0x8800, 0},
        {"the server falls silent in the middle", Via::tcp, "slot", {"--silent-at", kAt0x8000},
         slot_and({"--timeout", "0.5"}), kFailedRead,
         "tailsum-check: " + kSlotLine + ": the server did not answer the read of 2048 bytes at 0x08008000 within "
         "0.5 s (--timeout)\n" + kWarning,
         1, 0x8800, 0},
        {"PacketSize 0x100: reads of 128 bytes", Via::tcp, "slot", {"--packet-size", "0x100"}, slot_and({}), ok, "",
         0, kWhole, 0},
        {"no-ack mode offered: asked for and used", Via::tcp, "slot", {"--no-ack"}, slot_and({}), ok, "", 0, kWhole,
         0, 0, 0},
        {"a stop notice on connect, console output before each answer", Via::tcp, "slot",
         {"--stop-on-connect", "--console", "--notification"}, slot_and({"--expect", "{dir}/slot.bin"}), ok, "", 0,
         4096, 2},
        {"two runs in a row on one server", Via::twice, "slot", {}, slot_and({"--expect", "{dir}/slot.bin"}),
         ok + ok, "", 0, 2 * 4096, 4},
        {"a serial device", Via::serial, "slot", {}, slot_and({}), ok, "", 0, kWhole, 0},
        {"a serial device, no-ack mode, run-length encoding", Via::serial, "slot", {"--no-ack", "--rle"},
         slot_and({"--expect", "{dir}/big.bin", "-q"}), kSlotLine + ": FAILED\n",
         "tailsum-check: " + kSlotLine + ": the slot differs from the image of {dir}/big.bin first at 0x08000000: "
         "the device holds 0x" + two_digits(kSlot[0]) + " where the image holds 0x" + two_digits(kBig[0]) + "\n" +
             kWarning,
         1, kWhole, 0, 0, 0},
        {"nothing listening", Via::nothing_listening, "slot", {}, slot_and({}), kFailedRead,
         "tailsum-check: " + kSlotLine + ": cannot connect to {target}: Connection refused\n" + kWarning, 1, -1, 0},
    };
}

std::string expand(std::string s, const std::string& target, const TempDir& dir)
{
    // Each pass searches from the start again, so the replacement must not contain the placeholder
    // itself, or the loop would not end. 8 and 5 are the lengths of the two placeholders.
    for (size_t at; (at = s.find("{target}")) != std::string::npos;)
        s.replace(at, 8, target);
    for (size_t at; (at = s.find("{dir}")) != std::string::npos;)
        s.replace(at, 5, dir.path);
    return s;
}

// A port that nothing listens on now.
std::string free_port()
{
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    // The port in the address is still 0, so the system picks an unused one, and getsockname()
    // then tells which. The socket never listens and is closed at once, so a connection to that
    // port is refused.
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &size);
    close(s);
    return std::to_string(ntohs(a.sin_port));
}

// GoogleTest finds this by the argument's namespace and prints a row's name in its messages.
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class RemoteCheck : public ::testing::TestWithParam<Row> {};

TEST_P(RemoteCheck, AgainstTheFakeServer)
{
    const Row& row = GetParam();
    // socat is needed by the serial rows only, so the others still run without it.
    if (access("/usr/bin/python3", X_OK) != 0 || (row.via == Via::serial && access("/usr/bin/socat", X_OK) != 0))
        GTEST_SKIP() << "needs /usr/bin/python3 and socat";
    // Declared before the processes, and so destroyed after them: they are stopped while the
    // folder with their files still exists.
    TempDir dir;
    write_file(dir / "slot.bin", kSlot);
    write_file(dir / "big.bin", kBig);
    write_file(dir / "other.bin", kOther);
    const std::string log = dir / "server.log";
    std::vector<std::string> server = {"/usr/bin/python3", FAKE_GDB_SERVER, "--memory", dir / (row.memory + ".bin"),
                                       "--base", std::to_string(kBase), "--log", log, "--connections",
                                       row.via == Via::twice ? "2" : "1"};
    server.insert(server.end(), row.flags.begin(), row.flags.end());
    Process fake, socat;
    // This port is used only when nothing is to listen; otherwise the port that the server reports
    // replaces it below.
    std::string target = "127.0.0.1:" + free_port();
    if (row.via != Via::nothing_listening) {
        ASSERT_TRUE(fake.start(server, true));
        // Waiting for the line "port N" also makes sure that the server has come up before a
        // client connects. An empty line, from a server that failed to start, stops the test here.
        const std::string port = fake.first_line();
        ASSERT_EQ(port.rfind("port ", 0), 0u) << port;
        target = "127.0.0.1:" + port.substr(5);
    }
    if (row.via == Via::serial) {
        const std::string tty = dir / "tty";
        ASSERT_TRUE(socat.start({"/usr/bin/socat", "PTY,link=" + tty + ",raw,echo=0", "TCP:" + target + ",nodelay"},
                                false));
        // socat creates the link some time after it starts, so this waits for it, at most 500
        // times 10 ms, or 5 s. If it never appears, the run below goes ahead and its output shows
        // the failure.
        for (int tries = 0; !file_exists(tty) && tries < 500; tries++)
            usleep(10000);
        target = tty;
    }
    std::vector<std::string> args = {"--remote", target};
    for (const std::string& a : row.args)
        args.push_back(expand(a, target, dir));
    RunConditions conditions;
    conditions.seconds = 60;
    RunResult r = run_program(TAILSUM_CHECK_BIN, dir, args, {}, conditions);
    // The server was told to take two connections. Outputs are joined in order and the higher
    // status kept, so a failure in either run shows.
    if (row.via == Via::twice) {
        const RunResult second = run_program(TAILSUM_CHECK_BIN, dir, args, {}, conditions);
        r.out += second.out;
        r.err += second.err;
        r.status = std::max(r.status, second.status);
    }
    EXPECT_EQ(r.out, expand(row.out, target, dir));
    EXPECT_EQ(r.err, expand(row.err, target, dir));
    EXPECT_EQ(r.status, row.status);
    // No server ran, so there is no log to examine.
    if (row.via == Via::nothing_listening)
        return;
    const Facts f = facts_of(read_file(log));
    EXPECT_EQ(f.not_reading, "") << "a packet that only reading does not need";
    if (row.read >= 0) {
        EXPECT_EQ(f.read, static_cast<unsigned long long>(row.read));
    }
    EXPECT_EQ(f.crc_requests, row.crc_requests);
    EXPECT_EQ(f.naks, row.naks);
    EXPECT_EQ(f.acks_after_no_ack, row.acks_after_no_ack);
}

// Test names may hold only letters, digits and underscores, so "a sealed slot" becomes
// a_sealed_slot. Row names must still differ after this replacement, as GoogleTest refuses
// duplicates.
INSTANTIATE_TEST_SUITE_P(Behaviours, RemoteCheck, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row>& info) {
                             std::string name;
                             for (const char* c = info.param.name; *c != '\0'; c++)
                                 name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                             return name;
                         });

}  // namespace
