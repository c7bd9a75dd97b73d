/*
 * Checks signature and length before decoding, so *suffix stays untouched on failure.
 */
#include "formats/dfu_suffix.h"
#include "crc/byte_order.h"

bool read_dfu_suffix(const unsigned char* last16, DfuSuffix* suffix)
{
    const unsigned char* s = last16;
    if (s[8] != 'U' || s[9] != 'F' || s[10] != 'D' || s[11] != kDfuSuffixBytes)
        return false;
    // Low byte first: 0x34 then 0x12 gives 0x1234.
    auto u16 = [s](size_t at) { return static_cast<unsigned short>(s[at] | s[at + 1] << 8); };
    *suffix = DfuSuffix{u16(0), u16(2), u16(4), u16(6), load_le32(s + 12)};
    return true;
}
