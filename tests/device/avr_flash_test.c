/* A sealed image kept in the program memory of an AVR, checked where it is
 * through tailsum_image_is_sealed_PF and tailsum_crc32_PF, against the RAM
 * functions on a copy of it. The image is linked in as the section
 * .progmem.image with the symbols image_start and image_end (the test
 * script makes it from a file sealed by tailsum); prints each failure, the
 * image's address, then "N passed, N failed". */
#include "tailsum_image.h"

#include <avr/pgmspace.h>
#include <stdio.h>

#ifndef IMAGE_CAPACITY
#define IMAGE_CAPACITY 1024 /* bytes of RAM for the copy */
#endif

extern const unsigned char image_start[] PROGMEM;
extern const unsigned char image_end[] PROGMEM;

static unsigned char copy[IMAGE_CAPACITY];
static unsigned passed, failed;

static void expect(int ok, const char *what, uint32_t a, uint32_t b)
{
    if (ok) {
        passed++;
        return;
    }
    failed++;
    printf("FAIL %s (0x%lx, %lu)\n", what, (unsigned long)a, (unsigned long)b);
}

int main(void)
{
    uint32_t address = pgm_get_far_address(image_start);
    uint32_t len = pgm_get_far_address(image_end) - address;
    /* offset, length, start register: pieces compared with the RAM copy. */
    static const struct {
        uint32_t offset, len, start;
    } pieces[] = {
        {0, 0, 0x12345678u}, {0, 1, 0}, {1, 7, 0xFFFFFFFFu}, {3, 300, 0xDEADBEEFu}, {0, 0xFFFF, 0}, {5, 0xFFFF, 1},
    };
    /* Ranges not within the part's flash (0 to FLASHEND), refused unread:
     * on the part the address lines wrap onto the flash from 0, and under
     * simavr the bytes past it read as zeros, which are sealed from 0. */
    const uint32_t flash = (uint32_t)FLASHEND + 1u;
#if defined(__AVR_HAVE_ELPM__)
    const uint32_t reach = 0x1000000u; /* of ELPM */
#else
    const uint32_t reach = 0x10000u; /* of LPM */
#endif
    const struct {
        uint32_t address, len;
        const char *what;
    } outside[] = {
        {address + flash, len, "the image one flash size up rejected"},
        {flash - 100u, 200u, "a range across the end of flash rejected"},
        {2u * flash - 256u, 256u, "256 bytes at twice the flash size less 256 rejected"},
        {address + reach, len, "the image beyond the reach of the reads rejected"},
    };
    unsigned i;

    printf("image at 0x%lx, %lu bytes\n", (unsigned long)address, (unsigned long)len);
    if (len > sizeof copy || len < 16) {
        printf("FAIL the image does not fit the copy: %lu bytes\n", (unsigned long)len);
        return 1;
    }
    memcpy_PF(copy, address, (size_t)len);

    expect(tailsum_image_is_sealed_PF(address, len), "sealed image accepted", address, len);
    expect(tailsum_image_is_sealed(copy, (size_t)len), "RAM copy accepted", address, len);
    expect(tailsum_crc32_PF(0, address, len) == 0, "CRC of the sealed image is 0", address, len);
    expect(!tailsum_image_is_sealed_PF(address, len - 1), "one byte short rejected", address, len - 1);
    expect(!tailsum_image_is_sealed_PF(address + 1, len - 1), "from an offset start rejected", address + 1,
           len - 1);
    expect(!tailsum_image_is_sealed_PF(address, 4), "4 bytes rejected", address, 4);
    for (i = 0; i < sizeof outside / sizeof outside[0]; i++)
        expect(!tailsum_image_is_sealed_PF(outside[i].address, outside[i].len), outside[i].what, outside[i].address,
               outside[i].len);
    for (i = 0; i < sizeof pieces / sizeof pieces[0]; i++) {
        uint32_t offset = pieces[i].offset, n = pieces[i].len < len - offset ? pieces[i].len : len - offset;
        expect(tailsum_crc32_PF(pieces[i].start, address + offset, n) ==
                   tailsum_crc32(pieces[i].start, copy + offset, (size_t)n),
               "CRC of a piece as of the RAM copy", address + offset, n);
    }
    printf("%u passed, %u failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
