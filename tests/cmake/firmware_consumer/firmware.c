/* The firmware of the tests: a stand-alone program whose data holds the
 * version that the build folder's version.h gives, so a test can change it
 * and have it relinked, and a length field. */
#include "version.h"

const char firmware_version[] = FIRMWARE_VERSION;

/* The sealed image's size, which LENGTH_SYMBOL writes in. */
const unsigned int image_length = 0;

void _start(void)
{
    for (;;) {
    }
}
