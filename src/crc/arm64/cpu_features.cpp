// Reading the kernel's hardware capability bits once, and the checks of
// crc_kernels.h that answer from that reading.
#if defined(__aarch64__)
#include "crc/arm64/cpu_features.h"
#include "crc/crc_kernels.h"

#include <asm/hwcap.h>
#include <sys/auxv.h>

namespace {

Arm64CpuFeatures read_arm64_cpu_features()
{
    const unsigned long hwcap = getauxval(AT_HWCAP);
    return {(hwcap & HWCAP_CRC32) != 0, (hwcap & HWCAP_PMULL) != 0};
}

}  // namespace

const Arm64CpuFeatures& arm64_cpu_features()
{
    static const Arm64CpuFeatures features = read_arm64_cpu_features();
    return features;
}

bool soft_crc32_arm64_crc_supported() { return arm64_cpu_features().crc32; }

bool soft_crc32_arm64_pmull_supported()
{
    const Arm64CpuFeatures& f = arm64_cpu_features();
    return f.crc32 && f.pmull;
}
#endif
