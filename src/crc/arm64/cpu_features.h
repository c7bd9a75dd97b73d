// What this arm64 processor offers the CRC paths, read once. Internal to the
// CRC module.
#ifndef TAILSUM_CRC_ARM64_CPU_FEATURES_H
#define TAILSUM_CRC_ARM64_CPU_FEATURES_H

struct Arm64CpuFeatures {
    bool crc32;  // the CRC32 and CRC32C instructions
    bool pmull;  // the 64-bit carry-less multiply
};

// From the kernel's hardware capability bits, taken on the first call.
const Arm64CpuFeatures& arm64_cpu_features();

#endif
