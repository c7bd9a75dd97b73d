// tailsum end to end: exact standard output, empty standard error,
// exit status and the files left behind.
#include "bitwise_crc32.h"
#include "crc/soft_crc32.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>
#ifndef _WIN32
#include <sys/mman.h>
#include <sys/statvfs.h>
#endif

namespace {

const std::string kUsage = " arg error, arg format :\n\ntailsum src_file_name dest_file_name\n";
const std::string kAbcSealed = std::string("abc\xd0\x98\x65\xca", 7);
const std::string kDigitsSealed = std::string("123456789\x88\x2d\xfd\x2d", 13);

// In a case's strings, {dir} stands for its temporary directory.
struct Case {
    const char* name;
    std::function<void(const TempDir&)> setup;
    std::vector<std::string> args;
    std::string expected_out;
    int expected_status;
    const char* dest;              // the destination to check, or nullptr
    const char* expected_dest;     // its expected bytes, or nullptr when it must not exist
    size_t expected_dest_length;
    const char* node = nullptr;    // a device node that setup makes in the folder, which must stay one
};

std::string expand(const std::string& s, const TempDir& dir)
{
    std::string out = s;
    for (size_t at; (at = out.find("{dir}")) != std::string::npos;)
        out.replace(at, 5, dir.path);
    return out;
}

void source(const TempDir& dir, const std::string& bytes) { write_file(dir / "src", bytes); }

#ifndef _WIN32
// A device node named name in the case's folder, made by make (as root),
// or the case skipped.
void device_node(const TempDir& dir, bool (*make)(const std::string&), const char* name)
{
    if (!make(dir / name))
        GTEST_SKIP() << kNeedsRootForNode;
}
#endif

const Case kCases[] = {
    {"NoArguments", nullptr, {}, kUsage, 255, nullptr, nullptr, 0},
    {"OneArgument", nullptr, {"{dir}/src"}, kUsage, 255, nullptr, nullptr, 0},
    {"ThreeArguments", [](const TempDir& d) { source(d, "abc"); },
     {"{dir}/src", "{dir}/dest", "{dir}/extra"}, kUsage, 255, "dest", nullptr, 0},
    {"Abc", [](const TempDir& d) { source(d, "abc"); }, {"{dir}/src", "{dir}/dest"},
     progress("{dir}/src", "{dir}/dest") + "crc is 3395655888\n", 1, "dest", kAbcSealed.data(), 7},
    {"Digits", [](const TempDir& d) { source(d, "123456789"); }, {"{dir}/src", "{dir}/dest"},
     progress("{dir}/src", "{dir}/dest") + "crc is 771566984\n", 1, "dest", kDigitsSealed.data(), 13},
    {"ZerosGiveZeroTrailer", [](const TempDir& d) { source(d, std::string(5, '\0')); },
     {"{dir}/src", "{dir}/dest"}, progress("{dir}/src", "{dir}/dest") + "crc is 0\n", 1, "dest",
     "\0\0\0\0\0\0\0\0\0", 9},
    {"LongerDestinationIsTruncated",
     [](const TempDir& d) {
         source(d, "abc");
         write_file(d / "dest", std::string(5000, 'x'));
     },
     {"{dir}/src", "{dir}/dest"}, progress("{dir}/src", "{dir}/dest") + "crc is 3395655888\n", 1,
     "dest", kAbcSealed.data(), 7},
    {"MissingSource", nullptr, {"{dir}/src", "{dir}/dest"},
     progress("{dir}/src", "{dir}/dest") + "open src file error", 255, "dest", nullptr, 0},
    {"MissingSourceLeavesDestinationAlone",
     [](const TempDir& d) { write_file(d / "dest", "keep"); }, {"{dir}/src", "{dir}/dest"},
     progress("{dir}/src", "{dir}/dest") + "open src file error", 255, "dest", "keep", 4},
    {"EmptySource", [](const TempDir& d) { source(d, ""); }, {"{dir}/src", "{dir}/dest"},
     progress("{dir}/src", "{dir}/dest") + "[ERROR]mmap 3map file fail \n", 255, "dest", nullptr, 0},
    {"SourceIsADirectory", nullptr, {"{dir}", "{dir}/dest"},
     progress("{dir}", "{dir}/dest") + "[ERROR]mmap 3map file fail \n", 255, "dest", nullptr, 0},
    {"SourceOf2GiB", [](const TempDir& d) { make_sparse_file(d / "src", 1LL << 31); },
     {"{dir}/src", "{dir}/dest"},
     progress("{dir}/src", "{dir}/dest") + "(ERROR)fstat 3map file fail \n", 255, "dest", nullptr, 0},
    {"SourceOf4GiBPlus3", [](const TempDir& d) { make_sparse_file(d / "src", (1LL << 32) + 3); },
     {"{dir}/src", "{dir}/dest"},
     progress("{dir}/src", "{dir}/dest") + "(ERROR)fstat 3map file fail \n", 255, "dest", nullptr, 0},
    {"DestinationInMissingDirectory", [](const TempDir& d) { source(d, "abc"); },
     {"{dir}/src", "{dir}/none/dest"},
     progress("{dir}/src", "{dir}/none/dest") + "crc is 3395655888\nwrite fail \n", 255, "none", nullptr, 0},
    {"DestinationIsSourcePath", [](const TempDir& d) { source(d, "abc"); }, {"{dir}/src", "{dir}/src"},
     progress("{dir}/src", "{dir}/src") + "crc is 3395655888\ndest file is src file \n", 255, nullptr,
     nullptr, 0},
#ifdef _WIN32
    {"DestinationNul", [](const TempDir& d) { source(d, "abc"); }, {"{dir}/src", "NUL"},
     progress("{dir}/src", "NUL") + "crc is 3395655888\n", 1, nullptr, nullptr, 0},
    {"DestinationIsSourceByAnotherSpelling", [](const TempDir& d) { source(d, "abc"); },
     {"{dir}/src", "{dir}\\.\\SRC"},
     progress("{dir}/src", "{dir}\\.\\SRC") + "crc is 3395655888\ndest file is src file \n", 255, nullptr,
     nullptr, 0},
#else
    // Linux's special files, FIFOs and links.
    {"DestinationFullDevice",
     [](const TempDir& d) {
         source(d, "abc");
         device_node(d, make_full_node, "full");
     },
     {"{dir}/src", "{dir}/full"}, progress("{dir}/src", "{dir}/full") + "crc is 3395655888\nwrite fail \n", 255,
     nullptr, nullptr, 0, "full"},
    {"DestinationNull",
     [](const TempDir& d) {
         source(d, "abc");
         device_node(d, make_null_node, "null");
     },
     {"{dir}/src", "{dir}/null"}, progress("{dir}/src", "{dir}/null") + "crc is 3395655888\n", 1, nullptr, nullptr, 0,
     "null"},
    {"SourceIsAFifoWithoutWriter", [](const TempDir& d) { ASSERT_EQ(mkfifo((d / "src").c_str(), 0644), 0); },
     {"{dir}/src", "{dir}/dest"},
     progress("{dir}/src", "{dir}/dest") + "[ERROR]mmap 3map file fail \n", 255, "dest", nullptr, 0},
    {"DestinationIsSymlinkToSource",
     [](const TempDir& d) {
         source(d, "abc");
         ASSERT_EQ(symlink("src", (d / "link").c_str()), 0);
     },
     {"{dir}/src", "{dir}/link"},
     progress("{dir}/src", "{dir}/link") + "crc is 3395655888\ndest file is src file \n", 255, nullptr,
     nullptr, 0},
    // A symbolic link to another file seals that file, whether it is there
    // already or the run creates it.
    {"DestinationIsSymlinkToFile",
     [](const TempDir& d) {
         source(d, "abc");
         write_file(d / "target", std::string(5000, 'x'));
         ASSERT_EQ(symlink("target", (d / "link").c_str()), 0);
     },
     {"{dir}/src", "{dir}/link"}, progress("{dir}/src", "{dir}/link") + "crc is 3395655888\n", 1, "target",
     kAbcSealed.data(), 7},
    {"DestinationIsSymlinkToNewFile",
     [](const TempDir& d) {
         source(d, "abc");
         ASSERT_EQ(mkdir((d / "images").c_str(), 0755), 0);
         ASSERT_EQ(symlink("images/new", (d / "link").c_str()), 0);
     },
     {"{dir}/src", "{dir}/link"}, progress("{dir}/src", "{dir}/link") + "crc is 3395655888\n", 1,
     "images/new", kAbcSealed.data(), 7},
    {"DestinationIsHardLinkToSource",
     [](const TempDir& d) {
         source(d, "abc");
         ASSERT_EQ(link((d / "src").c_str(), (d / "hard").c_str()), 0);
     },
     {"{dir}/src", "{dir}/hard"},
     progress("{dir}/src", "{dir}/hard") + "crc is 3395655888\ndest file is src file \n", 255, nullptr,
     nullptr, 0},
#endif
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// The bytes of a small file; size and modification time of a large one.
std::string fingerprint(const std::string& path)
{
#ifdef _WIN32
    FileStatus st;
    if (!status_of_path(path.c_str(), &st))
        return "absent";
#else
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return "absent";
#endif
    if (!S_ISREG(st.st_mode))
        return "not a regular file";
    if (st.st_size <= (1 << 20))
        return read_file(path);
    return std::to_string(st.st_size) + "@" + std::to_string(st.st_mtim.tv_sec) + "." +
           std::to_string(st.st_mtim.tv_nsec);
}

class Tool : public ::testing::TestWithParam<Case> {};

TEST_P(Tool, Run)
{
    const Case& c = GetParam();
    TempDir dir;
    if (c.setup)
        c.setup(dir);
    if (::testing::Test::IsSkipped())
        return;
    std::string src_before = fingerprint(dir / "src");
#ifndef _WIN32
    const std::string node_before = c.node != nullptr ? entry_kind(dir / c.node) : "";
#endif

    std::vector<std::string> args;
    for (const std::string& a : c.args)
        args.push_back(expand(a, dir));
    // Every case ends promptly; one that waits (in a FIFO's open, say) is
    // ended by SIGALRM and fails with status 1014.
    RunResult r = run_tool(dir, args, {}, RunConditions{0, 5});

    EXPECT_EQ(r.out, expand(c.expected_out, dir));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, c.expected_status);
    EXPECT_EQ(fingerprint(dir / "src"), src_before) << "the source must never change";
#ifndef _WIN32
    if (c.node != nullptr) {
        EXPECT_EQ(entry_kind(dir / c.node), node_before) << "the node must stay what it was";
    }
#endif
    if (c.dest != nullptr) {
        std::string dest = dir / c.dest;
        if (c.expected_dest == nullptr) {
            EXPECT_FALSE(file_exists(dest)) << dest << " must not be created";
        } else {
            EXPECT_EQ(hex_bytes(read_file(dest)),
                      hex_bytes(std::string(c.expected_dest, c.expected_dest_length)));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(EndToEnd, Tool, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

#ifndef _WIN32
// A file-size limit (ulimit -f) fails the write that crosses it with EFBIG
// instead of killing the run with SIGXFSZ: below the copy's size the copy
// fails; at exactly its size the trailer does; four bytes more and it fits.
struct SizeLimitCase {
    const char* name;
    long long limit_beyond_copy;  // the limit, relative to the source's length
    const char* tail;
    int status;
    long long dest_beyond_copy;   // the destination's length, likewise
};

const SizeLimitCase kSizeLimitCases[] = {
    {"BelowTheCopy", -1000, "write fail \n", 255, -1000},
    {"ExactlyTheCopy", 0, "write crc fail \n", 255, 0},
    {"TheWholeImage", 4, "", 1, 4},
};

void PrintTo(const SizeLimitCase& c, std::ostream* os) { *os << c.name; }

class FileSizeLimit : public ::testing::TestWithParam<SizeLimitCase> {};

TEST_P(FileSizeLimit, Run)
{
    const SizeLimitCase& c = GetParam();
    const long long length = 10000;
    TempDir dir;
    std::string bytes(length, '\0');
    for (long long i = 0; i < length; i++)
        bytes[i] = static_cast<char>(i * 13 + 5);
    write_file(dir / "src", bytes);
    const std::string crc_line = "crc is " + std::to_string(bitwise_crc32(
        reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), 0)) + "\n";

    RunResult r = run_tool(dir, {dir / "src", dir / "dest"}, {}, RunConditions{length + c.limit_beyond_copy, 5});
    EXPECT_EQ(r.out, progress(dir / "src", dir / "dest") + crc_line + c.tail);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, c.status) << "1025 is SIGXFSZ";
    std::string dest = read_file(dir / "dest");
    EXPECT_EQ(static_cast<long long>(dest.size()), length + c.dest_beyond_copy);
    EXPECT_EQ(dest.substr(0, length), bytes.substr(0, dest.size()));
}

INSTANTIATE_TEST_SUITE_P(Limits, FileSizeLimit, ::testing::ValuesIn(kSizeLimitCases),
                         [](const ::testing::TestParamInfo<SizeLimitCase>& info) { return info.param.name; });

// A destination that is a device, a FIFO, a socket or one of the run's own
// descriptors: written in place as the stream it is, copy and trailer, never
// truncated (a log behind standard output keeps its lines, before and
// after), and left what it was. One that cannot be opened fails the copy.
struct StreamCase {
    const char* name;
    StreamKind stream;
    bool missing_source;
    int status;
    const char* tail;  // what standard output holds after the progress and CRC lines
};

const StreamCase kStreamCases[] = {
    {"NullNode", StreamKind::null_node, false, 1, ""},
    {"LinkToNullNode", StreamKind::link_to_null_node, false, 1, ""},
    {"NullNodeWithoutSource", StreamKind::null_node, true, 255, "open src file error"},
    {"Fifo", StreamKind::fifo, false, 1, ""},
    {"FifoWithoutReader", StreamKind::fifo_without_reader, false, 255, "write fail \n"},
    {"StdoutAppended", StreamKind::stdout_appended, false, 1, ""},
    {"StdoutAtASharedOffset", StreamKind::stdout_shared_offset, false, 1, ""},
    {"StderrAppended", StreamKind::stderr_appended, false, 1, ""},
    {"Stdin", StreamKind::stdin_link, false, 255, "write fail \n"},
    {"Socket", StreamKind::socket, false, 255, "write fail \n"},
};

void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

class ToolStream : public ::testing::TestWithParam<StreamCase> {};

TEST_P(ToolStream, WrittenInPlace)
{
    const StreamCase& c = GetParam();
    TempDir dir;
    StreamOutput stream(dir.path, c.stream);
    if (!stream.why_not().empty())
        GTEST_SKIP() << stream.why_not();
    if (!c.missing_source)
        source(dir, "abc");
    RunResult r = run_tool(dir, {dir / "src", stream.path()}, {}, stream.start(30));
    const std::string written = stream.written();
    std::string out = progress(dir / "src", stream.path()) + (c.missing_source ? "" : "crc is 3395655888\n");
    std::string image = c.status == 1 ? kAbcSealed : "";
    // Standard output into the stream holds the messages before the image.
    if (c.stream == StreamKind::stdout_appended || c.stream == StreamKind::stdout_shared_offset) {
        image = out + image + c.tail;
        out.clear();
    } else {
        out += c.tail;
    }
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, out);
    EXPECT_EQ(r.err, "");
    if (stream.seen()) {
        EXPECT_EQ(hex_bytes(written), hex_bytes(image));
    }
    EXPECT_EQ(stream.changed(), "");
    std::vector<std::string> names = stream.names();
    if (!c.missing_source)
        names.push_back("src");
    std::sort(names.begin(), names.end());
    EXPECT_EQ(directory_entries(dir.path), names);
}

INSTANTIATE_TEST_SUITE_P(Streams, ToolStream, ::testing::ValuesIn(kStreamCases),
                         [](const ::testing::TestParamInfo<StreamCase>& info) { return info.param.name; });

// Same-file refusal must not create anything beside what the case set up.
TEST(ToolSameFile, CreatesNothingElse)
{
    TempDir dir;
    write_file(dir / "src", "abc");
    ASSERT_EQ(symlink("src", (dir / "link").c_str()), 0);
    RunResult r = run_tool(dir, {dir / "src", dir / "link"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(directory_entries(dir.path), (std::vector<std::string>{"link", "src"}));
}

#endif

// Any sealed image checks to zero and starts with the exact source.
TEST(ToolSealedImage, RandomSourcesSealAndCheckToZero)
{
    TempDir dir;
    unsigned seed = 12345;
    for (size_t len : {1u, 15u, 16u, 63u, 64u, 65u, 255u, 256u, 257u, 4096u, 100000u}) {
        std::string bytes(len, '\0');
        for (char& b : bytes)
            b = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 16);
        write_file(dir / "src", bytes);
        RunResult r = run_tool(dir, {dir / "src", dir / "dest"});
        ASSERT_EQ(r.status, 1) << r.out;
        std::string sealed = read_file(dir / "dest");
        ASSERT_EQ(sealed.size(), len + 4);
        EXPECT_EQ(sealed.substr(0, len), bytes);
        // The CRC of the whole image, computed independently, comes to zero.
        EXPECT_EQ(bitwise_crc32(reinterpret_cast<const unsigned char*>(sealed.data()), sealed.size(), 0), 0u)
            << "length " << len;
        uint32_t reported = 0;
        for (int i = 3; i >= 0; i--)
            reported = (reported << 8) | static_cast<unsigned char>(sealed[len + i]);
        EXPECT_NE(r.out.find("crc is " + std::to_string(reported) + "\n"), std::string::npos);
    }
}

#ifndef _WIN32
// A standard output whose reader has gone loses the messages, never the run:
// the status still tells whether the image was sealed.
TEST(ToolBrokenOutput, StatusStillTells)
{
    TempDir dir;
    write_file(dir / "src", "abc");
    RunConditions no_reader;
    no_reader.stdout_without_reader = true;
    no_reader.seconds = 5;
    RunResult sealed = run_tool(dir, {dir / "src", dir / "dest"}, {}, no_reader);
    EXPECT_EQ(sealed.status, 1) << "1013 is SIGPIPE";
    EXPECT_EQ(hex_bytes(read_file(dir / "dest")), hex_bytes(kAbcSealed));
    RunResult failed = run_tool(dir, {dir / "none", dir / "dest2"}, {}, no_reader);
    EXPECT_EQ(failed.status, 255);
    EXPECT_FALSE(file_exists(dir / "dest2"));
}

// Another process keeps changing the source while it is sealed: through a
// shared writable mapping, which may update no timestamp at all, or with one
// large write in place, whose timestamps change only as it starts. The run
// may fail, but status 1 comes only with a sealed image of the source's
// length at the destination, and it never ends by a signal.
enum class Writer { SharedMapping, LargeWrite };

struct ChangingSourceCase {
    const char* name;
    Writer writer;
    const char* base;  // where the files are: a tmpfs, or TMPDIR's disk
};

const ChangingSourceCase kChangingSourceCases[] = {
    {"SharedMappingOnTmpfs", Writer::SharedMapping, "/dev/shm"},
    {"SharedMappingOnDisk", Writer::SharedMapping, nullptr},
    {"LargeWriteOnTmpfs", Writer::LargeWrite, "/dev/shm"},
    {"LargeWriteOnDisk", Writer::LargeWrite, nullptr},
};

void PrintTo(const ChangingSourceCase& c, std::ostream* os) { *os << c.name; }

// Changes path of length bytes for ever, once ready has been written to.
[[noreturn]] void keep_changing(const std::string& path, size_t length, Writer writer, int ready)
{
    int fd = open(path.c_str(), O_RDWR);
    if (fd < 0)
        _exit(1);
    if (writer == Writer::SharedMapping) {
        void* mapping = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (mapping == MAP_FAILED)
            _exit(1);
        unsigned char* bytes = static_cast<unsigned char*>(mapping);
        if (write(ready, "r", 1) != 1)
            _exit(1);
        for (;;)
            for (size_t at = 0; at < length; at += 4096)
                bytes[at]++;
    }
    // Pauses of random length between the writes let a run start while one
    // write is under way and end before the next begins.
    std::string block(length, '\0');
    if (write(ready, "r", 1) != 1)
        _exit(1);
    unsigned seed = 1;
    for (unsigned char n = 0;; n++) {
        std::fill(block.begin(), block.end(), static_cast<char>(n));
        if (pwrite(fd, block.data(), length, 0) != static_cast<ssize_t>(length))
            _exit(1);
        seed = seed * 1103515245u + 12345u;
        usleep(3000 + (seed >> 16) % 12000);
    }
}

class ChangingSource : public ::testing::TestWithParam<ChangingSourceCase> {};

TEST_P(ChangingSource, StatusOneOnlyWithASealedImage)
{
    const ChangingSourceCase& c = GetParam();
    if (under_emulator())
        GTEST_SKIP() << "a race on the host's file system, which the native build runs";
    struct stat base_st;
    if (c.base != nullptr && stat(c.base, &base_st) != 0)
        GTEST_SKIP() << c.base << " is not here";
    const size_t length = 8 << 20;
    const int kRuns = 32;
    TempDir dir(c.base);
    const std::string src = dir / "src";
    const std::string dest = dir / "dest";
    std::string bytes(length, '\0');
    for (size_t i = 0; i < length; i++)
        bytes[i] = static_cast<char>(i * 7 + (i >> 12));
    write_file(src, bytes);

    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        close(ready[0]);
        keep_changing(src, length, c.writer, ready[1]);
    }
    close(ready[1]);
    char byte;
    ASSERT_EQ(read(ready[0], &byte, 1), 1) << "the writer did not start";
    close(ready[0]);

    soft_crc32_init();
    int sealed_runs = 0;
    for (int run = 0; run < kRuns; run++) {
        unlink(dest.c_str());
        RunResult r = run_tool(dir, {src, dest}, {}, RunConditions{0, 60});
        ASSERT_TRUE(r.status == 1 || r.status == 255) << "status " << r.status << "\n" << r.out;
        if (r.status != 1)
            continue;
        sealed_runs++;
        std::string image = read_file(dest);
        ASSERT_EQ(image.size(), length + 4) << "run " << run;
        EXPECT_EQ(soft_crc32(image.data(), static_cast<int>(image.size()), 0), 0u)
            << "run " << run << " reported success for an image that does not check";
    }
    kill(writer, SIGKILL);
    waitpid(writer, nullptr, 0);
    std::printf("%d of %d runs sealed while the source changed\n", sealed_runs, kRuns);
}

INSTANTIATE_TEST_SUITE_P(Writers, ChangingSource, ::testing::ValuesIn(kChangingSourceCases),
                         [](const ::testing::TestParamInfo<ChangingSourceCase>& info) { return info.param.name; });
#endif

}  // namespace

#ifndef _WIN32
namespace {

// The largest source allowed, 2^31 - 1 bytes: the copy needs more than one
// write call, and every length conversion sits at its limit. The source is a
// hole with "abcd" at its end; leading zeros leave a zero register alone, so
// its CRC is that of "abcd".
TEST(ToolLargestSource, SealsTwoGiBMinusOne)
{
    if (under_emulator())
        GTEST_SKIP() << "a 64-bit build's sizes, which the native build runs (and each CRC implementation's "
                        "longest input is crc_test's)";
    const long long size = (1LL << 31) - 1;
    TempDir dir;
    struct statvfs fs;
    ASSERT_EQ(statvfs(dir.path.c_str(), &fs), 0);
    if (static_cast<long long>(fs.f_bavail) * static_cast<long long>(fs.f_frsize) < 3 * (1LL << 30))
        GTEST_SKIP() << "needs 3 GiB free for the 2 GiB sealed image";
    make_sparse_file(dir / "src", size);
    int fd = open((dir / "src").c_str(), O_WRONLY);
    ASSERT_EQ(pwrite(fd, "abcd", 4, size - 4), 4);
    close(fd);

    RunResult r = run_tool(dir, {dir / "src", dir / "dest"});
    EXPECT_EQ(r.out, progress(dir / "src", dir / "dest") + "crc is 3435532813\n");
    EXPECT_EQ(r.status, 1);
    struct stat st;
    ASSERT_EQ(stat((dir / "dest").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, size + 4);
    char tail[8];
    fd = open((dir / "dest").c_str(), O_RDONLY);
    ASSERT_EQ(pread(fd, tail, 8, size - 4), 8);
    close(fd);
    EXPECT_EQ(hex_bytes(std::string(tail, 8)), "61 62 63 64 0d 12 c6 cc");
}

}  // namespace
#endif

#ifdef _WIN32
namespace {

// A folder path of more than 260 characters, with spaces and letters beyond
// ASCII in it and in the names: the files are reached, and the paths are
// echoed whole, as their UTF-8 bytes.
TEST(ToolWindowsPaths, LongUnicodePathsSealAndEchoWhole)
{
    TempDir dir;
    std::string folder = dir.path;
    for (int i = 0; folder.size() <= 300; i++) {
        folder += "/Ordner für Übergrößen " + std::to_string(i) + " – ñandú";
        ASSERT_TRUE(make_directory(folder)) << folder;
    }
    const std::string src = folder + "/fïrmwäre image ✓.bin";
    const std::string dest = folder + "/sealed ölçü образ.bin";
    write_file(src, "abc");
    RunResult r = run_tool(dir, {src, dest});
    EXPECT_EQ(r.out, progress(src, dest) + "crc is 3395655888\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(hex_bytes(read_file(dest)), hex_bytes(kAbcSealed));
}

// A file that another program holds open without sharing fails at once,
// with the message of the step that meets it, and nothing is changed.
struct HeldFileCase {
    const char* name;
    const char* held;  // the file held open
    const char* tail;  // the output after the paths
};

const HeldFileCase kHeldFileCases[] = {
    {"Source", "src", "open src file error"},
    {"Destination", "dest", "crc is 3395655888\nwrite fail \n"},
};

void PrintTo(const HeldFileCase& c, std::ostream* os) { *os << c.name; }

class HeldWithoutSharing : public ::testing::TestWithParam<HeldFileCase> {};

TEST_P(HeldWithoutSharing, FailsClearly)
{
    const HeldFileCase& c = GetParam();
    TempDir dir;
    write_file(dir / "src", "abc");
    write_file(dir / "dest", "old");
    HANDLE held = CreateFileW(windows_path((dir / c.held).c_str()).c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    RunResult r = run_tool(dir, {dir / "src", dir / "dest"}, {}, RunConditions{0, 10});
    CloseHandle(held);
    EXPECT_EQ(r.out, progress(dir / "src", dir / "dest") + c.tail);
    EXPECT_EQ(r.status, 255) << "1014 is a run that did not end";
    EXPECT_EQ(read_file(dir / "src"), "abc");
    EXPECT_EQ(read_file(dir / "dest"), "old");
}

INSTANTIATE_TEST_SUITE_P(Files, HeldWithoutSharing, ::testing::ValuesIn(kHeldFileCases),
                         [](const ::testing::TestParamInfo<HeldFileCase>& info) { return info.param.name; });

}  // namespace
#endif
