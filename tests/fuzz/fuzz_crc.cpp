// libFuzzer target: every CRC-32 implementation, of tailsum's CRC and of the
// other CRC-32s, against a bitwise reference, and split-and-continue, for any
// bytes, length, alignment and start.
//
// Input layout: 4 bytes starting register, 2 bytes split point, 1 byte
// alignment, then the data.
#include "crc/crc_kernels.h"
#include "bitwise_crc32.h"
#include "bitwise_other_crcs.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Aborts instead of using assert, so the checks still run when NDEBUG is defined; libFuzzer treats
// the abort as a crash and keeps the input.
void require(bool ok)
{
    if (!ok)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size)
{
    // Initialised on the first input only, before any implementation is called; the comma
    // expression exists to run the init call and yield a value for the static.
    static const bool ready = (soft_crc32_init(), true);
    (void)ready;
    // 4 + 2 + 1 bytes of header. An input of exactly 7 bytes goes on with len 0, so empty data is
    // checked as well.
    if (size < 7)
        return 0;
    uint32_t start;
    std::memcpy(&start, input, 4);
    size_t split_seed = input[4] | (input[5] << 8);
    // Puts the data 0 to 63 bytes into the buffer, which varies the alignment that the kernels
    // see.
    size_t offset = input[6] % 64;
    size_t len = size - 7;

    // Exactly sized, so that a read past the end is caught.
    std::vector<unsigned char> buffer(offset + len);
    std::memcpy(buffer.data() + offset, input + 7, len);
    const unsigned char* p = buffer.data() + offset;
    const int n = static_cast<int>(len);

    const uint32_t expected = bitwise_crc32(p, len, start);
    require(soft_crc32(p, n, start) == expected);
    require(soft_crc32_by_table(p, n, start) == expected);
#if defined(__x86_64__) || defined(__i386__)
    if (soft_crc32_pclmul_supported())
        require(soft_crc32_pclmul(p, n, start) == expected);
    if (soft_crc32_vpclmul_supported())
        require(soft_crc32_vpclmul(p, n, start) == expected);
    // One check guards both AVX-512 variants.
    if (soft_crc32_avx512_supported()) {
        require(soft_crc32_avx512(p, n, start) == expected);
        require(soft_crc32_avx512_ymm(p, n, start) == expected);
    }
#endif
#if defined(__x86_64__)
    if (soft_crc32_avx512_gfni_supported())
        require(soft_crc32_avx512_gfni(p, n, start) == expected);
#endif
    // Modulo len + 1, so the split lies in 0..len and either part may be empty: with len 5, a seed
    // of 17 gives 5 and leaves the second part empty. It also keeps the divisor above zero when
    // len is 0.
    const int split = static_cast<int>(split_seed % (len + 1));
    // The value returned for the first part is the starting register of the second, so a CRC can
    // be continued without any conversion between the calls.
    require(soft_crc32(p + split, n - split, soft_crc32(p, split, start)) == expected);

    const uint32_t mpeg2 = bitwise_crc32_mpeg2(p, len, start);
    const uint32_t words = bitwise_crc32_mpeg2_words(p, len, start);
    const uint32_t castagnoli = bitwise_crc32c(p, len, start);
    require(crc32_mpeg2(p, n, start) == mpeg2 && crc32_mpeg2_by_table(p, n, start) == mpeg2);
    require(crc32_mpeg2_words(p, n, start) == words && crc32_mpeg2_words_by_table(p, n, start) == words);
    require(crc32c(p, n, start) == castagnoli && crc32c_by_table(p, n, start) == castagnoli);
    require(crc32_mpeg2_by_slicing(p, n, start) == mpeg2 && crc32_mpeg2_words_by_slicing(p, n, start) == words &&
            crc32c_by_slicing(p, n, start) == castagnoli);
#if defined(__x86_64__) || defined(__i386__)
    if (soft_crc32_pclmul_supported())
        require(crc32_mpeg2_pclmul(p, n, start) == mpeg2 && crc32_mpeg2_words_pclmul(p, n, start) == words);
    if (soft_crc32_vpclmul_supported())
        require(crc32_mpeg2_vpclmul(p, n, start) == mpeg2 && crc32_mpeg2_words_vpclmul(p, n, start) == words);
    if (crc32c_sse42_supported())
        require(crc32c_sse42(p, n, start) == castagnoli);
#endif
#if defined(__aarch64__)
    if (soft_crc32_arm64_crc_supported())
        require(crc32c_arm64(p, n, start) == castagnoli);
#endif
    require(crc32_mpeg2(p + split, n - split, crc32_mpeg2(p, split, start)) == mpeg2);
    require(crc32c(p + split, n - split, crc32c(p, split, start)) == castagnoli);
    // The word variant is split only at a multiple of 4, so that no word is divided between the
    // two calls: a split of 7 becomes 4. Leftover bytes at the end of the data all fall to the
    // second call.
    const int word_split = split & ~3;
    require(crc32_mpeg2_words(p + word_split, n - word_split, crc32_mpeg2_words(p, word_split, start)) == words);
    return 0;
}
