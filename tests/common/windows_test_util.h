// The test helpers of test_util.h on Windows, made of Win32 calls and the
// programs' own file helpers, so that they take UTF-8 paths of any length.
#ifndef TAILSUM_WINDOWS_TEST_UTIL_H
#define TAILSUM_WINDOWS_TEST_UTIL_H

#include "platform/file_helpers.h"
#include "platform/windows/wide_api.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <io.h>
#include <string>
#include <unistd.h>
#include <vector>
#include <windows.h>
// For 16-bit code, windows.h makes far and near nothing; the tests use them
// as names.
#undef far
#undef near

// Names in a folder, sorted, without "." and "..".
inline std::vector<std::string> directory_entries(const std::string& path)
{
    std::vector<std::string> names;
    WIN32_FIND_DATAW entry;
    HANDLE find = FindFirstFileW(windows_path((path + "/*").c_str()).c_str(), &entry);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            std::string name = utf8_of(entry.cFileName);
            if (name != "." && name != "..")
                names.push_back(name);
        } while (FindNextFileW(find, &entry));
        FindClose(find);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Removes path and, when it is a folder, all it holds; what cannot go stays.
inline void remove_tree(const std::string& path)
{
    DWORD attributes = GetFileAttributesW(windows_path(path.c_str()).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return;
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        DeleteFileW(windows_path(path.c_str()).c_str());
        return;
    }
    for (const std::string& name : directory_entries(path))
        remove_tree(path + "/" + name);
    RemoveDirectoryW(windows_path(path.c_str()).c_str());
}

inline bool make_directory(const std::string& path)
{
    return CreateDirectoryW(windows_path(path.c_str()).c_str(), nullptr) != 0;
}

// A fresh folder under base (by default the user's temporary folder), with
// forward slashes, removed with its contents at the end.
struct TempDir {
    std::string path;
    explicit TempDir(const char* base = nullptr)
    {
        std::string root;
        if (base != nullptr) {
            root = base;
        } else {
            wchar_t temp[MAX_PATH + 1];
            DWORD length = GetTempPathW(MAX_PATH + 1, temp);
            root = utf8_of(std::wstring(temp, length).c_str());
        }
        std::replace(root.begin(), root.end(), '\\', '/');
        while (root.size() > 1 && root.back() == '/')
            root.pop_back();
        for (unsigned n = GetCurrentProcessId() * 7919u + GetTickCount();; n++) {
            path = root + "/tailsum-test-" + std::to_string(n);
            if (make_directory(path))
                break;
            if (GetLastError() != ERROR_ALREADY_EXISTS) {
                ADD_FAILURE() << "cannot make a folder in " << root;
                break;
            }
        }
    }
    ~TempDir() { remove_tree(path); }
    std::string operator/(const std::string& name) const { return path + "/" + name; }
};

inline bool file_exists(const std::string& path)
{
    return GetFileAttributesW(windows_path(path.c_str()).c_str()) != INVALID_FILE_ATTRIBUTES;
}

inline std::string read_file(const std::string& path)
{
    std::string bytes;
    int fd = open_file(path.c_str(), O_RDONLY);
    if (fd < 0)
        return bytes;
    char block[65536];
    for (long long got; (got = read_from(fd, block, sizeof block, -1)) > 0;)
        bytes.append(block, static_cast<size_t>(got));
    close(fd);
    return bytes;
}

inline void write_file(const std::string& path, const std::string& bytes)
{
    ASSERT_EQ(WriteFile(path.c_str(), bytes.data(), static_cast<int>(bytes.size())), static_cast<int>(bytes.size()))
        << path;
}

