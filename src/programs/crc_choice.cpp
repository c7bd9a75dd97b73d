// Choosing the CRC implementations when a program starts: soft_crc32_init,
// and the refusal of TAILSUM_CRC printed after the program's name.
#include "programs/crc_choice.h"
#include "crc/soft_crc32.h"

#include <cstdio>

bool start_crc(const char* program)
{
    if (soft_crc32_init())
        return true;
    std::fprintf(stderr, "%s: %s\n", program, soft_crc32_refusal().c_str());
    return false;
}
