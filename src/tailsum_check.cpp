// tailsum-check: tells whether files are sealed images, that is, whether the
// CRC-32 that tailsum uses (register from 0, no final XOR) over the whole
// file is 0, which holds exactly when its last four bytes, least significant
// first, are the CRC of the rest. The conventions are those of checksum
// verifiers: one line per file on standard output, reasons and a summary on
// standard error, status 0 when every file is sealed, 1 when any is not or
// cannot be read or the output cannot be written, 2 for a usage error.
#include "file_crc.h"
#include "file_helpers.h"
#include "soft_crc32.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#ifdef _WIN32
#include "windows_paths.h"
#else
#include <stdio_ext.h>
#endif

namespace {

const char kUsage[] = "usage: tailsum-check [-q|--quiet] [-s|--status] [--] [FILE...]\n";

// The shortest sealed image: one byte and its trailer.
constexpr unsigned long long kMinImageBytes = 5;

enum class Verdict { Sealed, NotSealed, Unreadable };

struct Options {
    bool quiet;        // no OK lines
    bool status_only;  // nothing on standard output, no summary
    std::vector<const char*> files;
};

void print_help()
{
    std::printf("%s", kUsage);
    std::printf("Checks that each FILE (standard input for - or none) is a sealed image:\n"
                "at least 5 bytes whose CRC-32 (register from 0, no final XOR) is 0.\n"
                "  -q, --quiet   do not print OK for sealed images\n"
                "  -s, --status  print nothing on standard output; the status tells\n"
                "      --help    show this help\n"
                "      --version show the version\n"
                "Exit status: 0 all sealed, 1 any not sealed or unreadable, 2 usage error.\n");
}

// Options without a short form get values beyond any character, so that
// optopt tells a short option from a long one given an argument.
enum { kFirstLongOnly = 256, kHelp = kFirstLongOnly, kVersion };

// Reports what getopt_long refused. An optopt of 0 is an unknown long
// option; one of a long option's values is that option given an argument
// (the short options never fail, so 'q' and 's' mean --quiet= and
// --status=); anything else is an unknown short option. A long option is
// named as it was given, without its argument.
void report_bad_option(int optopt_value, const char* given)
{
    const bool short_option = optopt_value != 0 && optopt_value != 'q' && optopt_value != 's' &&
                              optopt_value < kFirstLongOnly;
    if (short_option) {
        std::fprintf(stderr, "tailsum-check: unknown option '-%c'\n", optopt_value);
    } else {
        const std::string name(given, std::strcspn(given, "="));
        if (optopt_value == 0)
            std::fprintf(stderr, "tailsum-check: unknown option '%s'\n", name.c_str());
        else
            std::fprintf(stderr, "tailsum-check: option '%s' doesn't allow an argument\n", name.c_str());
    }
    std::fprintf(stderr, "%s", kUsage);
}

// Parses the command line into *options. Returns -1 to go on, or the exit
// status to end with at once (help, version, usage error).
int parse_arguments(int argc, char** argv, Options* options)
{
    static const option long_options[] = {
        {"quiet", no_argument, nullptr, 'q'},   {"status", no_argument, nullptr, 's'},
        {"help", no_argument, nullptr, kHelp},  {"version", no_argument, nullptr, kVersion},
        {nullptr, 0, nullptr, 0},
    };
    *options = Options{false, false, {}};
    opterr = 0;  // the messages below name the program as it is called
    for (int c; (c = getopt_long(argc, argv, "qs", long_options, nullptr)) != -1;) {
        switch (c) {
        case 'q':
            options->quiet = true;
            break;
        case 's':
            options->status_only = true;
            break;
        case kHelp:
            print_help();
            return 0;
        case kVersion:
            std::printf("tailsum-check %s\n", TAILSUM_VERSION);
            return 0;
        default:
            report_bad_option(optopt, argv[optind - 1]);
            return 2;
        }
    }
    for (int i = optind; i < argc; i++)
        options->files.push_back(argv[i]);
    if (options->files.empty())
        options->files.push_back("-");
    return -1;
}

// A name as it is printed at the start of a line: one holding a backslash,
// a line feed or a carriage return gets them as \\, \n and \r, and *escaped
// is set so that the line starts with a backslash. A name can then never
// forge a line, nor overwrite one on a terminal.
std::string printable_name(const char* name, bool* escaped)
{
    std::string out;
    *escaped = false;
    for (const char* p = name; *p != '\0'; p++) {
        switch (*p) {
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            out += *p;
            continue;
        }
        *escaped = true;
    }
    return out;
}

// Reads the file (standard input for "-") and tells whether it is sealed.
// A file that cannot be opened or read gets its reason on standard error.
Verdict check_file(const char* name)
{
    const bool is_stdin = std::strcmp(name, "-") == 0;
    int fd = is_stdin ? STDIN_FILENO : open_file(name, O_RDONLY);
    unsigned long long length = 0;
    unsigned int crc = 0;
    int error = fd < 0 ? errno : 0;
    if (error == 0) {
        FileStatus st;
        if (!is_stdin && status_of_descriptor(fd, &st) && S_ISREG(st.st_mode)) {
            const unsigned long long size = static_cast<unsigned long long>(st.st_size);
            error = crc_of_regular_file(fd, size, crc_parts_for(size), &length, &crc);
        } else
            error = crc_of_stream(fd, &length, &crc);
    }
    if (fd >= 0 && !is_stdin)
        close(fd);
    if (error != 0) {
        bool escaped;
        const std::string printable = printable_name(name, &escaped);
        std::fprintf(stderr, "%stailsum-check: %s: %s\n", escaped ? "\\" : "", printable.c_str(),
                     std::strerror(error));
        return Verdict::Unreadable;
    }
    return length >= kMinImageBytes && crc == 0 ? Verdict::Sealed : Verdict::NotSealed;
}

void print_verdict(const char* name, Verdict verdict, const Options& options)
{
    if (options.status_only || (options.quiet && verdict == Verdict::Sealed))
        return;
    static const char* const words[] = {"OK", "FAILED", "FAILED open or read"};
    bool escaped;
    const std::string printable = printable_name(name, &escaped);
    std::printf("%s%s: %s\n", escaped ? "\\" : "", printable.c_str(), words[static_cast<int>(verdict)]);
}

// Checks every file, then prints a line for each and, when any failed, the
// summary. Returns the exit status.
int check_files(const Options& options)
{
    soft_crc32_init();
    std::vector<Verdict> verdicts;
    for (const char* name : options.files)
        verdicts.push_back(check_file(name));
    size_t failed = 0;
    for (size_t i = 0; i < verdicts.size(); i++) {
        print_verdict(options.files[i], verdicts[i], options);
        failed += verdicts[i] != Verdict::Sealed;
    }
    if (failed > 0 && !options.status_only)
        std::fprintf(stderr, "tailsum-check: WARNING: %zu of %zu images did NOT match\n", failed, verdicts.size());
    return failed > 0 ? 1 : 0;
}

// True when stream holds written bytes not yet handed to the system.
#ifdef _WIN32
// The Windows C runtime's FILE: the buffer up to the write position.
bool output_pending(FILE* stream) { return stream->_ptr != stream->_base; }
#else
bool output_pending(FILE* stream) { return __fpending(stream) != 0; }
#endif

// Writes out and closes standard output as coreutils' programs do at exit:
// output that could not be written, at any point, is reported once and
// makes the status 1 (a usage error keeps its 2). A standard output closed
// from the start is no error while nothing was written to it.
int close_standard_output(int status)
{
    const bool pending = output_pending(stdout);
    const bool failed_before = std::ferror(stdout) != 0;
    const bool close_failed = std::fclose(stdout) != 0 && (pending || errno != EBADF);
    if (!failed_before && !close_failed)
        return status;
    // A failure that the close did not repeat left no reason behind.
    if (close_failed)
        std::fprintf(stderr, "tailsum-check: write error: %s\n", std::strerror(errno));
    else
        std::fprintf(stderr, "tailsum-check: write error\n");
    return status > 1 ? status : 1;
}

}  // namespace

static int run(int argc, char** argv)
{
    Options options;
    int status = parse_arguments(argc, argv, &options);
    if (status < 0)
        status = check_files(options);
    return close_standard_output(status);
}

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) { return run_with_utf8_arguments(argc, argv, run); }
#else
int main(int argc, char** argv) { return run(argc, argv); }
#endif
