// Whether a file's first bytes read as lines of text: the guess that tells a
// user that an input taken as raw bytes may be a text format this program
// does not read. A pure function over a buffer.
#ifndef TAILSUM_TEXT_GUESS_H
#define TAILSUM_TEXT_GUESS_H

#include <cstddef>

// How many of a file's first bytes looks_like_text_lines reads.
const size_t kTextGuessBytes = 1024;

// True when the first kTextGuessBytes of data (all of it when shorter) hold
// a line feed, no NUL byte, and at most one byte in 16 other than printable
// ASCII, tab, CR and LF (room for a few UTF-8 letters in a comment).
// Firmware images hold NUL bytes or control bytes in their first bytes
// almost always (vector tables, small constants); a text file holds none.
bool looks_like_text_lines(const unsigned char* data, size_t size);

#endif
