// Windows only: the way from UTF-8, in which the programs keep paths and
// arguments as on Linux, into the wide-character Win32 API: the text
// converted, a path for the wide file calls, the shared open, and wmain's
// arguments.
#ifndef TAILSUM_WIDE_API_H
#define TAILSUM_WIDE_API_H

#include <string>
#include <windows.h>

// UTF-8 to UTF-16 and back; an invalid sequence gives an empty string.
std::wstring wide_of(const char* utf8);
std::string utf8_of(const wchar_t* wide);

// The full (absolute) form of path, as GetFullPathNameW gives it; empty when
// it cannot be had.
std::wstring full_path_of(const std::wstring& path);

// The UTF-16 path for the wide file calls. A path whose full form is too
// long for the classic limit of 260 characters becomes that full form with
// the \\?\ prefix, which lifts the limit without any system setting.
std::wstring windows_path(const char* utf8_path);

// Opens the file or folder at the UTF-8 path with CreateFileW, shared for
// reading, writing and deleting as every open of the programs is (a file
// that another program holds without sharing fails at once), with the
// given access, disposition and flags (FILE_FLAG_BACKUP_SEMANTICS lets a
// folder open). INVALID_HANDLE_VALUE on failure, GetLastError telling why.
HANDLE open_shared_handle(const char* utf8_path, DWORD access, DWORD disposition, DWORD flags);

// Runs entry with the arguments of wmain converted to UTF-8, standard input,
// output and error in binary mode (a message's line feed stays one byte, as
// on Linux, and names go out as their UTF-8 bytes whatever the console's
// code page), and returns its status as a POSIX shell sees it: -1 is 255.
int run_with_utf8_arguments(int argc, wchar_t** argv, int (*entry)(int argc, char** argv));

#endif
