/*
 * Formats the readers' messages and address ranges through a fixed buffer, cutting longer text
 * short.
 */
#include "formats/loaded_image.h"

#include <cstdarg>
#include <cstdio>

std::string format_text(const char* pattern, ...)
{
    char text[512];
    va_list args;
    va_start(args, pattern);
    std::vsnprintf(text, sizeof text, pattern, args);
    va_end(args);
    return text;
}

std::string range_text(unsigned long long address, unsigned long long size)
{
    // The end is inclusive: 4 bytes at 0x100 end at 0x103.
    return format_text("0x%08llx-0x%08llx", address, address + size - (size > 0 ? 1 : 0));
}
