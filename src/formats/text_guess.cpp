/*
 * Scans a bounded prefix once, giving up at the first NUL.
 */
#include "formats/text_guess.h"

bool looks_like_text_lines(const unsigned char* data, size_t size)
{
    const size_t n = size < kTextGuessBytes ? size : kTextGuessBytes;
    bool has_line_feed = false;
    size_t others = 0;
    for (size_t i = 0; i < n; i++) {
        const unsigned char c = data[i];
        if (c == 0)
            return false;
        if (c == '\n')
            has_line_feed = true;
        else if (!(c >= 0x20 && c < 0x7F) && c != '\t' && c != '\r')
            others++;
    }
    // In 1024 bytes, 64 others pass and 65 fail; empty data has no line feed.
    return has_line_feed && others * 16 <= n;
}
