// tailsum-check: tells whether files are sealed images, that is, whether the
// CRC-32 that tailsum uses (register from 0, no final XOR) over the whole
// file is 0, which holds exactly when its last four bytes, least significant
// first, are the CRC of the rest. The conventions are those of checksum
// verifiers: one line per file on standard output, reasons and a summary on
// standard error, status 0 when every file is sealed, 1 when any is not or
// cannot be read or the output cannot be written, 2 for a usage error. A
// file that fails is read again to name the likely cause.
#include "files/file_crc.h"
#include "platform/file_helpers.h"
#include "files/check_image.h"
#include "files/image_diagnosis.h"
#include "crc/soft_crc32.h"
#include "platform/program_platform.h"
#include "programs/program_messages.h"
#include "programs/crc_choice.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

const char kUsage[] = "usage: tailsum-check [-q|--quiet] [-s|--status] [--json] [--] [FILE...]\n";

struct Options {
    bool quiet;        // no OK lines
    bool status_only;  // nothing on standard output, no summary, no diagnosis
    bool json;         // JSON Lines on standard output instead of the text lines
    std::vector<const char*> files;
};

void print_help()
{
    std::printf("%s", kUsage);
    std::printf("Checks that each FILE (standard input for - or none) is a sealed image:\n"
                "at least 5 bytes whose CRC-32 (register from 0, no final XOR) is 0.\n"
                "  -q, --quiet   do not print OK for sealed images\n"
                "  -s, --status  print nothing on standard output; the status tells\n"
                "      --json    print one JSON object per FILE instead of the lines\n"
                "      --help    show this help\n"
                "      --version show the version\n"
                "Exit status: 0 all sealed, 1 any not sealed or unreadable, 2 usage error.\n");
}

// Options without a short form get values beyond any character, so that
// optopt tells a short option from a long one given an argument.
enum { kFirstLongOnly = 256, kHelp = kFirstLongOnly, kVersion, kJson };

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
        program_message("unknown option '-%c'", static_cast<char>(optopt_value));
    } else {
        const std::string name(given, std::strcspn(given, "="));
        if (optopt_value == 0)
            program_message("unknown option '%s'", name.c_str());
        else
            program_message("option '%s' doesn't allow an argument", name.c_str());
    }
    write_standard_error(kUsage);
}

// Parses the command line into *options. Returns -1 to go on, or the exit
// status to end with at once (help, version, usage error).
int parse_arguments(int argc, char** argv, Options* options)
{
    static const option long_options[] = {
        {"quiet", no_argument, nullptr, 'q'},   {"status", no_argument, nullptr, 's'},
        {"help", no_argument, nullptr, kHelp},  {"version", no_argument, nullptr, kVersion},
        {"json", no_argument, nullptr, kJson},  {nullptr, 0, nullptr, 0},
    };
    *options = Options{false, false, false, {}};
    opterr = 0;  // the messages below name the program as it is called
    for (int c; (c = getopt_long(argc, argv, "qs", long_options, nullptr)) != -1;) {
        switch (c) {
        case 'q':
            options->quiet = true;
            break;
        case 's':
            options->status_only = true;
            break;
        case kJson:
            options->json = true;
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

// A line on standard error about the file called name.
void report(const char* name, const std::string& text) { program_message("%s: %s", name, text.c_str()); }

// Reads the file (standard input for "-") and tells whether it is sealed;
// names the likely cause of a failure unless only the status is wanted. A
// file that cannot be opened or read gets its reason on standard error, a
// cause found a line there too.
ImageCheck check_file(const char* name, const Options& options)
{
    const bool is_stdin = std::strcmp(name, "-") == 0;
    int fd = is_stdin ? STDIN_FILENO : open_file(name, O_RDONLY);
    ImageCheck r = fd < 0 ? unreadable_image(errno) : check_image_file(fd, is_stdin, !options.status_only);
    if (r.verdict == ImageVerdict::unreadable)
        report(name, std::strerror(r.error));
    else if (r.diagnosis.code != nullptr)
        report(name, diagnosis_message(r.diagnosis) + " (" + r.diagnosis.code + ")");
    if (fd >= 0 && !is_stdin)
        close(fd);
    return r;
}

std::string hex32(unsigned int v)
{
    char text[16];
    std::snprintf(text, sizeof text, "\"0x%08X\"", v);
    return text;
}

std::string json_diagnosis(const Diagnosis& d)
{
    if (d.code == nullptr)
        return "null";
    std::string out = "{\"code\": \"" + std::string(d.code) + "\", \"message\": " +
                      json_string(diagnosis_message(d).c_str());
    if (d.has_byte_order)
        out += std::string(", \"byte_order\": \"") +
               (d.most_significant_first ? "most-significant-first" : "least-significant-first") + "\"";
    if (d.has_padding) {
        out += ", \"length\": " + std::to_string(d.length);
        if (d.fill_count > 0) {
            char fill[8];
            std::snprintf(fill, sizeof fill, "0x%02X", d.fill);
            out += ", \"fill\": \"" + std::string(fill) + "\", \"fill_length\": " + std::to_string(d.fill_count);
        }
    }
    return out + "}";
}

void print_json(const char* name, const ImageCheck& r)
{
    static const char* const statuses[] = {"OK", "FAILED", "unreadable"};
    std::string line = "{\"file\": " + json_string(name) + ", \"status\": \"" +
                       statuses[static_cast<int>(r.verdict)] + "\"";
    if (r.verdict == ImageVerdict::unreadable) {
        line += ", \"size\": null, \"trailer\": null, \"crc\": null, \"diagnosis\": null, \"error\": " +
                json_string(std::strerror(r.error));
    } else {
        const bool has_trailer = r.length >= 4 && r.has_last8;
        line += ", \"size\": " + std::to_string(r.length) +
                ", \"trailer\": " + (has_trailer ? hex32(image_trailer(r)) : "null") +
                ", \"crc\": " + (has_trailer ? hex32(image_body_crc(r)) : "null") +
                ", \"diagnosis\": " + json_diagnosis(r.diagnosis);
    }
    std::printf("%s}\n", line.c_str());
}

void print_verdict(const char* name, const ImageCheck& r, const Options& options)
{
    if (options.status_only || (options.quiet && r.verdict == ImageVerdict::sealed))
        return;
    if (options.json)
        return print_json(name, r);
    static const char* const words[] = {"OK", "FAILED", "FAILED open or read"};
    bool escaped;
    const std::string printable = printable_name(name, &escaped);
    std::printf("%s%s: %s\n", escaped ? "\\" : "", printable.c_str(), words[static_cast<int>(r.verdict)]);
}

// Checks every file, then prints a line for each and, when any failed, the
// summary. Returns the exit status.
int check_files(const Options& options)
{
    if (!start_crc("tailsum-check"))
        return 2;
    std::vector<ImageCheck> results;
    for (const char* name : options.files)
        results.push_back(check_file(name, options));
    size_t failed = 0;
    for (size_t i = 0; i < results.size(); i++) {
        print_verdict(options.files[i], results[i], options);
        failed += results[i].verdict != ImageVerdict::sealed;
    }
    if (failed > 0 && !options.status_only)
        program_message("WARNING: %zu of %zu images did NOT match", failed, results.size());
    return failed > 0 ? 1 : 0;
}

}  // namespace

static int run(int argc, char** argv)
{
    set_program_name("tailsum-check", true);
    Options options;
    int status = parse_arguments(argc, argv, &options);
    if (status < 0)
        status = check_files(options);
    return close_standard_output(status);
}

TAILSUM_PROGRAM_ENTRY(run)
