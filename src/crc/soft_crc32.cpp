// The CRC-32 lookup tables, the portable loops and the dispatcher. The fast
// paths for particular instruction sets live in files of their own
// (x86/, arm64/), each empty on other hosts.
#include "crc/soft_crc32.h"

#include "crc/byte_order.h"
#include "crc/crc32_poly.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

// Entry i is the register after feeding byte i into a zero register.
static uint32_t crc_table[256];

// slice_table[k][i] is the register after byte i and then k zero bytes:
// how byte i moves the register when it stands k bytes before the end of a
// 16-byte step. Row 0 is crc_table.
static uint32_t slice_table[16][256];

// The byte tables of CRC-32/MPEG-2 (not reflected: entry i is the register
// after byte i, fed into the top of a zero register) and of CRC-32C, each
// with the rows of slicing by 8 bytes: row k is the register after byte i
// and k zero bytes. Row 0 is the byte table.
static uint32_t mpeg2_slice[8][256];
static uint32_t crc32c_slice[8][256];
static uint32_t (&mpeg2_table)[256] = mpeg2_slice[0];
static uint32_t (&crc32c_table)[256] = crc32c_slice[0];

static void fill_tables()
{
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = 0;
        for (int j = 0; j < 8; j++) {
            if ((c ^ (i >> j)) & 1)
                c = (c >> 1) ^ 0xEDB88320u;
            else
                c >>= 1;
        }
        crc_table[i] = c;
    }
    for (int i = 0; i < 256; i++) {
        slice_table[0][i] = crc_table[i];
        for (int k = 1; k < 16; k++) {
            uint32_t c = slice_table[k - 1][i];
            slice_table[k][i] = (c >> 8) ^ crc_table[c & 0xFF];
        }
    }
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = i << 24;
        uint32_t r = i;
        for (int j = 0; j < 8; j++) {
            c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
            r = (r & 1) ? (r >> 1) ^ 0x82F63B78u : r >> 1;
        }
        mpeg2_table[i] = c;
        crc32c_table[i] = r;
    }
    for (int i = 0; i < 256; i++) {
        for (int k = 1; k < 8; k++) {
            uint32_t c = mpeg2_slice[k - 1][i];
            mpeg2_slice[k][i] = (c << 8) ^ mpeg2_table[c >> 24];
            uint32_t r = crc32c_slice[k - 1][i];
            crc32c_slice[k][i] = (r >> 8) ^ crc32c_table[r & 0xFF];
        }
    }
}

static uint32_t table_update(uint32_t crc, const unsigned char* p, size_t len)
{
    for (size_t i = 0; i < len; i++)
        crc = (crc >> 8) ^ crc_table[(crc ^ p[i]) & 0xFF];
    return crc;
}

unsigned int soft_crc32_by_table(const void* data, int len, unsigned int crc)
{
    if (len <= 0)
        return crc;
    return table_update(crc, static_cast<const unsigned char*>(data), static_cast<size_t>(len));
}

// The four bytes of w, which stand k + 3 to k bytes before the end of a step.
static inline uint32_t slice_word(uint32_t w, int k)
{
    return slice_table[k + 3][w & 0xFF] ^ slice_table[k + 2][(w >> 8) & 0xFF] ^
           slice_table[k + 1][(w >> 16) & 0xFF] ^ slice_table[k][w >> 24];
}

// Sixteen independent lookups a step instead of a chain of sixteen.
unsigned int soft_crc32_by_slicing(const void* data, int len, unsigned int crc)
{
    if (len <= 0)
        return crc;
    const unsigned char* p = static_cast<const unsigned char*>(data);
    size_t n = static_cast<size_t>(len);
    for (; n >= 16; p += 16, n -= 16) {
        crc = slice_word(crc ^ load_le32(p), 12) ^ slice_word(load_le32(p + 4), 8) ^
              slice_word(load_le32(p + 8), 4) ^ slice_word(load_le32(p + 12), 0);
    }
    return table_update(crc, p, n);
}

using crc32_poly::multiply_reflected;

// crc * power^count mod P: the power is raised by squaring, one bit of count
// at a time.
static uint32_t multiply_by_power(uint32_t crc, uint32_t power, unsigned long long count, uint32_t poly)
{
    for (; count != 0; count >>= 1) {
        if (count & 1)
            crc = multiply_reflected(crc, power, poly);
        power = multiply_reflected(power, power, poly);
    }
    return crc;
}

