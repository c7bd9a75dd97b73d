/* Cycles per byte of the device check on AVR, counted by Timer1 at the CPU
 * clock (no prescaler) under simavr: each call over LENGTH bytes less the same
 * call over 0 bytes. Prints through USART0 (tests/device/avr_usart.c). Built and run by
 * bench/avr_cycles.sh. */
#include <avr/io.h>
#include <avr/pgmspace.h>
#include <stdint.h>
#include <stdio.h>

#include "tailsum_image.h"

/* The slowest variant stays below 65536 cycles, the timer's range. */
#define LENGTH 128u

static uint8_t buffer[LENGTH];

static uint16_t ram_cycles(size_t len)
{
    uint16_t start = TCNT1;
    uint32_t crc = tailsum_crc32(0, buffer, len);
    uint16_t end = TCNT1;
    __asm__ __volatile__("" : : "r"(crc));
    return (uint16_t)(end - start);
}

static uint16_t flash_cycles(uint32_t len)
{
    uint16_t start = TCNT1;
    uint32_t crc = tailsum_crc32_PF(0, 0x100, len);
    uint16_t end = TCNT1;
    __asm__ __volatile__("" : : "r"(crc));
    return (uint16_t)(end - start);
}

int main(void)
{
    unsigned i;
    for (i = 0; i < LENGTH; i++)
        buffer[i] = (uint8_t)(i * 7u + 1u);
    TCCR1A = 0;
    TCCR1B = _BV(CS10);
    {
        uint16_t ram = (uint16_t)(ram_cycles(LENGTH) - ram_cycles(0));
        uint16_t flash = (uint16_t)(flash_cycles(LENGTH) - flash_cycles(0));
        printf("cycles per byte: RAM %u.%02u, flash %u.%02u\n", ram / LENGTH, (ram % LENGTH) * 100u / LENGTH,
               flash / LENGTH, (flash % LENGTH) * 100u / LENGTH);
    }
    return 0;
}
