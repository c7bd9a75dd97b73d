// tailsum-check: tells whether files are sealed images, that is, whether the
// CRC-32 that tailsum uses (register from 0, no final XOR) over the whole
// file is 0, which holds exactly when its last four bytes, least significant
// first, are the CRC of the rest. The conventions are those of checksum
// verifiers: one line per file on standard output, reasons and a summary on
// standard error, status 0 when every file is sealed, 1 when any is not or
// cannot be read, 2 for a usage error.
#include "file_crc.h"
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

// Parses the command line into *options. Returns -1 to go on, or the exit
// status to end with at once (help, version, usage error).
int parse_arguments(int argc, char** argv, Options* options)
{
    static const option long_options[] = {
        {"quiet", no_argument, nullptr, 'q'},   {"status", no_argument, nullptr, 's'},
        {"help", no_argument, nullptr, 'h'},    {"version", no_argument, nullptr, 'V'},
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
        case 'h':
            print_help();
            return 0;
        case 'V':
            std::printf("tailsum-check %s\n", TAILSUM_VERSION);
            return 0;
        default:
            if (optopt != 0)
                std::fprintf(stderr, "tailsum-check: unknown option '-%c'\n", optopt);
            else
                std::fprintf(stderr, "tailsum-check: unknown option '%s'\n", argv[optind - 1]);
            std::fprintf(stderr, "%s", kUsage);
            return 2;
        }
    }
    for (int i = optind; i < argc; i++)
        options->files.push_back(argv[i]);
    if (options->files.empty())
        options->files.push_back("-");
    return -1;
}

// Reads the file (standard input for "-") and tells whether it is sealed.
// A file that cannot be opened or read gets its reason on standard error.
Verdict check_file(const char* name)
{
    const bool is_stdin = std::strcmp(name, "-") == 0;
    int fd = is_stdin ? STDIN_FILENO : open(name, O_RDONLY);
    unsigned long long length = 0;
    unsigned int crc = 0;
    int error = fd < 0 ? errno : 0;
    if (error == 0) {
        struct stat st;
        if (!is_stdin && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
            const unsigned long long size = static_cast<unsigned long long>(st.st_size);
            error = crc_of_regular_file(fd, size, crc_parts_for(size), &length, &crc);
        } else
            error = crc_of_stream(fd, &length, &crc);
    }
    if (fd >= 0 && !is_stdin)
        close(fd);
    if (error != 0) {
        std::fprintf(stderr, "tailsum-check: %s: %s\n", name, std::strerror(error));
        return Verdict::Unreadable;
    }
    return length >= kMinImageBytes && crc == 0 ? Verdict::Sealed : Verdict::NotSealed;
}

void print_verdict(const char* name, Verdict verdict, const Options& options)
{
    if (options.status_only || (options.quiet && verdict == Verdict::Sealed))
        return;
    static const char* const words[] = {"OK", "FAILED", "FAILED open or read"};
    std::printf("%s: %s\n", name, words[static_cast<int>(verdict)]);
}

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    int early = parse_arguments(argc, argv, &options);
    if (early >= 0)
        return early;
    soft_crc32_init();

    std::vector<Verdict> verdicts;
    for (const char* name : options.files)
        verdicts.push_back(check_file(name));
    size_t failed = 0;
    for (size_t i = 0; i < verdicts.size(); i++) {
        print_verdict(options.files[i], verdicts[i], options);
        failed += verdicts[i] != Verdict::Sealed;
    }
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "tailsum-check: write error: %s\n", std::strerror(errno));
        return 1;
    }
    if (failed > 0 && !options.status_only)
        std::fprintf(stderr, "tailsum-check: WARNING: %zu of %zu images did NOT match\n", failed, verdicts.size());
    return failed > 0 ? 1 : 0;
}