// Feeding n zero bytes multiplies the register by x^(8n) mod P.
unsigned int soft_crc32_shift(unsigned int crc, unsigned long long count)
{
    return multiply_by_power(crc, 0x00800000u, count, 0xEDB88320u);  // x^8: one zero byte
}

// With R(m) the CRC from 0 of m copies of the byte and X(m) = x^(8m):
// R(2m) = R(m) X(m) + R(m) and R(m + 1) = R(m) x^8 + R(1), so the bits of
// count, from the highest, build both; the start register is then
// multiplied by X(count).
unsigned int soft_crc32_repeated(unsigned char byte, unsigned long long count, unsigned int crc)
{
    const uint32_t x8 = 0x00800000u;
    uint32_t one = byte;  // R(1): the byte fed into a zero register
    for (int i = 0; i < 8; i++)
        one = (one & 1) ? (one >> 1) ^ 0xEDB88320u : one >> 1;
    uint32_t run = 0;
    uint32_t power = 0x80000000u;  // x^0
    for (int bit = 63; bit >= 0; bit--) {
        run = multiply_reflected(run, power) ^ run;
        power = multiply_reflected(power, power);
        if ((count >> bit) & 1) {
            run = multiply_reflected(run, x8) ^ one;
            power = multiply_reflected(power, x8);
        }
    }
    return multiply_reflected(crc, power) ^ run;
}

unsigned int soft_crc32_repeated_by_table(unsigned char byte, unsigned long long count, unsigned int crc)
{
    for (; count > 0; count--)
        crc = table_update(crc, &byte, 1);
    return crc;
}

// P has a constant term, so x has an inverse: x^31 + (P - x^32 - 1) / x.
// Dividing by x undoes one step of b * x above: a result with bit 0 (x^31)
// set came from a b with x^0 set.
static uint32_t divide_by_x(uint32_t b, uint32_t poly)
{
    return (b & 0x80000000u) ? ((b ^ poly) << 1) | 1 : b << 1;
}

unsigned int soft_crc32_unshift(unsigned int crc, unsigned long long count)
{
    uint32_t inverse = 0x80000000u;  // 1
    for (int i = 0; i < 8; i++)
        inverse = divide_by_x(inverse, 0xEDB88320u);
    return multiply_by_power(crc, inverse, count, 0xEDB88320u);
}

unsigned int crc32c_shift(unsigned int crc, unsigned long long count)
{
    return multiply_by_power(crc, 0x00800000u, count, 0x82F63B78u);
}

// The not-reflected register is the reflected one mirrored, so the same
// arithmetic serves it on mirrored values.
static uint32_t mirror(uint32_t v)
{
    uint32_t r = 0;
    for (int i = 0; i < 32; i++, v >>= 1)
        r = (r << 1) | (v & 1);
    return r;
}

unsigned int crc32_mpeg2_shift(unsigned int crc, unsigned long long count)
{
    return mirror(multiply_by_power(mirror(crc), 0x00800000u, count, 0xEDB88320u));
}

unsigned int crc32_mpeg2_by_table(const void* data, int len, unsigned int crc)
{
    const unsigned char* p = static_cast<const unsigned char*>(data);
    for (int i = 0; i < len; i++)
        crc = (crc << 8) ^ mpeg2_table[(crc >> 24) ^ p[i]];
    return crc;
}

unsigned int crc32_mpeg2_words_by_table(const void* data, int len, unsigned int crc)
{
    const unsigned char* p = static_cast<const unsigned char*>(data);
    for (int i = 0; i + 4 <= len; i += 4)
        for (int j = 3; j >= 0; j--)
            crc = (crc << 8) ^ mpeg2_table[(crc >> 24) ^ p[i + j]];
    return crc;
}

unsigned int crc32c_by_table(const void* data, int len, unsigned int crc)
{
    const unsigned char* p = static_cast<const unsigned char*>(data);
    for (int i = 0; i < len; i++)
        crc = (crc >> 8) ^ crc32c_table[(crc ^ p[i]) & 0xFF];
    return crc;
}

