/*
 * Formats text of unknown length and escapes text for a printed line or a JSON string. Both
 * escapers walk the bytes with utf8_sequence, which gives the length and code point of a valid
 * sequence or 0 for a byte that starts none. They copy harmless sequences whole and differ in how
 * they write the others: byte by byte for printing, by code point for JSON.
 */
#include "formats/text_escapes.h"

#include "platform/program_platform.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// The length of the valid UTF-8 sequence at p, of at most available bytes
// (shortest form, no surrogates, at most U+10FFFF), or 0; its code point in
// *code_point.
size_t utf8_sequence(const unsigned char* p, size_t available, unsigned* code_point)
{
    if (p[0] < 0x80) {
        *code_point = p[0];
        return 1;
    }
    size_t n = p[0] >= 0xF0 ? 4 : p[0] >= 0xE0 ? 3 : p[0] >= 0xC0 ? 2 : 0;
    if (n == 0 || p[0] > 0xF4 || n > available)
        return 0;
    // Keeps the lead byte's own bits, to which the loop adds 6 per following byte: E2 82 AC starts
    // as 2, becomes 0x82, then 0x20AC.
    unsigned c = p[0] & (0x7F >> n);
    for (size_t i = 1; i < n; i++) {
        if ((p[i] & 0xC0) != 0x80)
            return 0;
        c = c << 6 | (p[i] & 0x3F);
    }
    // The least code point that needs n bytes, which refuses longer forms: C0 AF decodes to 0x2F,
    // below 0x80.
    static const unsigned kLeast[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < kLeast[n] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
        return 0;
    *code_point = c;
    return n;
}

// Control characters: C0 and DEL as bytes, C1 (U+0080 to U+009F) as UTF-8
// or as lone bytes, which a terminal may take for controls too.
bool is_control(unsigned code_point) { return code_point < 0x20 || (code_point >= 0x7F && code_point < 0xA0); }

bool is_escaped_backslash(unsigned code_point) { return code_point == '\\' && !kBackslashSeparatesPaths; }

}  // namespace

std::string formatted_text(const char* pattern, va_list args)
{
    // The measuring pass uses up args, so the writing pass needs its own copy, made beforehand. If
    // measuring fails, the result is an empty string.
    va_list again;
    va_copy(again, args);
    const int length = std::vsnprintf(nullptr, 0, pattern, args);
    std::vector<char> text(length > 0 ? static_cast<size_t>(length) + 1 : 1, '\0');
    if (length > 0)
        std::vsnprintf(text.data(), text.size(), pattern, again);
    va_end(again);
    return std::string(text.data());
}

std::string printable_text(const char* text, size_t length, bool* escaped)
{
    std::string out;
    *escaped = false;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    const unsigned char* end = p + length;
    while (p < end) {
        unsigned c;
        size_t n = utf8_sequence(p, static_cast<size_t>(end - p), &c);
        // Treated as a code point of its own value, so a lone 0x85 is escaped as a control, while
        // a lone 0xE9 is copied unchanged.
        if (n == 0) {  // a lone byte
            n = 1;
            c = *p;
        }
        if (!is_control(c) && !is_escaped_backslash(c)) {
            out.append(reinterpret_cast<const char*>(p), n);
        } else {
            *escaped = true;
            // Escapes bytes, not code points: U+0085, stored as C2 85, is printed as \302\205.
            for (size_t i = 0; i < n; i++) {
                char octal[8];
                if (p[i] == '\\' || p[i] == '\n' || p[i] == '\r')
                    std::snprintf(octal, sizeof octal, "\\%c", p[i] == '\\' ? '\\' : p[i] == '\n' ? 'n' : 'r');
                else
                    std::snprintf(octal, sizeof octal, "\\%03o", p[i]);
                out += octal;
            }
        }
        p += n;
    }
    return out;
}

std::string printable_name(const char* name, bool* escaped) { return printable_text(name, std::strlen(name), escaped); }

std::string json_string(const char* text)
{
    std::string out = "\"";
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    const unsigned char* end = p + std::strlen(text);
    while (p < end) {
        unsigned c;
        size_t n = utf8_sequence(p, static_cast<size_t>(end - p), &c);
        if (n == 0) {
            n = 1;
            c = *p;
        } else if (!is_control(c) && c != '"' && c != '\\') {
            out.append(reinterpret_cast<const char*>(p), n);
            p += n;
            continue;
        }
        char escape[8];
        if (c == '"' || c == '\\')
            std::snprintf(escape, sizeof escape, "\\%c", c);
        else if (c == '\n' || c == '\r' || c == '\t')
            std::snprintf(escape, sizeof escape, "\\%c", c == '\n' ? 'n' : c == '\r' ? 'r' : 't');
        else
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
        out += escape;
        p += n;
    }
    return out + "\"";
}
