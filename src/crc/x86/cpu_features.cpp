// Reading CPUID and XCR0 once, and the checks of crc_kernels.h that answer
// from that reading.
#if defined(__x86_64__) || defined(__i386__)
#include "crc/x86/cpu_features.h"
#include "crc/crc_kernels.h"

#include <cpuid.h>
#include <cstdint>

namespace {

struct Cpuid {
    unsigned a, b, c, d;
};

X86CpuFeatures read_x86_cpu_features()
{
    X86CpuFeatures f{};
    const unsigned max_leaf = __get_cpuid_max(0, nullptr);
    if (max_leaf == 0)
        return f;
    Cpuid vendor{}, leaf1{}, leaf7{};
    __cpuid_count(0, 0, vendor.a, vendor.b, vendor.c, vendor.d);
    __cpuid_count(1, 0, leaf1.a, leaf1.b, leaf1.c, leaf1.d);
    if (max_leaf >= 7)
        __cpuid_count(7, 0, leaf7.a, leaf7.b, leaf7.c, leaf7.d);
    // XCR0 is readable only where CPUID says it is enabled (OSXSAVE).
    uint64_t saved_state = 0;
    if (leaf1.c & (1u << 27)) {
        unsigned low, high;
        __asm__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
        saved_state = uint64_t{high} << 32 | low;
    }

    // Both AVX-512 paths run EVEX instructions, which need the opmask and all
    // ZMM state saved (XCR0 bits 1, 2, 5, 6, 7), even on 256-bit registers.
    const uint64_t kSseAvx = 0x6, kSseAvxOpmaskZmm = 0xE6;
    f.pclmul = (leaf1.c & (1u << 1)) && (leaf1.c & (1u << 19));
    f.sse42 = (leaf1.c & (1u << 20)) != 0;
    bool avx2_vpclmulqdq = (leaf7.b & (1u << 5)) && (leaf7.c & (1u << 10));
    f.vpclmul = f.pclmul && avx2_vpclmulqdq && (saved_state & kSseAvx) == kSseAvx;
    bool avx512 = (leaf7.b & (1u << 16)) && (leaf7.b & (1u << 30)) && (leaf7.b & (1u << 31));  // F, BW, VL
    // VBMI and VPCLMULQDQ came together, on every processor with both.
    bool vbmi_vpclmulqdq = (leaf7.c & (1u << 1)) && (leaf7.c & (1u << 10));
    f.avx512 = f.pclmul && avx512 && vbmi_vpclmulqdq && (saved_state & kSseAvxOpmaskZmm) == kSseAvxOpmaskZmm;
    f.gfni = (leaf7.c & (1u << 8)) != 0;

    f.intel = vendor.b == 0x756E6547 && vendor.d == 0x49656E69 && vendor.c == 0x6C65746E;  // GenuineIntel
    // The extended fields count where the base family is 6 or 15.
    unsigned base_family = (leaf1.a >> 8) & 0xF;
    f.family = base_family;
    f.model = (leaf1.a >> 4) & 0xF;
    if (base_family == 0xF)
        f.family += (leaf1.a >> 20) & 0xFF;
    if (base_family == 0x6 || base_family == 0xF)
        f.model |= ((leaf1.a >> 16) & 0xF) << 4;
    return f;
}

}  // namespace

const X86CpuFeatures& x86_cpu_features()
{
    static const X86CpuFeatures features = read_x86_cpu_features();
    return features;
}

bool soft_crc32_pclmul_supported() { return x86_cpu_features().pclmul; }

bool soft_crc32_vpclmul_supported() { return x86_cpu_features().vpclmul; }

// AVX-512 F, BW, VL and VBMI with VPCLMULQDQ (and PCLMULQDQ and SSE4.1),
// with the operating system saving the opmask and all ZMM state.
bool soft_crc32_avx512_supported() { return x86_cpu_features().avx512; }

bool soft_crc32_avx512_ymm_supported() { return soft_crc32_avx512_supported(); }

bool crc32c_sse42_supported()
{
    const X86CpuFeatures& f = x86_cpu_features();
    return f.sse42 && f.pclmul;
}

bool soft_crc32_lowers_clock_for_zmm(bool intel, unsigned family, unsigned model)
{
    if (!intel || family != 6)
        return false;
    switch (model) {
    case 0x55:  // Skylake-SP, Cascade Lake, Cooper Lake
    case 0x66:  // Cannon Lake
    case 0x6A:  // Ice Lake-SP
    case 0x6C:  // Ice Lake-D
    case 0x7D:  // Ice Lake client
    case 0x7E:
    case 0x9D:  // Ice Lake NNPI
    case 0x8C:  // Tiger Lake
    case 0x8D:
    case 0xA7:  // Rocket Lake, Ice Lake's core
        return true;
    default:
        return false;
    }
}

bool soft_crc32_zmm_lowers_clock()
{
    const X86CpuFeatures& f = x86_cpu_features();
    return soft_crc32_lowers_clock_for_zmm(f.intel, f.family, f.model);
}

#if defined(__x86_64__)
bool soft_crc32_avx512_gfni_supported() { return soft_crc32_avx512_supported() && x86_cpu_features().gfni; }

// On Zen 5 the carry-less multiplier, at any register width, is what bounds
// the folds, and the affine transforms run beside it: the rows add to what
// the folds get through (bench/README.md has the figures). Intel's cores
// multiply whole 512-bit registers at the full rate, and their affine
// transforms share a port with other vector work: there the rows would
// only slow the folds, so avx512 stays.
bool soft_crc32_gfni_rows_help_for(bool intel, unsigned family) { return !intel && family >= 0x1A; }

bool soft_crc32_gfni_rows_slower_here()
{
    const X86CpuFeatures& f = x86_cpu_features();
    return !soft_crc32_gfni_rows_help_for(f.intel, f.family) || soft_crc32_zmm_lowers_clock();
}
#endif
#endif
