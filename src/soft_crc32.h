// CRC-32 of a byte buffer, with the register handed in and handed back raw.
//
// Parameters: width 32, polynomial 0x04C11DB7 (0xEDB88320 reflected),
// input and output reflected, initial register chosen by the caller (0 for a
// sealed image), no final XOR. Check value: "123456789" from 0 gives
// 0x2DFD2D88. The common CRC-32 is soft_crc32(p, n, 0xFFFFFFFF) ^ 0xFFFFFFFF.
#ifndef SOFT_CRC32_H
#define SOFT_CRC32_H

// Fills the lookup table. Must run before the first soft_crc32 call;
// calling it again writes the same values.
void soft_crc32_init();

// Feeds len bytes at data into a register that starts at crc and returns the
// register. A len of 0 or less returns crc unchanged. Uses the fastest
// implementation below that the processor supports.
unsigned int soft_crc32(const void* data, int len, unsigned int crc);

// The implementations behind soft_crc32, for tests and benchmarks. All give
// the same result for every input; each needs the table filled.

// One table lookup per byte: the portable reference.
unsigned int soft_crc32_by_table(const void* data, int len, unsigned int crc);

#if defined(__x86_64__) || defined(__i386__)
// Folding with carry-less multiplication, 16 bytes at a time in 128-bit
// registers (PCLMULQDQ and SSE4.1), or 32 bytes in 256-bit registers
// (VPCLMULQDQ and AVX2). Call only where the matching check says so.
bool soft_crc32_pclmul_supported();
unsigned int soft_crc32_pclmul(const void* data, int len, unsigned int crc);
bool soft_crc32_vpclmul_supported();
unsigned int soft_crc32_vpclmul(const void* data, int len, unsigned int crc);
#endif

#endif
