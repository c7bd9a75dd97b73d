// CRC-32 of a byte buffer, with the register handed in and handed back raw.
//
// Parameters: width 32, polynomial 0x04C11DB7 (0xEDB88320 reflected),
// input and output reflected, initial register chosen by the caller (0 for a
// sealed image), no final XOR. Check value: "123456789" from 0 gives
// 0x2DFD2D88. The common CRC-32 is soft_crc32(p, n, 0xFFFFFFFF) ^ 0xFFFFFFFF.
#ifndef SOFT_CRC32_H
#define SOFT_CRC32_H

#include <cstddef>

// Fills the lookup tables and chooses the implementations below. Must run
// before the first soft_crc32 call; calling it again writes the same values.
// The environment variable TAILSUM_CRC, read once, names the implementation
// of soft_crc32 to use instead of the fastest (for running a program
// through each path on one machine); "table" and "slicing" force the other
// CRC-32s' implementations of that name too. Returns false, choosing the
// fastest, when TAILSUM_CRC names none of this build's implementations or one
// that this processor does not run: a program then refuses to run.
bool soft_crc32_init();

// The value of TAILSUM_CRC that soft_crc32_init reads, or nullptr where it is
// unset or empty.
const char* soft_crc32_requested();

// Feeds len bytes at data into a register that starts at crc and returns the
// register. A len of 0 or less returns crc unchanged. Uses the fastest
// implementation below that the processor supports.
unsigned int soft_crc32(const void* data, int len, unsigned int crc);

// The register after count zero bytes are fed into a register that holds
// crc. Joins checksums of adjacent pieces: the CRC of A then B, from start s,
// is soft_crc32_shift(crc_of_A_from_s, length_of_B) ^ crc_of_B_from_0.
unsigned int soft_crc32_shift(unsigned int crc, unsigned long long count);

// The register after count copies of byte are fed into a register that
// holds crc, in O(log count) steps: the CRC of a run of fill bytes (a gap
// in an image) follows from its length, with no bytes in memory.
// soft_crc32_repeated_by_table feeds them one at a time: its reference.
unsigned int soft_crc32_repeated(unsigned char byte, unsigned long long count, unsigned int crc);
unsigned int soft_crc32_repeated_by_table(unsigned char byte, unsigned long long count, unsigned int crc);

// The name of the implementation that soft_crc32 uses for inputs of 16 bytes
// or more on this processor, as in the list below. soft_crc32_init chooses
// it once.
const char* soft_crc32_implementation();

// The implementations behind soft_crc32, for tests and benchmarks. All give
// the same result for every input; each needs the tables filled.

// One of them: its name (as TAILSUM_CRC takes it), its function, whether
// this processor runs it, and whether a slower one is better here.
struct Crc32Implementation {
    const char* name;
    unsigned int (*crc)(const void* data, int len, unsigned int crc);
    bool (*supported)();
    bool (*slower_here)();
};

// Every implementation built for this host, slowest first: soft_crc32 uses
// the last that is supported and not slower_here. Sets *count.
const Crc32Implementation* soft_crc32_implementations(size_t* count);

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

#if defined(__x86_64__)
// The 512-bit folding with part of each large input read by table lookups
// through GFNI affine transforms beside the carry-less multiplier
// ("avx512_gfni", 64-bit hosts): AVX-512 as above and GFNI. soft_crc32 takes
// it where the multiplier is the bottleneck and GFNI runs beside it: AMD's
// processors from family 0x1A (Zen 5) on, where it was measured; elsewhere
// avx512.
bool soft_crc32_avx512_gfni_supported();
unsigned int soft_crc32_avx512_gfni(const void* data, int len, unsigned int crc);
bool soft_crc32_gfni_rows_help_for(bool intel, unsigned family);
bool soft_crc32_gfni_rows_slower_here();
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

// Other CRC-32s, for telling how an image that fails was sealed. Each takes
// and returns the register raw, as soft_crc32 does: initial value and final
// XOR are the caller's. soft_crc32_init fills their tables and chooses their
// implementations too. A len of 0 or less returns crc unchanged.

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

// CRC-32C (Castagnoli): polynomial 0x1EDC6F41, reflected 0x82F63B78.
// CRC-32/ISCSI is crc32c(p, n, 0xFFFFFFFF) ^ 0xFFFFFFFF; "123456789" gives
// 0xE3069283.
unsigned int crc32c(const void* data, int len, unsigned int crc);
unsigned int crc32c_shift(unsigned int crc, unsigned long long count);

// The register r with soft_crc32_shift(r, count) == crc: feeding zero bytes
// is undone, so the CRC of a file's first part follows from the whole
// file's CRC and its last bytes.
unsigned int soft_crc32_unshift(unsigned int crc, unsigned long long count);

// The implementations behind those three, for tests and benchmarks: the
// byte-table references ("table"), and the fast paths where the processor
// has them: on x86 folding with PCLMULQDQ (soft_crc32_pclmul_supported) or
// VPCLMULQDQ, and the SSE4.2 CRC32 instruction in three streams joined with
// PCLMULQDQ, on arm64 the CRC32C instructions
// (soft_crc32_arm64_crc_supported).
unsigned int crc32_mpeg2_by_table(const void* data, int len, unsigned int crc);
unsigned int crc32_mpeg2_words_by_table(const void* data, int len, unsigned int crc);
unsigned int crc32c_by_table(const void* data, int len, unsigned int crc);
// Slicing by 8 bytes, on any host and byte order ("slicing"): what they use
// where no fast path below is.
unsigned int crc32_mpeg2_by_slicing(const void* data, int len, unsigned int crc);
unsigned int crc32_mpeg2_words_by_slicing(const void* data, int len, unsigned int crc);
unsigned int crc32c_by_slicing(const void* data, int len, unsigned int crc);
// The names of the implementations that crc32_mpeg2 and crc32c use.
const char* crc32_mpeg2_implementation();
const char* crc32c_implementation();
#if defined(__x86_64__) || defined(__i386__)
unsigned int crc32_mpeg2_pclmul(const void* data, int len, unsigned int crc);
unsigned int crc32_mpeg2_words_pclmul(const void* data, int len, unsigned int crc);
// 32 bytes a step with VPCLMULQDQ and AVX2 (soft_crc32_vpclmul_supported).
unsigned int crc32_mpeg2_vpclmul(const void* data, int len, unsigned int crc);
unsigned int crc32_mpeg2_words_vpclmul(const void* data, int len, unsigned int crc);
bool crc32c_sse42_supported();
unsigned int crc32c_sse42(const void* data, int len, unsigned int crc);
#endif
#if defined(__aarch64__)
unsigned int crc32c_arm64(const void* data, int len, unsigned int crc);
#endif

#endif
