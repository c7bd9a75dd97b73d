// The tool's file helpers, called in-process.
#include "platform/file_helpers.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <sys/mman.h>
#include <sys/stat.h>
#include <utility>
#include <vector>

namespace {

// Checks the helpers that write, append to and map files against real files, links and device
// nodes in a temporary directory made anew for each test. The writers give back the number of
// bytes written or -1, and the status that WriteFileAndStat fills in is what AppendToSameFile
// later takes as proof of which file it may extend. Mapping failures go through map_quietly, which
// also holds the helper to silence on stdout. The fixture compares the count of open descriptors
// before and after, so a test that opens or maps something itself must close it before it ends.
class FileHelpers : public ::testing::Test {
protected:
    TempDir dir;
    // Declared after dir, so the count is taken once the directory exists, and anything dir might
    // hold open is on both sides of the comparison.
    int descriptors_before = count_open_descriptors();
    // None of the helpers may leave a descriptor behind, on any path.
    void TearDown() override { EXPECT_EQ(count_open_descriptors(), descriptors_before); }
};

TEST_F(FileHelpers, WriteFileCreatesWithExactBytes)
{
    std::string path = dir / "new";
    EXPECT_EQ(WriteFile(path.c_str(), "hello", 5), 5);
    EXPECT_EQ(read_file(path), "hello");
}

TEST_F(FileHelpers, WriteFileTruncatesLongerFile)
{
    std::string path = dir / "old";
    // Far longer than the two bytes that follow, so a write without truncation would leave 9998
    // old bytes behind them.
    write_file(path, std::string(10000, 'x'));
    EXPECT_EQ(WriteFile(path.c_str(), "ab", 2), 2);
    EXPECT_EQ(read_file(path), "ab");
}

TEST_F(FileHelpers, WriteFileCountZeroCreatesOrTruncates)
{
    std::string fresh = dir / "fresh";
    std::string old = dir / "old";
    write_file(old, "content");
    EXPECT_EQ(WriteFile(fresh.c_str(), "", 0), 0);
    // The buffer holds three bytes but the count is 0: the count alone decides what is written,
    // and the file is still emptied.
    EXPECT_EQ(WriteFile(old.c_str(), "xyz", 0), 0);
    EXPECT_TRUE(file_exists(fresh));
    EXPECT_EQ(read_file(fresh), "");
    EXPECT_EQ(read_file(old), "");
}

TEST_F(FileHelpers, NewFileModeFollowsUmask)
{
    std::string path = dir / "mode";
    // The mask belongs to the whole process. It is put back before the first assertion, because a
    // failing ASSERT returns from the test and would leave it changed for later ones.
    mode_t saved = umask(022);
    int result = WriteFile(path.c_str(), "m", 1);
    umask(saved);
    ASSERT_EQ(result, 1);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // A file asked for with 0666 comes out as 0666 & ~022 = 0644; a fixed private mode such as
    // 0600 would fail here.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(FileHelpers, ExistingFileKeepsItsMode)
{
    std::string path = dir / "keep";
    write_file(path, "old");
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    ASSERT_EQ(WriteFile(path.c_str(), "new", 3), 3);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // Holds only if the existing file is rewritten in place; a new file moved over it would bring
    // its own mode.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(FileHelpers, WriteFileInMissingDirectoryFails)
{
    std::string path = dir / "no/such/dir/file";
    EXPECT_EQ(WriteFile(path.c_str(), "x", 1), -1);
}

TEST_F(FileHelpers, WriteFileToFullDeviceFails)
{
    std::string full = dir / "full";
    if (!make_full_node(full))
        GTEST_SKIP() << kNeedsRootForNode;
    EXPECT_EQ(WriteFile(full.c_str(), "x", 1), -1);
    struct stat st;
    // lstat looks at the path itself, so this notices if the failed write removed the node or put
    // a regular file there.
    ASSERT_EQ(lstat(full.c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode)) << "the node stays a node";
}

TEST_F(FileHelpers, AppendAddsToEnd)
{
    std::string path = dir / "append";
    write_file(path, "abc");
    EXPECT_EQ(AppendToFile(path.c_str(), "de", 2), 2);
    EXPECT_EQ(read_file(path), "abcde");
}

TEST_F(FileHelpers, AppendCountZeroLeavesFileAlone)
{
    std::string path = dir / "append0";
    write_file(path, "abc");
    EXPECT_EQ(AppendToFile(path.c_str(), "zz", 0), 0);
    EXPECT_EQ(read_file(path), "abc");
}

TEST_F(FileHelpers, AppendToMissingPathFailsAndCreatesNothing)
{
    std::string path = dir / "missing";
    // Unlike WriteFile, appending must not create the file, and the check below makes sure that no
    // empty one is left.
    EXPECT_EQ(AppendToFile(path.c_str(), "x", 1), -1);
    EXPECT_FALSE(file_exists(path));
}

TEST_F(FileHelpers, WriteFileAndStatReportsTheFileWritten)
{
    std::string path = dir / "stat";
    write_file(path, std::string(100, 'x'));
    struct stat written;
    ASSERT_EQ(WriteFileAndStat(path.c_str(), "abc", 3, &written), 3);
    EXPECT_EQ(read_file(path), "abc");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_TRUE(same_regular_file(&written, &st));
    // The file held 100 bytes before, so a size of 3 shows that the status was taken after
    // truncating and writing, not on opening.
    EXPECT_EQ(written.st_size, 3);

    struct stat device;
    EXPECT_EQ(WriteFileAndStat((dir / "no/such").c_str(), "abc", 3, &device), -1);
    std::string null = dir / "null";
    if (!make_null_node(null))
        GTEST_SKIP() << "a null node: " << kNeedsRootForNode;
    ASSERT_EQ(WriteFileAndStat(null.c_str(), "abc", 3, &device), 3);
    EXPECT_TRUE(S_ISCHR(device.st_mode));
    // Even one status compared with itself gives false when it describes a device.
    EXPECT_FALSE(same_regular_file(&device, &device)) << "only regular files have an identity to keep";
}

TEST_F(FileHelpers, AppendToSameFileFollowsLinksToIt)
{
    std::string path = dir / "image";
    struct stat st;
    ASSERT_EQ(WriteFileAndStat(path.c_str(), "abc", 3, &st), 3);
    // The link's target is relative and resolves against the link's own directory, so it names the
    // image beside it.
    ASSERT_EQ(symlink("image", (dir / "link").c_str()), 0);
    EXPECT_EQ(AppendToSameFile(path.c_str(), &st, "de", 2), 2);
    // The status still says 3 bytes while the file now has 5, so a changed size must not count as
    // another file.
    EXPECT_EQ(AppendToSameFile((dir / "link").c_str(), &st, "f", 1), 1);
    EXPECT_EQ(read_file(path), "abcdef");
}

// Whatever now stands at the path, only the file that was written may get
// the bytes; nothing waits.
TEST_F(FileHelpers, AppendToSameFileRefusesAnythingElse)
{
    const std::string null = dir / "null";
    // Made once for all rows. Without it only the row that links to it is left out.
    const bool have_null = make_null_node(null);
    const std::vector<std::pair<const char*, std::function<void(const std::string&)>>> replacements = {
        {"another file",
         [](const std::string& p) {
             // The new file is made while the old one still exists, so the two cannot share an
             // inode number; deleting first could let the number be reused. Its content is the
             // same, so only identity tells them apart.
             write_file(p + ".new", "abc");
             ASSERT_EQ(rename((p + ".new").c_str(), p.c_str()), 0);
         }},
        {"a link to a null node",
         [&](const std::string& p) {
             ASSERT_EQ(unlink(p.c_str()), 0);
             ASSERT_EQ(symlink(null.c_str(), p.c_str()), 0);
         }},
        {"a FIFO without a reader",
         [](const std::string& p) {
             ASSERT_EQ(unlink(p.c_str()), 0);
             // Opening a FIFO for writing blocks until a reader comes, unless the open is
             // non-blocking; a helper that waits would hang the test here.
             ASSERT_EQ(mkfifo(p.c_str(), 0644), 0);
         }},
        {"a directory",
         [](const std::string& p) {
             ASSERT_EQ(unlink(p.c_str()), 0);
             ASSERT_EQ(mkdir(p.c_str(), 0755), 0);
         }},
        {"nothing", [](const std::string& p) { ASSERT_EQ(unlink(p.c_str()), 0); }},
    };
    for (const auto& replacement : replacements) {
        SCOPED_TRACE(replacement.first);
        if (!have_null && replacement.first == std::string("a link to a null node"))
            continue;
        // Each row gets its own directory, so what one replacement leaves at the path cannot
        // disturb the next.
        TempDir here;
        std::string path = here / "image";
        struct stat st;
        ASSERT_EQ(WriteFileAndStat(path.c_str(), "abc", 3, &st), 3);
        replacement.second(path);
        EXPECT_EQ(AppendToSameFile(path.c_str(), &st, "de", 2), -1);
        struct stat now;
        // Only a regular file is read back: reading the FIFO would block, and lstat keeps the link
        // from being followed. A wrong append would show as "abcde".
        if (lstat(path.c_str(), &now) == 0 && S_ISREG(now.st_mode)) {
            EXPECT_EQ(read_file(path), "abc");
        }
    }
    // Reported after the loop, so that the rows needing no node have already run.
    if (!have_null)
        GTEST_SKIP() << "a link to a null node: " << kNeedsRootForNode;
}

TEST_F(FileHelpers, WriteFileDescriptorOnClosedDescriptorFails)
{
    EXPECT_EQ(WriteFileDescriptor(1000, "x", 1), -1);
    // With a count of zero or less there is nothing to write, and the closed descriptor goes
    // unnoticed: the result is 0, not -1.
    EXPECT_EQ(WriteFileDescriptor(1000, "x", 0), 0);
    EXPECT_EQ(WriteFileDescriptor(1000, "x", -5), 0);
}

TEST_F(FileHelpers, MapsWholeFileReadOnly)
{
    std::string path = dir / "src";
    write_file(path, "firmware");
    int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    unsigned int length = 0;
    unsigned char* address = nullptr;
    ASSERT_EQ(map_file_to_memory(fd, &length, &address), MapResult::mapped);
    EXPECT_EQ(length, 8u);
    // The string is built from address and length, as the mapping is not a terminated string.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(address), length), "firmware");
    munmap(address, length);
    close(fd);
}

// Runs the mapping, which must print nothing (the program says what
// failed), and returns its result.
MapResult map_quietly(int fd, unsigned int* length, unsigned char** address)
{
    testing::internal::CaptureStdout();
    MapResult result = map_file_to_memory(fd, length, address);
    // Pushes buffered output into the capture before it is read, so that a stray message cannot be
    // missed.
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    return result;
}

TEST_F(FileHelpers, StatusFailureOnDescriptorNotOpen)
{
    unsigned int length = 77;
    unsigned char* address = nullptr;
    EXPECT_EQ(map_quietly(987, &length, &address), MapResult::no_status);
    EXPECT_EQ(length, 77u) << "length must not be stored";
    EXPECT_EQ(address, nullptr) << "address must not be stored";
}

TEST_F(FileHelpers, MappingFailureOnEmptyFile)
{
    std::string path = dir / "empty";
    write_file(path, "");
    int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    unsigned int length = 77;
    unsigned char* address = nullptr;
    // The status succeeds but a mapping of length 0 is refused by mmap. By then the length has
    // been stored, so 77 becomes 0, whereas no_status leaves it alone.
    EXPECT_EQ(map_quietly(fd, &length, &address), MapResult::no_mapping);
    EXPECT_EQ(length, 0u);
    close(fd);
}

TEST_F(FileHelpers, FilesOf2GiBOrMoreAreRefusedAsStatusFailure)
{
    // The first size is the smallest refused. The second would become 3 if cut to 32 bits and pass
    // for a tiny file, so the check has to be made on the full size.
    for (long long size : {1LL << 31, (1LL << 32) + 3}) {
        SCOPED_TRACE(size);
        std::string path = dir / "huge";
        make_sparse_file(path, size);
        int fd = open(path.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        unsigned int length = 77;
        unsigned char* address = nullptr;
        EXPECT_EQ(map_quietly(fd, &length, &address), MapResult::no_status);
        EXPECT_EQ(length, 77u);
        close(fd);
    }
}

}  // namespace
