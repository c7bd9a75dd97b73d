/* An application for the sealed ELF file for a debugger: a length field in a
 * small header after the vector table, a table aligned so that a gap lies
 * before it, initialised data copied from flash, zeroed data, and
 * thread-local data stored in flash. */
#include <stdint.h>
#include <stdio.h>

/* The sealed image's size in bytes, which tailsum-pack writes in. */
__attribute__((section(".image_header"), used)) const volatile uint32_t image_length = 0;

/* Aligned to 256 bytes in flash, after the code. */
__attribute__((section(".table"), used)) const uint32_t lookup_table[4] = {2, 3, 5, 7};

int counter = 40;      /* .data */
static int scratch;    /* .bss */

/* Thread-local data, run from RAM and stored in flash as .data is (a C
 * library's errno may be such): .tdata and .tbss. Nothing reads them. */
__thread uint32_t thread_counter = 5;
__thread uint32_t thread_scratch;

int main(void)
{
    scratch = counter + (int)lookup_table[0];
    printf("app: running, scratch %d, length field %lu\n", scratch, (unsigned long)image_length);
    return 0;
}
