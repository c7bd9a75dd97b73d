// CRC-32 of a byte buffer, with the register handed in and handed back raw.
//
// Parameters: width 32, polynomial 0x04C11DB7 (0xEDB88320 reflected),
// input and output reflected, initial register chosen by the caller (0 for a
// sealed image), no final XOR. Check value: "123456789" from 0 gives
// 0x2DFD2D88. The common CRC-32 is soft_crc32(p, n, 0xFFFFFFFF) ^ 0xFFFFFFFF.
#ifndef SOFT_CRC32_H
#define SOFT_CRC32_H

// Fills the lookup tables. Must run before the first soft_crc32 call;
// calling it again writes the same values.
void soft_crc32_init();

// Feeds len bytes at data into a register that starts at crc and returns the
// register. A len of 0 or less returns crc unchanged. Uses the fastest
// implementation below that the processor supports.
unsigned int soft_crc32(const void* data, int len, unsigned int crc);

// The register after count zero bytes are fed into a register that holds
// crc. Joins checksums of adjacent pieces: the CRC of A then B, from start s,
// is soft_crc32_shift(crc_of_A_from_s, length_of_B) ^ crc_of_B_from_0.
unsigned int soft_crc32_shift(unsigned int crc, unsigned long long count);

// The name of the implementation that soft_crc32 uses for inputs of 16 bytes
// or more on this processor, as in the list below. soft_crc32_init chooses
// it once.
const char* soft_crc32_implementation();

// The implementations behind soft_crc32, for tests and benchmarks. All give
// the same result for every input; each needs the tables filled.

// One table lookup per byte: the portable reference ("table").
unsigned int soft_crc32_by_table(const void* data, int len, unsigned int crc);

// Sixteen bytes a step through sixteen derived tables, on any host and byte
// order ("slicing"); what soft_crc32 uses where no instruction set below is.
unsigned int soft_crc32_by_slicing(const void* data, int len, unsigned int crc);

#if defined(__x86_64__) || defined(__i386__)
// Folding with carry-less multiplication, 16 bytes at a time in 128-bit
// registers (PCLMULQDQ and SSE4.1, "pclmul"), or 32 bytes in 256-bit
// registers (VPCLMULQDQ and AVX2, "vpclmul"). Call only where the matching
// check says so.
bool soft_crc32_pclmul_supported();
unsigned int soft_crc32_pclmul(const void* data, int len, unsigned int crc);
bool soft_crc32_vpclmul_supported();
unsigned int soft_crc32_vpclmul(const void* data, int len, unsigned int crc);

// The same folding with AVX-512 (F, BW, VL, VBMI and VPCLMULQDQ, with the
// operating system saving the ZMM state): 64 bytes at a time in 512-bit
// registers ("avx512"), or 32 in 256-bit registers ("avx512_ymm"), and
// inputs from 16 bytes on through masked loads, without the byte table.
// soft_crc32 takes avx512_ymm where 512-bit work lowers the clock.
bool soft_crc32_avx512_supported();
unsigned int soft_crc32_avx512(const void* data, int len, unsigned int crc);
bool soft_crc32_avx512_ymm_supported();
unsigned int soft_crc32_avx512_ymm(const void* data, int len, unsigned int crc);

// Whether a processor lowers its clock for 512-bit work: Intel's of
// family 6 from Skylake-SP to Ice Lake, Tiger Lake and Rocket Lake, by
// CPUID family and model (extended fields added in). The second asks
// about this processor.
bool soft_crc32_lowers_clock_for_zmm(bool intel, unsigned family, unsigned model);
bool soft_crc32_zmm_lowers_clock();
#endif

#if defined(__aarch64__)
// ARMv8's CRC32 instructions, which compute exactly this register update:
// one stream, 8 bytes an instruction ("arm64_crc"); or three streams at once,
// joined by carry-less multiplication (PMULL, "arm64_pmull"). Call only
// where the matching check says so.
bool soft_crc32_arm64_crc_supported();
unsigned int soft_crc32_arm64_crc(const void* data, int len, unsigned int crc);
bool soft_crc32_arm64_pmull_supported();
unsigned int soft_crc32_arm64_pmull(const void* data, int len, unsigned int crc);
#endif

#endif
