/* Checks a sealed image on the device: a bootloader or an updater runs the
 * sealing CRC over the image and its 4-byte trailer and expects 0.
 *
 * The CRC: width 32, polynomial 0x04C11DB7 (0xEDB88320 reflected), input and
 * output reflected, register started at 0, no final XOR; "123456789" gives
 * 0x2DFD2D88. The usual CRC-32 (zlib, IEEE 802.3) starts at 0xFFFFFFFF and
 * inverts its result, so it rejects every good image. On a host, Python's
 * zlib.crc32(data, 0xFFFFFFFF) ^ 0xFFFFFFFF gives this register from 0. A
 * CRC unit left at its default settings usually computes the usual CRC-32
 * or an unreflected one; it fits only set to start at 0, reflect input and
 * output, and skip the final XOR.
 *
 * C99, freestanding: no library calls, no heap, no writable global state,
 * bytes read one at a time (no unaligned loads, right on either byte order).
 * Compile tailsum_image.c with one of (nothing: a 16-entry table, 64 bytes)
 * TAILSUM_IMAGE_SMALL (bit by bit, no table) or TAILSUM_IMAGE_FAST (a
 * 256-entry table, 1 KiB of constants). Where the compiler targets ARMv8's
 * CRC32 instructions (__ARM_FEATURE_CRC32), the default and FAST use them.
 * On AVR the tables are in program memory (<avr/pgmspace.h>): no RAM.
 */
#ifndef TAILSUM_IMAGE_H
#define TAILSUM_IMAGE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Feeds len bytes at data into the register crc and returns the register;
 * data may be NULL when len is 0. A sealed image gives 0 from 0. */
uint32_t tailsum_crc32(uint32_t crc, const void *data, size_t len);

/* True when image holds at least 5 bytes (one byte and the trailer) and the
 * CRC of all len bytes from 0 is 0. */
bool tailsum_image_is_sealed(const void *image, size_t len);

#if defined(__AVR__)
/* On AVR, for an image in program memory (flash), which is not data:
 * address is its byte address as pgm_get_far_address() gives it; parts with
 * more than 64 KiB of flash read it with ELPM, the others with LPM. The same
 * results as the functions above on the same bytes. The image check is
 * false, reading nothing, for a range not within the part's flash (0 to
 * FLASHEND of <avr/io.h>). tailsum_crc32_PF cannot refuse: it reads such a
 * range anyway, and the bytes past FLASHEND are not the image (on the part
 * the address wraps onto the flash from 0; a simulator may give zeros,
 * whose CRC from 0 is 0), so its result there is meaningless: check
 * address <= FLASHEND + 1 and len <= FLASHEND + 1 - address before. */
uint32_t tailsum_crc32_PF(uint32_t crc, uint32_t address, uint32_t len);
bool tailsum_image_is_sealed_PF(uint32_t address, uint32_t len);
#endif

/* For an image read in pieces (SPI flash, a download): init, update with
 * each piece in order, then final gives the verdict of
 * tailsum_image_is_sealed on all the bytes fed. Holds no pointers, so it
 * can be copied. */
typedef struct {
    uint32_t crc;  /* the register over the bytes fed, from 0 */
    size_t length; /* bytes fed; stays at SIZE_MAX once it gets there */
} tailsum_image_check;

void tailsum_image_check_init(tailsum_image_check *check);
void tailsum_image_check_update(tailsum_image_check *check, const void *data, size_t len);
bool tailsum_image_check_final(const tailsum_image_check *check);

#ifdef __cplusplus
}
#endif

#endif
