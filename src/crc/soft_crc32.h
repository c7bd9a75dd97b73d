// CRC-32 of a byte buffer, with the register handed in and handed back raw,
// and the other CRC-32s that tell how a failed image was sealed.
//
// Parameters: width 32, polynomial 0x04C11DB7 (0xEDB88320 reflected),
// input and output reflected, initial register chosen by the caller (0 for a
// sealed image), no final XOR. Check value: "123456789" from 0 gives
// 0x2DFD2D88. The common CRC-32 is soft_crc32(p, n, 0xFFFFFFFF) ^ 0xFFFFFFFF.
//
// Each CRC runs the fastest of its implementations that the processor runs
// (crc/crc_kernels.h lists them), chosen on the first call of any function
// here, from any thread; the choice is the same whichever call makes it.
#ifndef SOFT_CRC32_H
#define SOFT_CRC32_H

#include <cstddef>
#include <string>

// Makes the choice of implementations now, once a run, and says whether it
// honoured TAILSUM_CRC. The environment variable TAILSUM_CRC, read once,
// names the implementation of soft_crc32 to use instead of the fastest (for
// running a program through each path on one machine); "table" and
// "slicing" force the other CRC-32s' implementations of that name too.
// Returns false, leaving the fastest chosen, when TAILSUM_CRC names none of
// this build's implementations or one that this processor does not run: a
// program then refuses to run. Calling it again changes nothing.
bool soft_crc32_init();

// The value of TAILSUM_CRC that the choice reads, or nullptr where it is
// unset or empty.
const char* soft_crc32_requested();

// Why soft_crc32_init returns false, as the programs print it after their
// name: "TAILSUM_CRC=NAME: not a CRC-32 implementation that this processor
// runs; it runs: table slicing ..." (the names that it runs, slowest first);
// empty where it returns true.
std::string soft_crc32_refusal();

// Feeds len bytes at data into a register that starts at crc and returns the
// register. A len of 0 or less returns crc unchanged.
unsigned int soft_crc32(const void* data, int len, unsigned int crc);

// One table lookup per byte: the portable reference, the same for every
// input, and the cheapest call for a byte or two.
unsigned int soft_crc32_by_table(const void* data, int len, unsigned int crc);

// The register after count zero bytes are fed into a register that holds
// crc. Joins checksums of adjacent pieces: the CRC of A then B, from start s,
// is soft_crc32_shift(crc_of_A_from_s, length_of_B) ^ crc_of_B_from_0.
unsigned int soft_crc32_shift(unsigned int crc, unsigned long long count);

// The register after count copies of byte are fed into a register that
// holds crc, in O(log count) steps: the CRC of a run of fill bytes (a gap
// in an image) follows from its length, with no bytes in memory.
unsigned int soft_crc32_repeated(unsigned char byte, unsigned long long count, unsigned int crc);

// The register r with soft_crc32_shift(r, count) == crc: feeding zero bytes
// is undone, so the CRC of a file's first part follows from the whole
// file's CRC and its last bytes.
unsigned int soft_crc32_unshift(unsigned int crc, unsigned long long count);

// The name of the implementation that soft_crc32 uses from 8 bytes on, as
// TAILSUM_CRC takes it ("table", "slicing", "vpclmul", ...); it takes fewer
// bytes through the tables itself.
const char* soft_crc32_implementation();

// The other CRC-32s. Each takes and returns the register raw, as soft_crc32
// does: initial value and final XOR are the caller's. A len of 0 or less
// returns crc unchanged.

// CRC-32/MPEG-2's register update: polynomial 0x04C11DB7 not reflected, each
// byte fed most significant bit first. CRC-32/MPEG-2 is crc32_mpeg2(p, n,
// 0xFFFFFFFF), CRC-32/BZIP2 that XORed with 0xFFFFFFFF. "123456789" gives
// 0x0376E6E7 and 0xFC891918.
unsigned int crc32_mpeg2(const void* data, int len, unsigned int crc);

// The same CRC over len / 4 little-endian 32-bit words, each fed most
// significant byte first, as a microcontroller's CRC unit computes it over
// memory. The len % 4 bytes after the last whole word are not fed.
unsigned int crc32_mpeg2_words(const void* data, int len, unsigned int crc);

// crc32_mpeg2's register after count zero bytes; joins pieces as
// soft_crc32_shift does (for the words, pieces of whole words).
unsigned int crc32_mpeg2_shift(unsigned int crc, unsigned long long count);

// crc32_mpeg2's register after count copies of byte are fed into a register
// that holds crc, in O(log count) steps, as soft_crc32_repeated: the gaps of
// an image without their bytes in memory.
unsigned int crc32_mpeg2_repeated(unsigned char byte, unsigned long long count, unsigned int crc);

// CRC-32C (Castagnoli): polynomial 0x1EDC6F41, reflected 0x82F63B78.
// CRC-32/ISCSI is crc32c(p, n, 0xFFFFFFFF) ^ 0xFFFFFFFF; "123456789" gives
// 0xE3069283.
unsigned int crc32c(const void* data, int len, unsigned int crc);
unsigned int crc32c_shift(unsigned int crc, unsigned long long count);

// The names of the implementations that crc32_mpeg2 (and crc32_mpeg2_words)
// and crc32c use.
const char* crc32_mpeg2_implementation();
const char* crc32c_implementation();

#endif
