// SHA-256 from the system's library: the digests of the standard's
// examples, one of a million bytes, sha256sum's for bytes of every value
// where it runs, and the same digest from pieces of every size around the
// 64-byte block. A build without the library has none.
#include "platform/sha256.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>
#ifdef TAILSUM_SHA256SUM
#include <unistd.h>
#endif

namespace {

// The build names the library it uses in this macro. The tests for a build without one still check
// that the functions refuse before they skip.
const bool kHasLibrary = std::string(TAILSUM_SHA256_LIBRARY) != "none";

// Two lower-case digits a byte with leading zeros kept, the form in which sha256sum prints a
// digest.
std::string hex_of(const unsigned char* digest)
{
    std::string text;
    for (size_t i = 0; i < kSha256Size; i++) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", digest[i]);
        text += two;
    }
    return text;
}

// A failed digest gives "none", which cannot be taken for the 64 digits of a real one.
std::string hex_digest(const std::vector<unsigned char>& data)
{
    unsigned char digest[kSha256Size];
    return sha256_digest(data.data(), data.size(), digest) ? hex_of(digest) : "none";
}

std::vector<unsigned char> bytes_of(const std::string& s) { return std::vector<unsigned char>(s.begin(), s.end()); }

TEST(Sha256, KnownDigests)
{
    if (!kHasLibrary) {
        EXPECT_EQ(hex_digest(bytes_of("abc")), "none");
        GTEST_SKIP() << "this build has no SHA-256 library";
    }
    // The data pointer of an empty vector may be null, so this also covers a null pointer with
    // length 0.
    EXPECT_EQ(hex_digest({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(hex_digest(bytes_of("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // At 56 bytes the padding byte and the 8-byte length no longer fit in the first block (56 + 1
    // + 8 = 65), so a second one is needed.
    EXPECT_EQ(hex_digest(bytes_of("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    EXPECT_EQ(hex_digest(std::vector<unsigned char>(1000000, 'a')),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Sha256, InPieces)
{
    EXPECT_EQ(sha256_available(), kHasLibrary);
    if (!kHasLibrary) {
        Sha256 hash = {nullptr};
        EXPECT_FALSE(sha256_start(&hash));
        GTEST_SKIP() << "this build has no SHA-256 library";
    }
    std::vector<unsigned char> data(5000);
    // The term i / 97 shifts the sequence, which would otherwise repeat every 256 bytes, so blocks
    // mixed up or added twice would show.
    for (size_t i = 0; i < data.size(); i++)
        data[i] = static_cast<unsigned char>(i * 13 + i / 97);
    const std::string whole = hex_digest(data);
    // 55 is the longest message whose padding fits in one block, 63 to 65 lie around the block
    // size, and 4999 leaves a last piece of one byte.
    for (size_t piece : {size_t(1), size_t(55), size_t(63), size_t(64), size_t(65), size_t(127), size_t(4999),
                         data.size()}) {
        Sha256 hash = {nullptr};
        ASSERT_TRUE(sha256_start(&hash));
        for (size_t at = 0; at < data.size(); at += piece) {
            // The last piece is what remains: 5000 bytes in pieces of 64 end with one of 8, after
            // 78 whole blocks.
            ASSERT_TRUE(sha256_add(&hash, data.data() + at, std::min(piece, data.size() - at)));
            // Adding nothing between the pieces must not change the digest.
            ASSERT_TRUE(sha256_add(&hash, data.data(), 0));
        }
        unsigned char digest[kSha256Size];
        ASSERT_TRUE(sha256_finish(&hash, digest));
        // Finishing also gives up the state, so no release has to follow.
        EXPECT_EQ(hash.state, nullptr);
        EXPECT_EQ(hex_of(digest), whole) << "pieces of " << piece;
    }
    // Released unfinished, and then again: nothing is left or freed twice.
    Sha256 hash = {nullptr};
    ASSERT_TRUE(sha256_start(&hash));
    ASSERT_TRUE(sha256_add(&hash, data.data(), 100));
    sha256_release(&hash);
    EXPECT_EQ(hash.state, nullptr);
    sha256_release(&hash);
}

TEST(Sha256, AsSha256sum)
{
#ifndef TAILSUM_SHA256SUM
    GTEST_SKIP() << "sha256sum not found, or a cross build";
#else
    if (!kHasLibrary)
        GTEST_SKIP() << "this build has no SHA-256 library";
    // 70001 is no multiple of 64, so the data ends in a partial block.
    std::vector<unsigned char> data(70001);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = static_cast<unsigned char>(i * 7 + i / 251);
    std::string path = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/sha256-XXXXXX";
    // mkstemp writes the name it chose over the six X's, so it needs the string's own buffer, and
    // path then names the created file.
    int fd = mkstemp(&path[0]);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    close(fd);
    FILE* pipe = popen((std::string(TAILSUM_SHA256SUM) + " '" + path + "'").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char line[256] = {};
    ASSERT_NE(std::fgets(line, sizeof line, pipe), nullptr);
    pclose(pipe);
    std::remove(path.c_str());
    // The line starts with the 64 digits, and the path follows. The buffer is zeroed and longer
    // than 64, so a shorter line compares unequal without a read past its end.
    EXPECT_EQ(hex_digest(data), std::string(line, 64));
#endif
}

}  // namespace
