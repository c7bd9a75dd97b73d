/* The firmware of the tests: a stand-alone program whose data holds the
 * version that the build folder's version.h gives, so a test can change it
 * and have it relinked. */
#include "version.h"

const char firmware_version[] = FIRMWARE_VERSION;

void _start(void)
{
    for (;;) {
    }
}
