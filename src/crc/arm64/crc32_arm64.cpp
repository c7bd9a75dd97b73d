// CRC-32 on arm64 with ARMv8's CRC32 instructions. CRC32X feeds 8 bytes into
// the register exactly as this CRC does (reflected 0xEDB88320, no inversion),
// but each depends on the one before, so one stream waits on the
// instruction's latency. Three streams over adjacent chunks run at once and
// are joined with a carry-less multiply (PMULL) by x^n mod P. Each function
// carries its own target attribute, so the file builds without -march and the
// binary runs on any arm64 processor; soft_crc32 calls these only where the
// kernel's hardware capability bits (cpu_features.cpp) say the processor has
// the instructions.
#if defined(__aarch64__)
#include "crc/crc32_poly.h"
#include "crc/crc_kernels.h"

#include <arm_acle.h>
#include <arm_neon.h>
#include <cstddef>
#include <cstdint>

#define TARGET_CRC __attribute__((target("+crc")))
#define TARGET_CRC_PMULL __attribute__((target("+crc+crypto")))

namespace {

// Bytes in each of the three streams of one step.
constexpr size_t kStreamBytes = 256;

// Multiplying a register R by k with PMULL and feeding the 64-bit product to
// CRC32X from 0 gives R * k * x^33 mod P (the reflected product comes out one
// bit short, and CRC32X multiplies by x^32). So moving R past n zero bytes,
// R * x^(8n) mod P, takes k = x^(8n - 33) mod P, bit-reflected.
constexpr uint64_t shift_constant(size_t bytes)
{
    return crc32_poly::reflect(crc32_poly::xpow_mod(static_cast<unsigned>(8 * bytes - 33)), 32);
}

constexpr uint64_t kShiftOneStream = shift_constant(kStreamBytes);
constexpr uint64_t kShiftTwoStreams = shift_constant(2 * kStreamBytes);

// The register value is a byte stream, whatever the byte order of the load.
inline uint64_t load_le64(const unsigned char* p)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--)
        v = (v << 8) | p[i];
    return v;
}

TARGET_CRC inline uint32_t crc_serial(uint32_t crc, const unsigned char* p, size_t n)
{
    for (; n >= 8; p += 8, n -= 8)
        crc = __crc32d(crc, load_le64(p));
    for (; n > 0; p++, n--)
        crc = __crc32b(crc, *p);
    return crc;
}

// The register crc moved past the zero bytes that k encodes.
TARGET_CRC_PMULL inline uint32_t shift(uint32_t crc, uint64_t k)
{
    poly128_t product = vmull_p64(crc, k);
    return __crc32d(0, vgetq_lane_u64(vreinterpretq_u64_p128(product), 0));
}

}  // namespace

TARGET_CRC unsigned int soft_crc32_arm64_crc(const void* data, int len, unsigned int crc)
{
    if (len < 16)
        return soft_crc32_by_table(data, len, crc);
    return crc_serial(crc, static_cast<const unsigned char*>(data), static_cast<size_t>(len));
}

TARGET_CRC_PMULL unsigned int soft_crc32_arm64_pmull(const void* data, int len, unsigned int crc)
{
    if (len < 16)
        return soft_crc32_by_table(data, len, crc);
    const unsigned char* p = static_cast<const unsigned char*>(data);
    size_t n = static_cast<size_t>(len);
    // The first stream carries the register in; the other two start from 0,
    // and the three are joined as if the later ones had been fed after it.
    for (; n >= 3 * kStreamBytes; p += 3 * kStreamBytes, n -= 3 * kStreamBytes) {
        const unsigned char* q = p + kStreamBytes;
        const unsigned char* r = p + 2 * kStreamBytes;
        uint32_t c0 = crc;
        uint32_t c1 = 0;
        uint32_t c2 = 0;
        for (size_t i = 0; i < kStreamBytes; i += 8) {
            c0 = __crc32d(c0, load_le64(p + i));
            c1 = __crc32d(c1, load_le64(q + i));
            c2 = __crc32d(c2, load_le64(r + i));
        }
        crc = shift(c0, kShiftTwoStreams) ^ shift(c1, kShiftOneStream) ^ c2;
    }
    return crc_serial(crc, p, n);
}
// ---------------------------------------------------------------------------
// CRC-32C, for telling how a failed image was sealed: the CRC32C instructions
// of the same extension compute its register update exactly.
TARGET_CRC unsigned int crc32c_arm64(const void* data, int len, unsigned int crc)
{
    if (len <= 0)
        return crc;
    const unsigned char* p = static_cast<const unsigned char*>(data);
    size_t n = static_cast<size_t>(len);
    for (; n >= 8; p += 8, n -= 8)
        crc = __crc32cd(crc, load_le64(p));
    for (; n > 0; p++, n--)
        crc = __crc32cb(crc, *p);
    return crc;
}
#endif