// A file of the given length, extended without writing (sparse under wine).
inline void make_sparse_file(const std::string& path, long long length)
{
    int fd = open_file(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(_chsize_s(fd, length), 0);
    close(fd);
}


#ifdef TAILSUM_BIN
// RunResult and RunConditions: test_util.h.

// One argument of a command line as the C runtime splits it again.
inline std::wstring quoted_argument(const std::string& argument)
{
    std::wstring wide = wide_of(argument.c_str());
    if (!wide.empty() && wide.find_first_of(L" \t\n\v\"") == std::wstring::npos)
        return wide;
    std::wstring out = L"\"";
    size_t backslashes = 0;
    for (wchar_t c : wide) {
        if (c == L'\\') {
            backslashes++;
            continue;
        }
        out.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
        backslashes = 0;
        out += c;
    }
    out.append(2 * backslashes, L'\\');
    return out + L"\"";
}

inline HANDLE inheritable_file(const std::string& path, DWORD access, DWORD disposition)
{
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    return CreateFileW(windows_path(path.c_str()).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                       disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Runs program with standard input on NUL (or a pipe that delivers input, or
// a file that conditions name),
// standard output and error to files in dir, so the source always opens as
// descriptor 3. The program is a Windows one: it runs without the emulator
// that runs this test.
inline RunResult run_program(const std::string& program, const TempDir& dir, const std::vector<std::string>& args,
                             const std::vector<std::string>& extra_env = {}, RunConditions conditions = {},
                             const std::string* input = nullptr)
{
    RunResult r = {-1, "", ""};
    if (!extra_env.empty() || conditions.file_size != 0 || conditions.sigbus_blocked ||
        conditions.stdout_without_reader || conditions.stdout_fd >= 0 || conditions.stderr_fd >= 0) {
        ADD_FAILURE() << "a condition that only Linux runs have";
        return r;
    }
    const std::string out_path = dir / ".stdout";
    const std::string err_path = dir / ".stderr";
    std::wstring command = quoted_argument(program);
    for (const std::string& a : args)
        command += L" " + quoted_argument(a);

    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE in_read = INVALID_HANDLE_VALUE, in_write = INVALID_HANDLE_VALUE;
    if (input != nullptr) {
        if (!CreatePipe(&in_read, &in_write, &inherit, 0))
            ADD_FAILURE() << "CreatePipe failed";
        SetHandleInformation(in_write, HANDLE_FLAG_INHERIT, 0);
    } else if (conditions.stdin_path != nullptr) {
        in_read = inheritable_file(conditions.stdin_path, GENERIC_READ, OPEN_EXISTING);
        LARGE_INTEGER at;
        at.QuadPart = conditions.stdin_offset;
        if (in_read == INVALID_HANDLE_VALUE || !SetFilePointerEx(in_read, at, nullptr, FILE_BEGIN))
            ADD_FAILURE() << "cannot open " << conditions.stdin_path << " at " << conditions.stdin_offset;
    } else {
        in_read = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                              nullptr);
    }
    HANDLE out = inheritable_file(conditions.stdout_path != nullptr ? conditions.stdout_path : out_path,
                                  GENERIC_WRITE, CREATE_ALWAYS);
    HANDLE err = inheritable_file(err_path, GENERIC_WRITE, CREATE_ALWAYS);
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in_read;
    startup.hStdOutput = out;
    startup.hStdError = err;
    PROCESS_INFORMATION process = {};
    // Under load, wine's process start now and then fails with
    // ERROR_INTERNAL_ERROR (1359) before the program runs: it is tried again.
    BOOL started = FALSE;
    for (int attempt = 0; attempt < 5 && !started; attempt++) {
        if (attempt > 0)
            Sleep(100);
        started = CreateProcessW(windows_path(program.c_str()).c_str(), &command[0], nullptr, nullptr, TRUE, 0,
                                 nullptr, nullptr, &startup, &process);
        if (!started && GetLastError() != ERROR_INTERNAL_ERROR)
            break;
    }
    CloseHandle(in_read);
    CloseHandle(out);
    CloseHandle(err);
    if (!started) {
        ADD_FAILURE() << "cannot start " << program << ": error " << GetLastError();
        if (in_write != INVALID_HANDLE_VALUE)
            CloseHandle(in_write);
        return r;
    }
    if (input != nullptr) {
        // The reader may stop early; its end closes when it exits.
        for (size_t done = 0; done < input->size();) {
            DWORD chunk = static_cast<DWORD>(std::min<size_t>(input->size() - done, 1 << 16));
            DWORD written = 0;
            if (!::WriteFile(in_write, input->data() + done, chunk, &written, nullptr) || written == 0)
                break;
            done += written;
        }
        CloseHandle(in_write);
    }
    if (WaitForSingleObject(process.hProcess, conditions.seconds > 0 ? conditions.seconds * 1000 : INFINITE) !=
        WAIT_OBJECT_0) {
        TerminateProcess(process.hProcess, 1014);
        WaitForSingleObject(process.hProcess, INFINITE);
    }
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    r.status = static_cast<int>(code);
    r.out = read_file(out_path);
    r.err = read_file(err_path);
    remove_tree(out_path);
    remove_tree(err_path);
    return r;
}
#endif

#endif
