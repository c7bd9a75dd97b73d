// The CRC lookup tables, built at compile time, the portable loops, the
// shifts, and the dispatcher, which chooses each CRC's implementation on
// first use. The fast paths for particular instruction sets live in files
// of their own (x86/, arm64/), each empty on other hosts.
#include "crc/crc_kernels.h"

#include "crc/byte_order.h"
#include "crc/crc32_poly.h"
#include "crc/crc_tables.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using crc_tables::crc32_table_update;

constexpr const uint32_t (&slice_table)[16][256] = crc_tables::kCrc32.row;
constexpr const uint32_t (&mpeg2_slice)[8][256] = crc_tables::kMpeg2.row;
constexpr const uint32_t (&mpeg2_table)[256] = crc_tables::kMpeg2.row[0];
constexpr const uint32_t (&crc32c_slice)[8][256] = crc_tables::kCrc32c.row;
constexpr const uint32_t (&crc32c_table)[256] = crc_tables::kCrc32c.row[0];

}  // namespace

unsigned int soft_crc32_by_table(const void* data, int len, unsigned int crc)
{
    if (len <= 0)
        return crc;
    return crc32_table_update(crc, static_cast<const unsigned char*>(data), static_cast<size_t>(len));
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
    return crc32_table_update(crc, p, n);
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
// multiplied by X(count). Bits above the highest set one leave R(0) = 0 and
// X(0) = 1 as they are, so the steps start at that bit: an image's pieces
// that touch (no gap: count 0) each cost nothing, not 64 steps.
unsigned int soft_crc32_repeated(unsigned char byte, unsigned long long count, unsigned int crc)
{
    if (count == 0)
        return crc;
    const uint32_t x8 = 0x00800000u;
    uint32_t one = byte;  // R(1): the byte fed into a zero register
    for (int i = 0; i < 8; i++)
        one = (one & 1) ? (one >> 1) ^ 0xEDB88320u : one >> 1;
    uint32_t run = 0;
    uint32_t power = 0x80000000u;  // x^0
    int highest = 63;
    while (((count >> highest) & 1) == 0)
        highest--;
    for (int bit = highest; bit >= 0; bit--) {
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
        crc = crc32_table_update(crc, &byte, 1);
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

// The not-reflected register with each byte's bits mirrored is the
// reflected CRC of the same polynomial, so a run follows from
// soft_crc32_repeated on mirrored values.
unsigned int crc32_mpeg2_repeated(unsigned char byte, unsigned long long count, unsigned int crc)
{
    unsigned char mirrored = 0;
    for (int i = 0; i < 8; i++)
        mirrored = static_cast<unsigned char>(mirrored | (((byte >> i) & 1) << (7 - i)));
    return mirror(soft_crc32_repeated(mirrored, count, mirror(crc)));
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

using CrcFunction = unsigned int (*)(const void* data, int len, unsigned int crc);

struct Implementation {
    const char* name;
    CrcFunction crc;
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

// The one choice of a run: what TAILSUM_CRC names where this processor runs
// it, else the fastest. The portable implementations are forced for the
// other CRCs too; a faster one leaves them their fastest paths.
CrcFunctions choose()
{
    const char* name = soft_crc32_requested();
    const Crc32Implementation* impl = name != nullptr ? requested_implementation(name) : nullptr;
    if (impl == nullptr)
        impl = &fastest();
    if (impl == &implementations[0])
        return kTableFunctions;
    if (impl == &implementations[1])
        return kSlicingFunctions;
    CrcFunctions f;
    choose_fastest_others(&f);
    f.crc32 = {impl->name, impl->crc};
    return f;
}

// Made by the first call that needs it, whichever thread makes it (the
// initialisation of a function's static is thread-safe).
const CrcFunctions& chosen()
{
    static const CrcFunctions functions = choose();
    return functions;
}

// The function each CRC calls: until the choice is made, one that makes it,
// publishes it here and calls the chosen implementation. Every thread
// publishes the same pointers, so the order of their stores does not
// matter.
using Choice = Implementation CrcFunctions::*;

template <Choice choice>
unsigned int choose_then_call(const void* data, int len, unsigned int crc);

std::atomic<CrcFunction> crc32_entry{choose_then_call<&CrcFunctions::crc32>};
std::atomic<CrcFunction> mpeg2_entry{choose_then_call<&CrcFunctions::mpeg2>};
std::atomic<CrcFunction> mpeg2_words_entry{choose_then_call<&CrcFunctions::mpeg2_words>};
std::atomic<CrcFunction> crc32c_entry{choose_then_call<&CrcFunctions::crc32c>};

const CrcFunctions& publish_choice()
{
    const CrcFunctions& f = chosen();
    crc32_entry.store(f.crc32.crc, std::memory_order_relaxed);
    mpeg2_entry.store(f.mpeg2.crc, std::memory_order_relaxed);
    mpeg2_words_entry.store(f.mpeg2_words.crc, std::memory_order_relaxed);
    crc32c_entry.store(f.crc32c.crc, std::memory_order_relaxed);
    return f;
}

template <Choice choice>
unsigned int choose_then_call(const void* data, int len, unsigned int crc)
{
    return (publish_choice().*choice).crc(data, len, crc);
}

// TAILSUM_CRC names an implementation that this build lacks or that this
// processor does not run.
bool request_refused()
{
    const char* name = soft_crc32_requested();
    return name != nullptr && requested_implementation(name) == nullptr;
}

}  // namespace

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
    publish_choice();
    return !request_refused();
}

std::string soft_crc32_refusal()
{
    if (!request_refused())
        return std::string();
    std::string text = std::string("TAILSUM_CRC=") + soft_crc32_requested() +
                       ": not a CRC-32 implementation that this processor runs; it runs:";
    for (const Crc32Implementation& impl : implementations)
        if (impl.supported())
            text += std::string(" ") + impl.name;
    return text;
}

const char* soft_crc32_implementation() { return chosen().crc32.name; }
const char* crc32_mpeg2_implementation() { return chosen().mpeg2.name; }
const char* crc32c_implementation() { return chosen().crc32c.name; }

unsigned int soft_crc32(const void* data, int len, unsigned int crc)
{
    // Under 8 bytes the tables cost less here than the call of any
    // implementation: a lookup a byte, the last four, where there are as
    // many, by four lookups at once.
    if (len < 8) {
        const unsigned char* p = static_cast<const unsigned char*>(data);
        if (len < 4)
            return len <= 0 ? crc : crc32_table_update(crc, p, static_cast<size_t>(len));
        crc = crc32_table_update(crc, p, static_cast<size_t>(len - 4));
        return slice_word(crc ^ load_le32(p + len - 4), 0);
    }
    return crc32_entry.load(std::memory_order_relaxed)(data, len, crc);
}

unsigned int crc32_mpeg2(const void* data, int len, unsigned int crc)
{
    return mpeg2_entry.load(std::memory_order_relaxed)(data, len, crc);
}

unsigned int crc32_mpeg2_words(const void* data, int len, unsigned int crc)
{
    return mpeg2_words_entry.load(std::memory_order_relaxed)(data, len, crc);
}

unsigned int crc32c(const void* data, int len, unsigned int crc)
{
    return crc32c_entry.load(std::memory_order_relaxed)(data, len, crc);
}
