/* The bootloader: starts the application in its flash slot only when the
 * slot holds a sealed image (padded to the slot less its 4-byte trailer)
 * whose reset vector points into the slot. */
#include "tailsum_image.h"

#include <stdint.h>
#include <stdio.h>

#define VTOR (*(volatile uint32_t *)0xE000ED08u) /* vector table offset register */

/* Moves the vector table to the application's, loads its stack pointer and
 * jumps to its reset handler. Does not return. */
static void start_application(const uint32_t *vectors)
{
    VTOR = (uint32_t)vectors;
    __asm volatile("dsb\n\tisb\n\tmsr msp, %0\n\tbx %1" : : "r"(vectors[0]), "r"(vectors[1]) : "memory");
    __builtin_unreachable();
}

int main(void)
{
    const uint32_t *slot = (const uint32_t *)SLOT_ADDRESS;
    uint32_t reset = slot[1];
    if (!tailsum_image_is_sealed(slot, SLOT_SIZE)) {
        printf("boot: slot at 0x%08x is not a sealed image (CRC over %u bytes is 0x%08lx, not 0); "
               "not starting it\n",
               SLOT_ADDRESS, SLOT_SIZE, (unsigned long)tailsum_crc32(0, slot, SLOT_SIZE));
        return 1;
    }
    /* Zeros are sealed too (their CRC is 0): an empty slot must not start. */
    if (reset < SLOT_ADDRESS || reset >= SLOT_ADDRESS + SLOT_SIZE) {
        printf("boot: slot at 0x%08x is sealed but its reset vector 0x%08lx is outside it; not starting it\n",
               SLOT_ADDRESS, (unsigned long)reset);
        return 2;
    }
    printf("boot: slot at 0x%08x is sealed, starting the application\n", SLOT_ADDRESS);
    fflush(stdout);
    start_application(slot);
}
