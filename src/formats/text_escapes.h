// Text for people and for JSON, as pure functions: printf's formatting into
// a string of any length, names and messages made safe to print on a line,
// and JSON strings.
#ifndef TAILSUM_TEXT_ESCAPES_H
#define TAILSUM_TEXT_ESCAPES_H

#include <cstdarg>
#include <cstddef>
#include <string>

// The text that the printf pattern makes of its arguments.
std::string formatted_text(const char* pattern, va_list args);

// length bytes of text as they are printed: a line feed and a carriage
// return become \n and \r, every other control byte (0x01 to 0x1F, 0x7F, and
// the bytes of C1 controls, U+0080 to U+009F in UTF-8 or lone bytes 0x80 to
// 0x9F) \ooo in octal, and a backslash \\ where it is no path separator (on
// Windows it is one, and stays as it is). *escaped is set when anything was
// escaped. Text so printed can never forge a line, nor move the cursor or
// overwrite a line on a terminal.
std::string printable_text(const char* text, size_t length, bool* escaped);

// The same for a name ending in a NUL.
std::string printable_name(const char* name, bool* escaped);

// text as a JSON string, quoted: valid UTF-8 as it is, but for " and \ and
// the control characters, escaped; a byte that is not part of valid UTF-8 as
// \u00XX, the code point of its value.
std::string json_string(const char* text);

#endif
