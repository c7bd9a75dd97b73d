// The Windows half of the path rules: names compared as the file system
// compares them (without case), and the final path of a name as the system
// resolves it.
#include "platform/paths.h"
#include "platform/windows/wide_api.h"

#include <windows.h>

// Windows names a file in any case: compare names as the file system does.
bool same_file_name(const std::string& a, const std::string& b)
{
    std::wstring wide_a = wide_of(a.c_str()), wide_b = wide_of(b.c_str());
    return CompareStringOrdinal(wide_a.c_str(), static_cast<int>(wide_a.size()), wide_b.c_str(),
                                static_cast<int>(wide_b.size()), TRUE) == CSTR_EQUAL;
}

bool names_own_descriptor(const char*, int*) { return false; }

// The system makes the full path of a device's name a \\.\ path, as it
// opens it: \\.\NUL, \\.\CON, \\.\COM1, \\.\C: (a volume), and named pipes
// under \\.\pipe\. A longer \\.\ path (\\.\C:\name) may be a file, which its
// status tells.
bool names_device(const char* path)
{
    std::wstring full = full_path_of(windows_path(path));
    if (full.compare(0, 4, L"\\\\.\\") != 0)
        return false;
    std::wstring rest = full.substr(4);
    return rest.find(L'\\') == std::wstring::npos ||
           (rest.size() > 5 && CompareStringOrdinal(rest.c_str(), 5, L"pipe\\", 5, TRUE) == CSTR_EQUAL);
}

namespace {

// A path as the programs write it: forward slashes, without the \\?\ prefix,
// which windows_path adds again where it is needed.
std::string plain_path(std::wstring path)
{
    if (path.compare(0, 8, L"\\\\?\\UNC\\") == 0)
        path = L"\\\\" + path.substr(8);
    else if (path.compare(0, 4, L"\\\\?\\") == 0)
        path = path.substr(4);
    std::string utf8 = utf8_of(path.c_str());
    for (char& c : utf8)
        if (c == '\\')
            c = '/';
    return utf8;
}

// The final path of a file or folder that exists, its links followed, as
// the system names it (GetFinalPathNameByHandle).
bool existing_final_path(const std::string& path, std::string* final)
{
    HANDLE handle = open_shared_handle(path.c_str(), FILE_READ_ATTRIBUTES, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
    if (handle == INVALID_HANDLE_VALUE)
        return false;
    std::wstring name(MAX_PATH, L'\0');
    DWORD length = GetFinalPathNameByHandleW(handle, &name[0], static_cast<DWORD>(name.size()), FILE_NAME_NORMALIZED);
    if (length >= name.size()) {
        name.resize(length);
        length = GetFinalPathNameByHandleW(handle, &name[0], static_cast<DWORD>(name.size()), FILE_NAME_NORMALIZED);
    }
    CloseHandle(handle);
    if (length == 0 || length >= name.size())
        return false;
    name.resize(length);
    *final = plain_path(name);
    return true;
}

// The final path of a full path: of the file where it exists, otherwise of
// its folder (as far as that exists) and its name as it is written.
bool resolve_full_path(const std::string& full, std::string* final, int depth)
{
    if (existing_final_path(full, final))
        return true;
    size_t slash = full.find_last_of('/');
    if (slash == std::string::npos || slash + 1 == full.size() || depth > 64)
        return false;
    std::string folder = full.substr(0, slash), resolved;
    if (folder.empty() || folder.back() == ':' || folder == "/")
        folder += '/';
    if (folder == full || !resolve_full_path(folder, &resolved, depth + 1))
        return false;
    *final = resolved + (resolved.back() == '/' ? "" : "/") + full.substr(slash + 1);
    return true;
}

}  // namespace

bool final_path(const char* path, std::string* final)
{
    std::wstring full = full_path_of(windows_path(path));
    if (full.empty())
        return false;
    std::string plain = plain_path(full);
    while (plain.size() > 1 && plain.back() == '/' && plain[plain.size() - 2] != ':')
        plain.pop_back();
    return resolve_full_path(plain, final, 0);
}

// The system resolves "." and ".." by the letters, before any link.
bool final_folder(const char* folder, std::string* final) { return final_path(folder, final); }
