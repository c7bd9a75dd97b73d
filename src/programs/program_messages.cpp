#include "programs/program_messages.h"

#include "platform/program_platform.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// Set once by set_program_name.
const char* program_name = "tailsum";
bool escaped_lines_marked = false;
// The errno of the first failed flush of standard output before a message,
// for close_standard_output to report.
int standard_output_error = 0;

// The line "NAME: text" on standard error, text made printable.
void message_line(const std::string& text)
{
    bool escaped;
    const std::string printable = printable_text(text.data(), text.size(), &escaped);
    std::fprintf(stderr, "%s%s: %s\n", escaped && escaped_lines_marked ? "\\" : "", program_name, printable.c_str());
}

}  // namespace

void set_program_name(const char* name, bool mark_escaped_lines)
{
    program_name = name;
    escaped_lines_marked = mark_escaped_lines;
}

void program_message(const char* pattern, ...)
{
    va_list args;
    va_start(args, pattern);
    program_vmessage(pattern, args);
    va_end(args);
}

void program_vmessage(const char* pattern, va_list args)
{
    const std::string text = formatted_text(pattern, args);
    write_standard_error("");
    message_line(text);
}

void write_standard_error(const char* text)
{
    if (std::fflush(stdout) != 0 && standard_output_error == 0)
        standard_output_error = errno;
    std::fputs(text, stderr);
}

int close_standard_output(int status)
{
    const bool pending = output_pending(stdout);
    const bool failed_before = std::ferror(stdout) != 0;
    const bool close_failed = std::fclose(stdout) != 0 && (pending || errno != EBADF);
    const int error = close_failed ? errno : standard_output_error;
    if (!failed_before && !close_failed)
        return status;
    // A failure that the close did not repeat left no reason behind. Standard
    // output is closed now: these lines flush nothing first.
    if (error != 0)
        message_line(std::string("write error: ") + std::strerror(error));
    else
        message_line("write error");
    return status > 1 ? status : 1;
}
