// The whole-file CRC of tailsum-check, called in-process: reading a regular
// file in pieces on several threads against reading it as one stream.
#include "bitwise_crc32.h"
#include "files/file_crc.h"
#include "platform/file_helpers.h"
#include "crc/soft_crc32.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <random>

namespace {

class FileCrc : public ::testing::Test {
protected:
    TempDir dir;
    void SetUp() override { soft_crc32_init(); }
};

std::string random_bytes(size_t len, uint32_t seed)
{
    std::mt19937 gen(seed);
    std::string bytes(len, '\0');
    for (char& b : bytes)
        b = static_cast<char>(gen());
    return bytes;
}

TEST_F(FileCrc, PiecesAndStreamAgreeWithReference)
{
    // Sizes around the reading block (256 KiB), and ones that do not divide
    // evenly among the pieces.
    for (size_t len : {size_t{0}, size_t{1}, size_t{3}, size_t{262143}, size_t{262144}, size_t{262145},
                       (size_t{3} << 20) + 7}) {
        SCOPED_TRACE(len);
        const std::string bytes = random_bytes(len, static_cast<uint32_t>(len));
        const uint32_t expected = bitwise_crc32(reinterpret_cast<const unsigned char*>(bytes.data()), len, 0);
        write_file(dir / "f", bytes);
        int fd = open_file((dir / "f").c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        unsigned long long length = 99;
        unsigned int crc = 99;
        EXPECT_EQ(crc_of_stream(fd, &length, &crc), 0);
        EXPECT_EQ(length, len);
        EXPECT_EQ(crc, expected);
        for (int parts = 1; parts <= 6; parts++) {
            length = 99;
            crc = 99;
            EXPECT_EQ(crc_of_regular_file(fd, len, parts, &length, &crc), 0) << parts << " parts";
            EXPECT_EQ(length, len) << parts << " parts";
            EXPECT_EQ(crc, expected) << parts << " parts";
        }
        close(fd);
    }
}

// A file that shrank after its status was taken leaves an earlier piece
// short; it is then read again whole, as one stream.
TEST_F(FileCrc, FileShorterThanItsStatusIsReadAgainAsAStream)
{
    const size_t len = (size_t{3} << 20) + 5;
    const std::string bytes = random_bytes(len, 7);
    write_file(dir / "f", bytes);
    int fd = open_file((dir / "f").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    unsigned long long length = 99;
    unsigned int crc = 99;
    EXPECT_EQ(crc_of_regular_file(fd, 8ULL << 20, 2, &length, &crc), 0);
    EXPECT_EQ(length, len);
    EXPECT_EQ(crc, bitwise_crc32(reinterpret_cast<const unsigned char*>(bytes.data()), len, 0));
    close(fd);
}

TEST_F(FileCrc, ReadErrorsAreReturned)
{
    unsigned long long length;
    unsigned int crc;
    EXPECT_EQ(crc_of_stream(987, &length, &crc), EBADF);
    EXPECT_EQ(crc_of_regular_file(987, 1 << 20, 2, &length, &crc), EBADF);
    int fd = open_file(dir.path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(crc_of_stream(fd, &length, &crc), EISDIR);
    close(fd);
}

TEST_F(FileCrc, PartsFollowSizeAndProcessors)
{
    EXPECT_EQ(crc_parts_for(0), 1);
    EXPECT_EQ(crc_parts_for(1 << 20), 1);
#ifdef _WIN32
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    const long processors = static_cast<long>(info.dwNumberOfProcessors);
#else
    const long processors = sysconf(_SC_NPROCESSORS_ONLN);
#endif
    const int parts = crc_parts_for(1ULL << 30);
    EXPECT_GE(parts, 1);
    EXPECT_LE(parts, 4);
    EXPECT_EQ(parts, std::min<long>(processors, 4));
}

}  // namespace
