/*
 * Converts text between UTF-8 and UTF-16 and opens files through the wide Win32 calls.
 * open_shared_handle passes its path to windows_path, which converts it with wide_of and measures
 * the full form from full_path_of to decide whether it needs the long-path prefix. Program
 * arguments go the other way, through utf8_of, before the entry function runs. No state is kept
 * here, but run_with_utf8_arguments changes the mode of the process's standard streams.
 */
#include "platform/windows/wide_api.h"

#include <cstdio>
#include <fcntl.h>
#include <initializer_list>
#include <io.h>
#include <vector>
#include <windows.h>

std::wstring wide_of(const char* utf8)
{
    // With -1 as the input length the count includes the terminating null, which the last resize
    // drops: "ab" gives 3, then 2.
    int length = MultiByteToWideChar(CP_UTF8, 0, utf8, -1, nullptr, 0);
    if (length <= 0)
        return std::wstring();
    std::wstring wide(static_cast<size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8, -1, &wide[0], length);
    wide.resize(static_cast<size_t>(length - 1));
    return wide;
}

std::string utf8_of(const wchar_t* wide)
{
    int length = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    if (length <= 0)
        return std::string();
    std::string utf8(static_cast<size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide, -1, &utf8[0], length, nullptr, nullptr);
    utf8.resize(static_cast<size_t>(length - 1));
    return utf8;
}

namespace {

// Below this length every call takes a path as it is; CreateDirectory's
// limit is 12 less than MAX_PATH.
constexpr size_t kLongPath = MAX_PATH - 12;

}  // namespace

std::wstring full_path_of(const std::wstring& path)
{
    DWORD length = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (length == 0)
        return std::wstring();
    std::wstring full(length, L'\0');
    // The first call counted the terminating null, this one does not: for C:\a they return 5 and
    // 4.
    length = GetFullPathNameW(path.c_str(), length, &full[0], nullptr);
    full.resize(length);
    return full;
}

std::wstring windows_path(const char* utf8_path)
{
    std::wstring path = wide_of(utf8_path);
    if (path.compare(0, 4, L"\\\\?\\") == 0 || path.compare(0, 4, L"\\\\.\\") == 0)
        return path;
    std::wstring full = full_path_of(path);
    if (full.empty())
        return path;
    // The full form is measured, not the path given, so a short relative name in a deep folder is
    // caught too. At 247 characters the path stays as given; at 248 it gets the prefix.
    if (full.size() < kLongPath || full.compare(0, 4, L"\\\\.\\") == 0)
        return path;
    // \\server\share\... becomes \\?\UNC\server\share\...
    if (full.compare(0, 2, L"\\\\") == 0)
        return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

HANDLE open_shared_handle(const char* utf8_path, DWORD access, DWORD disposition, DWORD flags)
{
    return CreateFileW(windows_path(utf8_path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, disposition, flags, nullptr);
}

int run_with_utf8_arguments(int argc, wchar_t** argv, int (*entry)(int argc, char** argv))
{
    std::vector<std::string> arguments;
    for (int i = 0; i < argc; i++)
        arguments.push_back(utf8_of(argv[i]));
    // Pointers are taken only once all strings are in place, as a growing vector may move them.
    std::vector<char*> pointers;
    for (std::string& argument : arguments)
        pointers.push_back(&argument[0]);
    pointers.push_back(nullptr);
    // A stream that has no handle (a program started without one) is left.
    for (FILE* stream : {stdin, stdout, stderr})
        if (_fileno(stream) >= 0)
            _setmode(_fileno(stream), _O_BINARY);
    return entry(argc, pointers.data()) & 0xFF;
}
