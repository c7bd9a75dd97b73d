/* Another file of the application for the sealed ELF file for a debugger:
 * a constant of its own named as the length field, local to this file. The
 * global field in app.c is the one that --length-symbol fills. */
#include <stdint.h>

__attribute__((used)) static const volatile uint32_t image_length = 0x12345678u;
