// The programs' own library: names and messages made safe to print, their
// lines on standard error under the program's name, JSON strings, and the
// close of standard output.
#ifndef TAILSUM_PROGRAM_MESSAGES_H
#define TAILSUM_PROGRAM_MESSAGES_H

#include <cstdarg>
#include <cstddef>
#include <string>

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

// Sets, once at the start, the name that begins each message line, and
// whether a line that holds an escape starts with a backslash before it (as
// checksum verifiers mark such lines).
void set_program_name(const char* name, bool mark_escaped_lines);

// One line on standard error: the program's name, ": ", and the message made
// from the printf pattern, printable as above as a whole, so that every name
// in it is escaped. Standard output is flushed first, so that through one
// pipe the lines come in the order they were written.
void program_message(const char* pattern, ...) __attribute__((format(printf, 1, 2)));
void program_vmessage(const char* pattern, va_list args);

// The text that the printf pattern makes of its arguments.
std::string formatted_text(const char* pattern, va_list args);

// text written to standard error as it is, after flushing standard output.
void write_standard_error(const char* text);

// Writes out and closes standard output as coreutils' programs do at exit:
// output that could not be written, at any point, is reported once ("NAME:
// write error") and makes the status at least 1. A standard output closed
// from the start is no error while nothing was written to it.
int close_standard_output(int status);

#endif
