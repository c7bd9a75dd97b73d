// SHA-256 by the system's BCrypt (Windows Vista and later): the state holds
// the algorithm and the hash object. Pieces go in at most 1 GiB at a time,
// as BCryptHashData takes a 32-bit length.
#include "platform/sha256.h"

#include <windows.h>

#include <bcrypt.h>

#include <new>

namespace {

// Both handles start null and sha256_release closes only those that are set, so it can undo a
// start that failed at either step.
struct BcryptHash {
    BCRYPT_ALG_HANDLE algorithm;
    BCRYPT_HASH_HANDLE hash;
};

}  // namespace

bool sha256_available() { return true; }

bool sha256_start(Sha256* hash)
{
    BcryptHash* state = new (std::nothrow) BcryptHash{nullptr, nullptr};
    // Stored before anything is opened, since sha256_release finds what to free through
    // hash->state.
    hash->state = state;
    if (state != nullptr &&
        BCryptOpenAlgorithmProvider(&state->algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0) == 0 &&
        BCryptCreateHash(state->algorithm, &state->hash, nullptr, 0, nullptr, 0, 0) == 0)
        return true;
    sha256_release(hash);
    return false;
}

bool sha256_add(Sha256* hash, const unsigned char* data, size_t size)
{
    BcryptHash* state = static_cast<BcryptHash*>(hash->state);
    const size_t piece_limit = size_t(1) << 30;
    // A size of 2.5 GiB goes in as 1, 1 and 0.5 GiB; a size of 0 makes no call and succeeds.
    for (size_t done = 0; done < size;) {
        size_t piece = size - done < piece_limit ? size - done : piece_limit;
        if (BCryptHashData(state->hash, const_cast<PUCHAR>(data + done), static_cast<ULONG>(piece), 0) != 0)
            return false;
        done += piece;
    }
    return true;
}

// Frees the state whether or not the digest was had, so another sha256_start must come before more
// data is added.
bool sha256_finish(Sha256* hash, unsigned char* digest)
{
    BcryptHash* state = static_cast<BcryptHash*>(hash->state);
    bool ok = BCryptFinishHash(state->hash, digest, static_cast<ULONG>(kSha256Size), 0) == 0;
    sha256_release(hash);
    return ok;
}

void sha256_release(Sha256* hash)
{
    BcryptHash* state = static_cast<BcryptHash*>(hash->state);
    if (state == nullptr)
        return;
    if (state->hash != nullptr)
        BCryptDestroyHash(state->hash);
    // The hash object was made from this provider, so it is destroyed first.
    if (state->algorithm != nullptr)
        BCryptCloseAlgorithmProvider(state->algorithm, 0);
    delete state;
    // Null turns a second release into a no-op.
    hash->state = nullptr;
}
