// A build configured without SHA-256 (TAILSUM_SHA256=OFF): there is none.
#include "platform/sha256.h"

bool sha256_available() { return false; }

bool sha256_start(Sha256* hash)
{
    hash->state = nullptr;
    return false;
}

bool sha256_add(Sha256*, const unsigned char*, size_t) { return false; }

bool sha256_finish(Sha256*, unsigned char*) { return false; }

void sha256_release(Sha256*) {}
