// A build that found no SHA-256 library: there is no digest.
#include "platform/sha256.h"

bool sha256_digest(const unsigned char*, size_t, unsigned char*) { return false; }
