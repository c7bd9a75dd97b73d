// SHA-256 by OpenSSL's libcrypto.
#include "platform/sha256.h"

#include <openssl/evp.h>

// digest needs room for kSha256Size bytes; a digest of another length counts as failure.
bool sha256_digest(const unsigned char* data, size_t size, unsigned char* digest)
{
    unsigned int length = 0;
    return EVP_Digest(data, size, digest, &length, EVP_sha256(), nullptr) == 1 && length == kSha256Size;
}
