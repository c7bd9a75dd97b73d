// The DFU suffix as a memory buffer: the 16 bytes that DFU tools add after
// a firmware image, with the device it is for and a CRC of the file. Pure
// functions, independent of the host's byte order.
#ifndef TAILSUM_DFU_SUFFIX_H
#define TAILSUM_DFU_SUFFIX_H

#include <cstddef>

constexpr size_t kDfuSuffixBytes = 16;

// The suffix's fields, in the order the file holds them.
struct DfuSuffix {
    unsigned short device;       // bcdDevice
    unsigned short product;      // idProduct
    unsigned short vendor;       // idVendor
    unsigned short dfu_version;  // bcdDFU
    unsigned int crc;            // dwCRC
};

// True when the 16 bytes at last16, a file's last, read as a DFU suffix:
// the signature "UFD" (stored as 'U', 'F', 'D') and a length of 16; fills
// *suffix. A file needs at least one byte of image before it. The CRC is not checked
// here: it is that of every byte of the file before the CRC field (the
// last four), with the CRC-32's register from 0xFFFFFFFF and no final XOR,
// for the caller to compare with suffix->crc.
bool read_dfu_suffix(const unsigned char* last16, DfuSuffix* suffix);

#endif
