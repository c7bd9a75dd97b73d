#include "files/file_crc.h"
#include "platform/file_helpers.h"
#include "crc/block_bytes.h"
#include "crc/soft_crc32.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <unistd.h>

namespace {

// Blocks of kBlockBytes, page-aligned: the kernel's copy into a misaligned
// buffer is markedly slower on some processors.

// One processor reads page-cached data at about the rate of a single memory
// channel; several read at once go faster, up to the memory's rate.
constexpr int kMaxParts = 4;
constexpr unsigned long long kMinPartBytes = 16ULL << 20;

// Moves the last n bytes read, at p, into the end of last8.
void keep_last_bytes(unsigned char last8[8], const unsigned char* p, size_t n)
{
    if (n >= 8) {
        std::memcpy(last8, p + n - 8, 8);
    } else {
        std::memmove(last8, last8 + n, 8 - n);
        std::memcpy(last8 + 8 - n, p, n);
    }
}

// Feeds fd's bytes into *crc block by block until the end of the file or
// until limit bytes, counting them in *length: with pread from offset, or,
// when offset is negative, with read from the current position (a pipe has
// no offsets). Keeps the last bytes read in last8 unless it is null.
// Returns 0 or the errno of the read that failed.
int crc_of_blocks(int fd, long long offset, unsigned long long limit, unsigned long long* length,
                  unsigned int* crc, unsigned char* last8 = nullptr)
{
    *length = 0;
    *crc = 0;
    unsigned char* block = allocate_aligned(kBlockBytes, 4096);
    if (block == nullptr)
        return ENOMEM;
    int error = 0;
    for (;;) {
        size_t want = static_cast<size_t>(std::min<unsigned long long>(kBlockBytes, limit - *length));
        if (want == 0)
            break;
        long long got = read_from(fd, block, want, offset < 0 ? -1 : offset + static_cast<long long>(*length));
        if (got < 0) {
            error = errno;
            break;
        }
        if (got == 0)
            break;
        *crc = soft_crc32(block, static_cast<int>(got), *crc);
        *length += static_cast<unsigned long long>(got);
        if (last8 != nullptr)
            keep_last_bytes(last8, block, static_cast<size_t>(got));
    }
    free_aligned(block);
    return error;
}

constexpr unsigned long long kToTheEnd = ~0ULL;

// A piece of a regular file: `length` bytes from `offset`, or to the end of
// the file for the last piece. Its results are stored back into it.
struct Piece {
    int fd;
    unsigned long long offset;
    unsigned long long length;
    unsigned long long read;  // bytes read
    unsigned int crc;         // their CRC from 0
    int error;                // 0 or the errno of the failed read
};

void* read_piece(void* argument)
{
    Piece* piece = static_cast<Piece*>(argument);
    piece->error = crc_of_blocks(piece->fd, static_cast<long long>(piece->offset), piece->length, &piece->read,
                                 &piece->crc);
    return nullptr;
}

}  // namespace

int crc_of_stream(int fd, unsigned long long* length, unsigned int* crc)
{
    return crc_of_blocks(fd, -1, kToTheEnd, length, crc);
}

int crc_of_stream_kept(int fd, unsigned long long limit, unsigned char** kept, unsigned char last8[8],
                       unsigned long long* length, unsigned int* crc)
{
    std::memset(last8, 0, 8);
    *kept = nullptr;
    *length = 0;
    *crc = 0;
    if (limit == 0)
        return crc_of_blocks(fd, -1, kToTheEnd, length, crc, last8);
    // Pages of the buffer cost only once they are read into.
    unsigned char* buffer = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(limit)));
    if (buffer == nullptr)
        return ENOMEM;
    while (*length < limit) {
        const size_t want = static_cast<size_t>(std::min<unsigned long long>(kBlockBytes, limit - *length));
        long long got = read_from(fd, buffer + *length, want, -1);
        if (got < 0) {
            std::free(buffer);
            return errno;
        }
        if (got == 0) {
            *kept = buffer;
            return 0;
        }
        *crc = soft_crc32(buffer + *length, static_cast<int>(got), *crc);
        keep_last_bytes(last8, buffer + *length, static_cast<size_t>(got));
        *length += static_cast<unsigned long long>(got);
    }
    // The rest through the block, joined; an empty rest means all was kept.
    unsigned long long rest;
    unsigned int rest_crc;
    int error = crc_of_blocks(fd, -1, kToTheEnd, &rest, &rest_crc, last8);
    *crc = soft_crc32_shift(*crc, rest) ^ rest_crc;
    *length += rest;
    if (error == 0 && rest == 0)
        *kept = buffer;
    else
        std::free(buffer);
    return error;
}

void run_at_once(void* (*work)(void*), void* items, size_t item_size, int count)
{
    constexpr int kMostThreads = 8;
    pthread_t threads[kMostThreads];
    bool started[kMostThreads] = {};
    unsigned char* first = static_cast<unsigned char*>(items);
    count = std::min(count, kMostThreads);
    for (int i = 1; i < count; i++)
        started[i] = pthread_create(&threads[i], nullptr, work, first + i * item_size) == 0;
    work(first);
    for (int i = 1; i < count; i++) {
        if (started[i])
            pthread_join(threads[i], nullptr);
        else
            work(first + i * item_size);
    }
}

int crc_of_regular_file(int fd, unsigned long long size, int parts, unsigned long long* length, unsigned int* crc)
{
    parts = std::max(1, std::min(parts, kMaxParts));

    Piece pieces[kMaxParts];
    const unsigned long long each = size / static_cast<unsigned long long>(parts);
    for (int i = 0; i < parts; i++)
        pieces[i] = Piece{fd, each * static_cast<unsigned long long>(i), i == parts - 1 ? kToTheEnd : each, 0, 0, 0};
    run_at_once(read_piece, pieces, sizeof pieces[0], parts);

    *length = 0;
    *crc = 0;
    for (int i = 0; i < parts; i++) {
        const Piece& piece = pieces[i];
        if (piece.error != 0)
            return piece.error;
        if (piece.length != kToTheEnd && piece.read != piece.length) {
            if (lseek(fd, 0, SEEK_SET) < 0)
                return errno;
            return crc_of_stream(fd, length, crc);
        }
        *crc = soft_crc32_shift(*crc, piece.read) ^ piece.crc;
        *length += piece.read;
    }
    return 0;
}

int crc_parts_for(unsigned long long size)
{
    long parts = kMaxParts;
    parts = std::min<long>(parts, online_processors());
    if (size / kMinPartBytes < static_cast<unsigned long long>(parts))
        parts = static_cast<long>(size / kMinPartBytes);
    return static_cast<int>(std::max(1L, parts));
}
