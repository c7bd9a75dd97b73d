// What this x86 processor offers the CRC paths, read once. Internal to the
// CRC module.
#ifndef TAILSUM_CRC_X86_CPU_FEATURES_H
#define TAILSUM_CRC_X86_CPU_FEATURES_H

struct X86CpuFeatures {
    bool pclmul;   // PCLMULQDQ and SSE4.1
    bool sse42;    // SSE4.2, whose CRC32 instruction is CRC-32C
    bool vpclmul;  // VPCLMULQDQ and AVX2, with the AVX state saved
    bool avx512;   // see soft_crc32_avx512_supported
    bool gfni;     // the Galois-field instructions, GF2P8AFFINEQB among them
    bool intel;
    unsigned family, model;  // extended fields added in
};

// From one reading of CPUID and of the state components that the operating
// system saves on a context switch (XCR0), taken on the first call.
const X86CpuFeatures& x86_cpu_features();

#endif
