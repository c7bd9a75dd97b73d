// SHA-256 by the system's BCrypt (Windows Vista and later), in pieces of at
// most 1 GiB, as BCryptHashData takes a 32-bit length.
#include "platform/sha256.h"

#include <windows.h>

#include <bcrypt.h>

bool sha256_digest(const unsigned char* data, size_t size, unsigned char* digest)
{
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    if (BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0) != 0)
        return false;
    BCRYPT_HASH_HANDLE hash = nullptr;
    bool ok = BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0) == 0;
    const size_t piece_limit = size_t(1) << 30;
    for (size_t done = 0; ok && done < size;) {
        size_t piece = size - done < piece_limit ? size - done : piece_limit;
        ok = BCryptHashData(hash, const_cast<PUCHAR>(data + done), static_cast<ULONG>(piece), 0) == 0;
        done += piece;
    }
    ok = ok && BCryptFinishHash(hash, digest, static_cast<ULONG>(kSha256Size), 0) == 0;
    if (hash != nullptr)
        BCryptDestroyHash(hash);
    BCryptCloseAlgorithmProvider(algorithm, 0);
    return ok;
}
