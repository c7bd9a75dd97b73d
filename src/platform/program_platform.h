// What the programs need of the operating system beyond files: their entry
// point, what their standard streams hold, and how paths are spelt.
#ifndef TAILSUM_PROGRAM_PLATFORM_H
#define TAILSUM_PROGRAM_PLATFORM_H

#include <cstdio>

#ifdef _WIN32
#include "platform/windows/wide_api.h"

// A program's entry: on Windows wmain, whose UTF-16 arguments entry gets in
// UTF-8 (see run_with_utf8_arguments); elsewhere main. A program ends with
// TAILSUM_PROGRAM_ENTRY(entry), entry being its int entry(int argc, char** argv).
#define TAILSUM_PROGRAM_ENTRY(entry) \
    int wmain(int argc, wchar_t** argv) { return run_with_utf8_arguments(argc, argv, entry); }

// A backslash separates the folders of a path.
constexpr bool kBackslashSeparatesPaths = true;

// True when stream holds written bytes not yet handed to the system: in the
// Windows C runtime's FILE, the buffer up to the write position.
inline bool output_pending(FILE* stream) { return stream->_ptr != stream->_base; }
#else
#include <stdio_ext.h>

#define TAILSUM_PROGRAM_ENTRY(entry) \
    int main(int argc, char** argv) { return entry(argc, argv); }

// A backslash is a byte of a name like any other.
constexpr bool kBackslashSeparatesPaths = false;

inline bool output_pending(FILE* stream) { return __fpending(stream) != 0; }
#endif

#endif
