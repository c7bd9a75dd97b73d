// The SHA-256 of a buffer whole, through the pieces of the library's side.
#include "platform/sha256.h"

bool sha256_digest(const unsigned char* data, size_t size, unsigned char* digest)
{
    Sha256 hash = {nullptr};
    if (!sha256_start(&hash))
        return false;
    if (!sha256_add(&hash, data, size)) {
        sha256_release(&hash);
        return false;
    }
    return sha256_finish(&hash, digest);
}
