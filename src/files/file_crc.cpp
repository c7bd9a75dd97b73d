#include "files/file_crc.h"
#include "platform/file_helpers.h"
#include "crc/block_bytes.h"
#include "crc/soft_crc32.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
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

// What crc_of_blocks keeps of the blocks it is handed.
struct BlockCrc {
    unsigned int crc;
    unsigned char* last8;  // or null
};

void add_block_to_crc(void* context, const unsigned char* block, size_t size)
{
    BlockCrc* state = static_cast<BlockCrc*>(context);
    state->crc = soft_crc32(block, static_cast<int>(size), state->crc);
    if (state->last8 != nullptr)
        keep_last_bytes(state->last8, block, size);
}

// Feeds fd's bytes into *crc until the end of the file or until limit
// bytes, counting them in *length, as read_in_blocks reads them. Keeps the
// last bytes read in last8 unless it is null. Returns 0 or the errno of the
// read that failed.
int crc_of_blocks(int fd, long long offset, unsigned long long limit, unsigned long long* length,
                  unsigned int* crc, unsigned char* last8 = nullptr)
{
    BlockCrc state = {0, last8};
    int error = read_in_blocks(fd, offset, limit, add_block_to_crc, &state, length);
    *crc = state.crc;
    return error;
}

}  // namespace

int read_in_blocks(int fd, long long offset, unsigned long long limit,
                   void (*visit)(void* context, const unsigned char* block, size_t size), void* context,
                   unsigned long long* length)
{
    *length = 0;
    unsigned char* block = allocate_aligned(kBlockBytes, 4096);
    if (block == nullptr)
        return ENOMEM;
    int error = 0;
    bool at_end = false;
    while (!at_end && *length < limit) {
        size_t want = static_cast<size_t>(std::min<unsigned long long>(kBlockBytes, limit - *length));
        size_t filled = 0;
        while (filled < want) {
            long long at = offset < 0 ? -1 : offset + static_cast<long long>(*length + filled);
            long long got = read_from(fd, block + filled, want - filled, at);
            if (got < 0) {
                error = errno;
                break;
            }
            if (got == 0) {
                at_end = true;
                break;
            }
            filled += static_cast<size_t>(got);
        }
        if (filled > 0)
            visit(context, block, filled);
        *length += filled;
        if (error != 0)
            break;
    }
    free_aligned(block);
    return error;
}

namespace {

constexpr unsigned long long kToTheEnd = ~0ULL;

// A piece of a regular file: `length` bytes from `offset`, or to the end of
// the file for the last piece. Its results are stored back into it.
struct FilePiece {
    int fd;
    unsigned long long offset;
    unsigned long long length;
    unsigned long long read;  // bytes read
    unsigned int crc;         // their CRC from 0
    int error;                // 0 or the errno of the failed read
};

void* read_piece(void* argument)
{
    FilePiece* piece = static_cast<FilePiece*>(argument);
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

namespace {

// The first `count` bytes of fd in `parts` pieces at once, the last piece
// to the end of the file when count is kToTheEnd (of a file of size bytes).
int crc_of_pieces(int fd, unsigned long long size, unsigned long long count, int parts, unsigned long long* length,
                  unsigned int* crc)
{
    parts = std::max(1, std::min(parts, kMaxParts));

    FilePiece pieces[kMaxParts];
    const unsigned long long span = count == kToTheEnd ? size : count;
    const unsigned long long each = span / static_cast<unsigned long long>(parts);
    for (int i = 0; i < parts; i++) {
        const unsigned long long offset = each * static_cast<unsigned long long>(i);
        const unsigned long long last = count == kToTheEnd ? kToTheEnd : count - offset;
        pieces[i] = FilePiece{fd, offset, i == parts - 1 ? last : each, 0, 0, 0};
    }
    run_at_once(read_piece, pieces, sizeof pieces[0], parts);

    *length = 0;
    *crc = 0;
    for (int i = 0; i < parts; i++) {
        const FilePiece& piece = pieces[i];
        if (piece.error != 0)
            return piece.error;
        if (i < parts - 1 && piece.read != piece.length) {
            if (count != kToTheEnd)
                return crc_of_blocks(fd, 0, count, length, crc);
            if (lseek(fd, 0, SEEK_SET) < 0)
                return errno;
            return crc_of_stream(fd, length, crc);
        }
        *crc = soft_crc32_shift(*crc, piece.read) ^ piece.crc;
        *length += piece.read;
    }
    return 0;
}

}  // namespace

int crc_of_regular_file(int fd, unsigned long long size, int parts, unsigned long long* length, unsigned int* crc)
{
    return crc_of_pieces(fd, size, kToTheEnd, parts, length, crc);
}

int crc_of_file_start(int fd, unsigned long long count, int parts, unsigned long long* length, unsigned int* crc)
{
    return crc_of_pieces(fd, count, count, parts, length, crc);
}

int crc_parts_for(unsigned long long size)
{
    long parts = kMaxParts;
    parts = std::min<long>(parts, online_processors());
    if (size / kMinPartBytes < static_cast<unsigned long long>(parts))
        parts = static_cast<long>(size / kMinPartBytes);
    return static_cast<int>(std::max(1L, parts));
}
