// The tool's file helpers, called in-process.
#include "file_helpers.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sys/mman.h>
#include <sys/stat.h>

namespace {

// Runs the file helpers against real files in a temporary directory and checks their return
// values, the resulting contents and modes, and the text printed when a mapping fails. The fixture
// counts open descriptors before each test body and again in TearDown, so a test that opens a file
// itself must close it or the count fails. The mapping failure tests go through map_message, which
// captures standard output around the call.
class FileHelpers : public ::testing::Test {
protected:
    TempDir dir;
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
    // Much longer than the new content: without truncation the file would read "ab" followed by
    // 9998 x's.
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
    // The count decides, not the text: "xyz" with count 0 still empties the file.
    EXPECT_EQ(WriteFile(old.c_str(), "xyz", 0), 0);
    EXPECT_TRUE(file_exists(fresh));
    EXPECT_EQ(read_file(fresh), "");
    EXPECT_EQ(read_file(old), "");
}

TEST_F(FileHelpers, NewFileModeFollowsUmask)
{
    std::string path = dir / "mode";
    // The umask belongs to the whole process, so it is put back before the first assertion that
    // could leave the test early. With 022, a requested 0666 becomes 0644.
    mode_t saved = umask(022);
    int result = WriteFile(path.c_str(), "m", 1);
    umask(saved);
    ASSERT_EQ(result, 1);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(FileHelpers, ExistingFileKeepsItsMode)
{
    std::string path = dir / "keep";
    write_file(path, "old");
    // A mode given to open applies only when the file is created, so 0600 has to survive the
    // rewrite.
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    ASSERT_EQ(WriteFile(path.c_str(), "new", 3), 3);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(FileHelpers, WriteFileInMissingDirectoryFails)
{
    std::string path = dir / "no/such/dir/file";
    EXPECT_EQ(WriteFile(path.c_str(), "x", 1), -1);
}

TEST_F(FileHelpers, WriteFileToFullDeviceFails)
{
    // Opening this device succeeds and writing to it fails with ENOSPC, so this reaches the write
    // failure, where a missing directory already stops the open.
    EXPECT_EQ(WriteFile("/dev/full", "x", 1), -1);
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
    EXPECT_EQ(AppendToFile(path.c_str(), "x", 1), -1);
    EXPECT_FALSE(file_exists(path));
}

TEST_F(FileHelpers, WriteFileDescriptorOnClosedDescriptorFails)
{
    EXPECT_EQ(WriteFileDescriptor(1000, "x", 1), -1);
    // A count of zero or less returns 0 even though the descriptor is not open.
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
    ASSERT_TRUE(map_file_to_memory(fd, &length, &address));
    EXPECT_EQ(length, 8u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(address), length), "firmware");
    // The caller unmaps with the stored length, after the bytes have been copied into a string.
    munmap(address, length);
    close(fd);
}

// Runs the mapping and returns what it printed.
std::string map_message(int fd, unsigned int* length, unsigned char** address, bool* mapped)
{
    testing::internal::CaptureStdout();
    *mapped = map_file_to_memory(fd, length, address);
    // Pushes text still held in the stdio buffer into the capture before it ends.
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

TEST_F(FileHelpers, StatusFailureOnDescriptorNotOpen)
{
    // 77 is a marker: finding it afterwards shows that nothing was stored.
    unsigned int length = 77;
    unsigned char* address = nullptr;
    bool mapped = true;
    EXPECT_EQ(map_message(987, &length, &address, &mapped), "(ERROR)fstat 987");
    EXPECT_FALSE(mapped);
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
    bool mapped = true;
    EXPECT_EQ(map_message(fd, &length, &address, &mapped), "[ERROR]mmap " + std::to_string(fd));
    EXPECT_FALSE(mapped);
    // Unlike a status failure, the size is stored here: 0 replaces the 77. Mapping zero bytes is
    // what fails.
    EXPECT_EQ(length, 0u);
    close(fd);
}

TEST_F(FileHelpers, FilesOf2GiBOrMoreAreRefusedAsStatusFailure)
{
    // 1LL << 31 is one more than the largest 32-bit signed int. (1LL << 32) + 3 cut to 32 bits
    // would be 3 and pass for a tiny file.
    for (long long size : {1LL << 31, (1LL << 32) + 3}) {
        SCOPED_TRACE(size);
        std::string path = dir / "huge";
        make_sparse_file(path, size);
        int fd = open(path.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        unsigned int length = 77;
        unsigned char* address = nullptr;
        bool mapped = true;
        EXPECT_EQ(map_message(fd, &length, &address, &mapped), "(ERROR)fstat " + std::to_string(fd));
        EXPECT_FALSE(mapped);
        EXPECT_EQ(length, 77u);
        close(fd);
    }
}

}  // namespace