// Slicing by 8 for the hosts without a fast path: eight independent lookups
// a step. The not-reflected register takes the bytes most significant
// first, so a step's first word is assembled big-endian (the words case:
// each word as it stands, little-endian).
static inline uint32_t mpeg2_step(uint32_t a, uint32_t b)
{
    return mpeg2_slice[7][a >> 24] ^ mpeg2_slice[6][(a >> 16) & 0xFF] ^ mpeg2_slice[5][(a >> 8) & 0xFF] ^
           mpeg2_slice[4][a & 0xFF] ^ mpeg2_slice[3][b >> 24] ^ mpeg2_slice[2][(b >> 16) & 0xFF] ^
           mpeg2_slice[1][(b >> 8) & 0xFF] ^ mpeg2_slice[0][b & 0xFF];
}

static inline uint32_t load_be32(const unsigned char* p)
{
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

// Eight bytes a step: as two big-endian words for the bytes in order, two
// little-endian ones for memory read as words; the rest through the table.
template <uint32_t (*load)(const unsigned char*), unsigned int (*rest)(const void*, int, unsigned int)>
unsigned int mpeg2_by_slicing(const void* data, int len, unsigned int crc)
{
    if (len <= 0)
        return crc;
    const unsigned char* p = static_cast<const unsigned char*>(data);
    int n = len;
    for (; n >= 8; p += 8, n -= 8)
        crc = mpeg2_step(crc ^ load(p), load(p + 4));
    return rest(p, n, crc);
}

unsigned int crc32_mpeg2_by_slicing(const void* data, int len, unsigned int crc)
{
    return mpeg2_by_slicing<load_be32, crc32_mpeg2_by_table>(data, len, crc);
}

unsigned int crc32_mpeg2_words_by_slicing(const void* data, int len, unsigned int crc)
{
    return mpeg2_by_slicing<load_le32, crc32_mpeg2_words_by_table>(data, len, crc);
}

unsigned int crc32c_by_slicing(const void* data, int len, unsigned int crc)
{
    if (len <= 0)
        return crc;
    const unsigned char* p = static_cast<const unsigned char*>(data);
    int n = len;
    for (; n >= 8; p += 8, n -= 8) {
        const uint32_t a = crc ^ load_le32(p), b = load_le32(p + 4);
        crc = crc32c_slice[7][a & 0xFF] ^ crc32c_slice[6][(a >> 8) & 0xFF] ^ crc32c_slice[5][(a >> 16) & 0xFF] ^
              crc32c_slice[4][a >> 24] ^ crc32c_slice[3][b & 0xFF] ^ crc32c_slice[2][(b >> 8) & 0xFF] ^
              crc32c_slice[1][(b >> 16) & 0xFF] ^ crc32c_slice[0][b >> 24];
    }
    return crc32c_by_table(p, n, crc);
}

// Every implementation of soft_crc32 built for this host, slowest first.
// avx512 gives way to avx512_ymm where 512-bit work lowers the clock;
// avx512_gfni to avx512 where its table lookups do not help.
static bool never() { return false; }
static bool everywhere() { return true; }

static const Crc32Implementation implementations[] = {
    {"table", soft_crc32_by_table, everywhere, never},
    {"slicing", soft_crc32_by_slicing, everywhere, never},
#if defined(__x86_64__) || defined(__i386__)
    {"pclmul", soft_crc32_pclmul, soft_crc32_pclmul_supported, never},
    {"vpclmul", soft_crc32_vpclmul, soft_crc32_vpclmul_supported, never},
    {"avx512_ymm", soft_crc32_avx512_ymm, soft_crc32_avx512_ymm_supported, never},
    {"avx512", soft_crc32_avx512, soft_crc32_avx512_supported, soft_crc32_zmm_lowers_clock},
#if defined(__x86_64__)
    {"avx512_gfni", soft_crc32_avx512_gfni, soft_crc32_avx512_gfni_supported, soft_crc32_gfni_rows_slower_here},
#endif
#elif defined(__aarch64__)
    {"arm64_crc", soft_crc32_arm64_crc, soft_crc32_arm64_crc_supported, never},
    {"arm64_pmull", soft_crc32_arm64_pmull, soft_crc32_arm64_pmull_supported, never},
#endif
};

const Crc32Implementation* soft_crc32_implementations(size_t* count)
{
    *count = sizeof implementations / sizeof implementations[0];
    return implementations;
}

namespace {

struct Implementation {
    const char* name;
    unsigned int (*crc)(const void* data, int len, unsigned int crc);
};

// What soft_crc32 and the other CRCs call.
struct CrcFunctions {
    Implementation crc32;
    Implementation mpeg2;
    Implementation mpeg2_words;
    Implementation crc32c;
};

const CrcFunctions kTableFunctions = {{"table", soft_crc32_by_table},
                                      {"table", crc32_mpeg2_by_table},
                                      {"table", crc32_mpeg2_words_by_table},
                                      {"table", crc32c_by_table}};
const CrcFunctions kSlicingFunctions = {{"slicing", soft_crc32_by_slicing},
                                        {"slicing", crc32_mpeg2_by_slicing},
                                        {"slicing", crc32_mpeg2_words_by_slicing},
                                        {"slicing", crc32c_by_slicing}};

// The fastest implementation of soft_crc32 this processor runs.
const Crc32Implementation& fastest()
{
    for (size_t i = sizeof implementations / sizeof implementations[0]; i-- > 1;) {
        const Crc32Implementation& impl = implementations[i];
        if (impl.supported() && !impl.slower_here())
            return impl;
    }
    return implementations[1];  // slicing
}

// The other CRCs' fastest paths.
void choose_fastest_others(CrcFunctions* f)
{
    f->mpeg2 = kSlicingFunctions.mpeg2;
    f->mpeg2_words = kSlicingFunctions.mpeg2_words;
    f->crc32c = kSlicingFunctions.crc32c;
#if defined(__x86_64__) || defined(__i386__)
    if (soft_crc32_vpclmul_supported()) {
        f->mpeg2 = {"vpclmul", crc32_mpeg2_vpclmul};
        f->mpeg2_words = {"vpclmul", crc32_mpeg2_words_vpclmul};
    } else if (soft_crc32_pclmul_supported()) {
        f->mpeg2 = {"pclmul", crc32_mpeg2_pclmul};
        f->mpeg2_words = {"pclmul", crc32_mpeg2_words_pclmul};
    }
    if (crc32c_sse42_supported())
        f->crc32c = {"sse42", crc32c_sse42};
#elif defined(__aarch64__)
    if (soft_crc32_arm64_crc_supported())
        f->crc32c = {"arm64_crc", crc32c_arm64};
#endif
}

// The implementation named by TAILSUM_CRC, or nullptr where none of this
// build's has that name or the processor does not run it.
const Crc32Implementation* requested_implementation(const char* name)
{
    for (const Crc32Implementation& impl : implementations)
        if (std::strcmp(impl.name, name) == 0)
            return impl.supported() ? &impl : nullptr;
    return nullptr;
}

}  // namespace

// Filled once, by soft_crc32_init, so that no call tests the processor.
static CrcFunctions functions = kTableFunctions;

const char* soft_crc32_requested()
{
    static const char* const requested = [] {
        const char* value = std::getenv("TAILSUM_CRC");
        return value != nullptr && value[0] != '\0' ? value : nullptr;
    }();
    return requested;
}

bool soft_crc32_init()
{
    fill_tables();
    const char* name = soft_crc32_requested();
    const Crc32Implementation* impl = name != nullptr ? requested_implementation(name) : &fastest();
    if (impl == nullptr)
        return false;
    // The portable implementations are forced for the other CRCs too; a
    // faster one leaves them their fastest paths.
    if (impl == &implementations[0]) {
        functions = kTableFunctions;
    } else if (impl == &implementations[1]) {
        functions = kSlicingFunctions;
    } else {
        choose_fastest_others(&functions);
        functions.crc32 = {impl->name, impl->crc};
    }
    return true;
}

const char* soft_crc32_implementation() { return functions.crc32.name; }
const char* crc32_mpeg2_implementation() { return functions.mpeg2.name; }
const char* crc32c_implementation() { return functions.crc32c.name; }

unsigned int crc32_mpeg2(const void* data, int len, unsigned int crc)
{
    return functions.mpeg2.crc(data, len, crc);
}

unsigned int crc32_mpeg2_words(const void* data, int len, unsigned int crc)
{
    return functions.mpeg2_words.crc(data, len, crc);
}

unsigned int crc32c(const void* data, int len, unsigned int crc) { return functions.crc32c.crc(data, len, crc); }

unsigned int soft_crc32(const void* data, int len, unsigned int crc)
{
    // Below one 16-byte block nothing beats the table (16 bytes on x86:
    // 3 ns folded against 18 ns through the table, crc_bench short_*).
    if (len < 16)
        return soft_crc32_by_table(data, len, crc);
    return functions.crc32.crc(data, len, crc);
}
