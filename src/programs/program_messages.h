// The programs' own library: their lines on standard error under the
// program's name, printable as formats/text_escapes.h makes names, and the
// close of standard output.
#ifndef TAILSUM_PROGRAM_MESSAGES_H
#define TAILSUM_PROGRAM_MESSAGES_H

#include "formats/text_escapes.h"

#include <cstdarg>
#include <string>

// Sets, once at the start, the name that begins each message line, and
// whether a line that holds an escape starts with a backslash before it (as
// checksum verifiers mark such lines).
void set_program_name(const char* name, bool mark_escaped_lines);

// One line on standard error: the program's name, ": ", and the message made
// from the printf pattern, printable as printable_text makes it, so that every name
// in it is escaped. Standard output is flushed first, so that through one
// pipe the lines come in the order they were written.
void program_message(const char* pattern, ...) __attribute__((format(printf, 1, 2)));
void program_vmessage(const char* pattern, va_list args);

// text written to standard error as it is, after flushing standard output.
void write_standard_error(const char* text);

// Writes out and closes standard output as coreutils' programs do at exit:
// output that could not be written, at any point, is reported once ("NAME:
// write error") and makes the status at least 1. A standard output closed
// from the start is no error while nothing was written to it.
int close_standard_output(int status);

#endif
