#include "file_crc.h"
#include "soft_crc32.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Large enough to make the system calls cheap, small enough to stay in the
// cache between the read and the checksum. Page-aligned: the kernel's copy
// into a misaligned buffer is markedly slower on some processors.
constexpr size_t kBlockBytes = 256 * 1024;

// One processor reads page-cached data at about the rate of a single memory
// channel; several read at once go faster, up to the memory's rate.
constexpr int kMaxParts = 4;
constexpr unsigned long long kMinPartBytes = 16ULL << 20;

unsigned char* allocate_block()
{
    return static_cast<unsigned char*>(std::aligned_alloc(4096, kBlockBytes));
}

// A piece of a regular file: [offset, offset + length), or to the end of the
// file when to_end is set. Its results are stored back into it.
struct Piece {
    int fd;
    unsigned long long offset;
    unsigned long long length;
    bool to_end;
    unsigned long long read;  // bytes read
    unsigned int crc;         // their CRC from 0
    int error;                // 0 or the errno of the failed read
};

void read_piece(Piece* piece)
{
    piece->read = 0;
    piece->crc = 0;
    piece->error = 0;
    unsigned char* block = allocate_block();
    if (block == nullptr) {
        piece->error = ENOMEM;
        return;
    }
    for (;;) {
        size_t want = kBlockBytes;
        if (!piece->to_end)
            want = static_cast<size_t>(std::min<unsigned long long>(want, piece->length - piece->read));
        if (want == 0)
            break;
        ssize_t got = pread(piece->fd, block, want, static_cast<off_t>(piece->offset + piece->read));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            piece->error = errno;
            break;
        }
        if (got == 0)
            break;
        piece->crc = soft_crc32(block, static_cast<int>(got), piece->crc);
        piece->read += static_cast<unsigned long long>(got);
    }
    std::free(block);
}

void* read_piece_thread(void* piece)
{
    read_piece(static_cast<Piece*>(piece));
    return nullptr;
}

}  // namespace

int crc_of_stream(int fd, unsigned long long* length, unsigned int* crc)
{
    *length = 0;
    *crc = 0;
    unsigned char* block = allocate_block();
    if (block == nullptr)
        return ENOMEM;
    int error = 0;
    for (;;) {
        ssize_t got = read(fd, block, kBlockBytes);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            error = errno;
            break;
        }
        if (got == 0)
            break;
        *crc = soft_crc32(block, static_cast<int>(got), *crc);
        *length += static_cast<unsigned long long>(got);
    }
    std::free(block);
    return error;
}

int crc_of_regular_file(int fd, int parts, unsigned long long* length, unsigned int* crc)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return errno;
    const unsigned long long size = static_cast<unsigned long long>(st.st_size);
    parts = std::max(1, std::min(parts, kMaxParts));

    Piece pieces[kMaxParts];
    pthread_t threads[kMaxParts];
    bool started[kMaxParts] = {};
    const unsigned long long each = size / static_cast<unsigned long long>(parts);
    for (int i = 0; i < parts; i++) {
        pieces[i] = Piece{fd, each * static_cast<unsigned long long>(i), each, i == parts - 1, 0, 0, 0};
        // The first piece is read by this thread; a piece whose thread
        // cannot be started is read here too, after it.
        if (i > 0)
            started[i] = pthread_create(&threads[i], nullptr, read_piece_thread, &pieces[i]) == 0;
    }
    read_piece(&pieces[0]);
    for (int i = 1; i < parts; i++) {
        if (started[i])
            pthread_join(threads[i], nullptr);
        else
            read_piece(&pieces[i]);
    }

    *length = 0;
    *crc = 0;
    for (int i = 0; i < parts; i++) {
        const Piece& piece = pieces[i];
        if (piece.error != 0)
            return piece.error;
        if (!piece.to_end && piece.read != piece.length) {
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
    long processors = sysconf(_SC_NPROCESSORS_ONLN);
    unsigned long long by_size = size / kMinPartBytes;
    long parts = std::min<long>({processors, kMaxParts, static_cast<long>(std::min<unsigned long long>(by_size, kMaxParts))});
    return static_cast<int>(std::max(1L, parts));
}
