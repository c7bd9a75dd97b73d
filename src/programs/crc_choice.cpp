/*
 * Initialises the CRC code and, when that fails, tells the user which implementations would work
 * here, asking each one's supported() so that unusable ones are not listed.
 */
#include "programs/crc_choice.h"
#include "crc/soft_crc32.h"

#include <cstddef>
#include <cstdio>

bool start_crc(const char* program)
{
    if (soft_crc32_init())
        return true;
    std::fprintf(stderr, "%s: TAILSUM_CRC=%s: not a CRC-32 implementation that this processor runs; it runs:",
                 program, soft_crc32_requested());
    size_t count;
    const Crc32Implementation* impl = soft_crc32_implementations(&count);
    for (size_t i = 0; i < count; i++)
        if (impl[i].supported())
            std::fprintf(stderr, " %s", impl[i].name);
    std::fprintf(stderr, "\n");
    return false;
}
