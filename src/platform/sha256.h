// SHA-256 from the system's library: OpenSSL's libcrypto, BCrypt on
// Windows; whole or piece by piece. A build configured with
// TAILSUM_SHA256=OFF has none, and says so through sha256_available.
#ifndef TAILSUM_SHA256_H
#define TAILSUM_SHA256_H

#include <cstddef>

const size_t kSha256Size = 32;

// A SHA-256 being computed: the library's state, held by the functions
// below (null when there is none).
struct Sha256 {
    void* state;
};

// True when this build has SHA-256.
bool sha256_available();

// Starts *hash; false, with nothing to release, when this build has no
// SHA-256 or the library failed.
bool sha256_start(Sha256* hash);

// Adds size bytes at data to a started hash; false when the library failed.
bool sha256_add(Sha256* hash, const unsigned char* data, size_t size);

// Sets digest (kSha256Size bytes) to the SHA-256 of the bytes added and
// releases *hash; false when the library failed.
bool sha256_finish(Sha256* hash, unsigned char* digest);

// Releases a hash that was started and not finished; nothing otherwise.
void sha256_release(Sha256* hash);

// Sets digest to the SHA-256 of size bytes at data; false when this build
// has no SHA-256 or the library failed.
bool sha256_digest(const unsigned char* data, size_t size, unsigned char* digest);

#endif
