// The block in which files are read for their CRC and compared: large
// enough to make the system calls cheap, small enough to stay in the cache
// between the read and the checksum.
#ifndef TAILSUM_CRC_BLOCK_BYTES_H
#define TAILSUM_CRC_BLOCK_BYTES_H

#include <cstddef>

constexpr size_t kBlockBytes = 256 * 1024;

#endif
