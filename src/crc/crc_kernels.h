// The implementations behind soft_crc32.h, the checks of whether this
// processor runs them, and the dispatcher's table of them. Internal to the
// CRC library; its tests and benchmarks call them directly.
#ifndef TAILSUM_CRC_KERNELS_H
#define TAILSUM_CRC_KERNELS_H

#include "crc/soft_crc32.h"

#include <cstddef>

// One implementation of soft_crc32: its name (as TAILSUM_CRC takes it), its
// function, whether this processor runs it, and whether a slower one is
// better here. All give the same result for every input.
struct Crc32Implementation {
    const char* name;
    unsigned int (*crc)(const void* data, int len, unsigned int crc);
    bool (*supported)();
    bool (*slower_here)();
};

// Every implementation built for this host, slowest first: soft_crc32 uses
// the last that is supported and not slower_here. Sets *count.
const Crc32Implementation* soft_crc32_implementations(size_t* count);

// soft_crc32_repeated's reference: the bytes fed one at a time.
unsigned int soft_crc32_repeated_by_table(unsigned char byte, unsigned long long count, unsigned int crc);

// soft_crc32_by_table (soft_crc32.h) is "table". Sixteen bytes a step
// through sixteen derived tables, on any host and byte order ("slicing");
// what soft_crc32 uses where no instruction set below is.
unsigned int soft_crc32_by_slicing(const void* data, int len, unsigned int crc);

#if defined(__x86_64__) || defined(__i386__)
// Folding with carry-less multiplication, 16 bytes at a time in 128-bit
// registers (PCLMULQDQ and SSE4.1, "pclmul"), or 32 bytes in 256-bit
// registers (VPCLMULQDQ and AVX2, "vpclmul"); inputs of up to 256 bytes
// with every block multiplied at once, from 4 bytes on. Call only where the
// matching check says so.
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
// processors from family 0x1A (Zen 5) on (bench/README.md has the figures);
// elsewhere avx512.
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

// The implementations behind crc32_mpeg2, crc32_mpeg2_words and crc32c: the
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
