// SHA-256 by OpenSSL's libcrypto: the state is an EVP_MD_CTX.
#include "platform/sha256.h"

#include <openssl/evp.h>

// Keeps one libcrypto digest context in hash->state from start to finish. sha256_start allocates
// it, sha256_add feeds it, and sha256_finish or a failed start frees it and leaves the state null.
bool sha256_available() { return true; }

bool sha256_start(Sha256* hash)
{
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    hash->state = context;
    if (context != nullptr && EVP_DigestInit_ex(context, EVP_sha256(), nullptr) == 1)
        return true;
    sha256_release(hash);
    return false;
}

bool sha256_add(Sha256* hash, const unsigned char* data, size_t size)
{
    // An empty piece succeeds without reaching libcrypto, so its data pointer is never looked at.
    return size == 0 || EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(hash->state), data, size) == 1;
}

bool sha256_finish(Sha256* hash, unsigned char* digest)
{
    unsigned int length = 0;
    bool ok = EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(hash->state), digest, &length) == 1 &&
              length == kSha256Size;
    sha256_release(hash);
    return ok;
}

void sha256_release(Sha256* hash)
{
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(hash->state));
    hash->state = nullptr;
}
