// SHA-256 from the system's library: OpenSSL's libcrypto where the build
// found it, BCrypt on Windows. A build without either has none.
#ifndef TAILSUM_SHA256_H
#define TAILSUM_SHA256_H

#include <cstddef>

const size_t kSha256Size = 32;

// Sets digest (kSha256Size bytes) to the SHA-256 of size bytes at data;
// false when this build has no SHA-256 or the library failed.
bool sha256_digest(const unsigned char* data, size_t size, unsigned char* digest);

#endif
