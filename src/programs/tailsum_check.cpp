// tailsum-check: tells whether files are sealed images, that is, whether the
// CRC-32 that tailsum uses (register from 0, no final XOR) over the whole
// image is 0, which holds exactly when its last four bytes, least significant
// first, are the CRC of the rest. The image is the file's own bytes, or the
// one a HEX, S-record, ELF, UF2 or DFU-suffixed file holds (image/check). The conventions are those of checksum
// verifiers: one line per file on standard output, reasons and a summary on
// standard error, status 0 when every file is sealed, 1 when any is not or
// cannot be read or the output cannot be written, 2 for a usage error. A
// file that fails is read again to name the likely cause.
#include "image/check.h"
#include "platform/program_platform.h"
#include "programs/program_messages.h"
#include "programs/crc_choice.h"
#include "programs/parse_number.h"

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

const char kUsage[] =
    "usage: tailsum-check [-q|--quiet] [-s|--status] [--json] [--raw] [--fill B] [--length N] [--] [FILE...]\n";

struct Options {
    bool quiet;          // no OK lines
    bool status_only;    // nothing on standard output, no summary, no diagnosis
    bool json;           // JSON Lines on standard output instead of the text lines
    CheckOptions check;  // --raw, --fill, --length
    std::vector<const char*> files;
};

void print_check_help()
{
    std::printf("%s", kUsage);
    std::printf("Checks that each FILE (standard input for - or none) is a sealed image:\n"
                "at least 5 bytes whose CRC-32 (register from 0, no final XOR) is 0.\n"
                "  -q, --quiet   do not print OK for sealed images\n"
                "  -s, --status  print nothing on standard output; the status tells\n"
                "      --json    print one JSON object per FILE instead of the lines\n"
                "      --raw     check the file's own bytes only: no HEX, S-record, ELF,\n"
                "                UF2 or DFU suffix is decoded\n"
                "      --fill B  the byte in the gaps of a HEX, S-record or UF2 image\n"
                "                (default 0xFF, as erased flash reads)\n"
                "      --length N  check the image's first N bytes (a readback of flash)\n"
                "      --help    show this help\n"
                "      --version show the version\n"
                "Exit status: 0 all sealed, 1 any not sealed or unreadable, 2 usage error.\n");
}

// Options without a short form get values beyond any character, so that
// optopt tells a short option from a long one given an argument.
constexpr int kFirstLongOnly = 256;
constexpr int kHelp = 256, kVersion = 257, kJson = 258, kRaw = 259, kFill = 260, kLength = 261;

// Reports what getopt_long refused. An optopt of 0 is an unknown long
// option; one of a long option's values is that option given an argument
// (the short options never fail, so 'q' and 's' mean --quiet= and
// --status=), but for --fill and --length, which take one, it is missing;
// anything else is an unknown short option. A long option is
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
        else if (optopt_value == kFill || optopt_value == kLength)
            program_message("option '%s' requires an argument", name.c_str());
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
        {"json", no_argument, nullptr, kJson},  {"raw", no_argument, nullptr, kRaw},
        {"fill", required_argument, nullptr, kFill}, {"length", required_argument, nullptr, kLength},
        {nullptr, 0, nullptr, 0},
    };
    *options = Options{false, false, false, default_check_options(), {}};
    unsigned long long value = 0;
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
        case kRaw:
            options->check.raw = true;
            break;
        case kFill:
            if (!parse_number(optarg, &value) || value > 0xFF) {
                program_message("--fill takes a byte value (0 to 255, or 0x00 to 0xFF), not '%s'", optarg);
                write_standard_error(kUsage);
                return 2;
            }
            options->check.fill = static_cast<unsigned char>(value);
            break;
        case kLength:
            if (!parse_number(optarg, &value) || value == 0) {
                program_message("--length takes a number of bytes (decimal, or hexadecimal after 0x), not '%s'",
                                optarg);
                write_standard_error(kUsage);
                return 2;
            }
            options->check.has_length = true;
            options->check.length = value;
            break;
        case kHelp:
            print_check_help();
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
void report_on_file(const char* name, const std::string& text) { program_message("%s: %s", name, text.c_str()); }

// Checks the file (standard input for "-") and names the likely cause of a
// failure unless only the status is wanted. A file that cannot be opened or
// read gets its reason on standard error, a failed image (and a sealed one
// with a cause) why, with the cause's code when one is known.
CheckResult check_file(const char* name, const Options& options)
{
    CheckOptions check = options.check;
    check.diagnose = !options.status_only;
    CheckResult r;
    if (std::strcmp(name, "-") == 0)
        check_image_descriptor(STDIN_FILENO, name, check, &r);
    else
        check_image_path(name, check, &r);
    if (r.verdict == CheckVerdict::unreadable)
        report_on_file(name, unreadable_reason(r.error));
    else if (r.diagnosis.code != nullptr)
        report_on_file(name, check_message(r) + " (" + r.diagnosis.code + ")");
    else if (r.verdict == CheckVerdict::not_sealed && !options.status_only)
        report_on_file(name, check_message(r));
    return r;
}

std::string json_hex32(unsigned int v)
{
    char text[16];
    std::snprintf(text, sizeof text, "\"0x%08X\"", v);
    return text;
}

std::string json_hex8(unsigned int v)
{
    char text[8];
    std::snprintf(text, sizeof text, "\"0x%02X\"", v & 0xFF);
    return text;
}

std::string json_diagnosis(const CheckFields& f)
{
    if (f.code == nullptr)
        return "null";
    std::string out = "{\"code\": \"" + std::string(f.code) + "\", \"message\": " + json_string(f.message.c_str());
    if (f.byte_order != nullptr)
        out += ", \"byte_order\": \"" + std::string(f.byte_order) + "\"";
    if (f.has_length)
        out += ", \"length\": " + std::to_string(f.length);
    if (f.has_fill)
        out += ", \"fill\": " + json_hex8(f.fill) + ", \"fill_length\": " + std::to_string(f.fill_length);
    return out + "}";
}

void print_json(const char* name, const CheckResult& r)
{
    const CheckFields f = check_fields(r);
    std::string line = "{\"file\": " + json_string(name) + ", \"status\": \"" + f.status + "\"";
    if (r.verdict == CheckVerdict::unreadable) {
        line += ", \"format\": null, \"address\": null, \"size\": null, \"trailer\": null, \"crc\": null, \"diagnosis\": null, \"error\": " +
                json_string(unreadable_reason(f.error));
    } else {
        char address[32] = "null";
        if (f.has_address)
            std::snprintf(address, sizeof address, "\"0x%08llX\"", f.address);
        line += ", \"format\": \"" + std::string(f.format) + "\", \"address\": " + address +
                ", \"size\": " + std::to_string(f.size) +
                ", \"trailer\": " + (f.has_trailer ? json_hex32(f.trailer) : "null") +
                ", \"crc\": " + (f.has_trailer ? json_hex32(f.crc) : "null") +
                ", \"diagnosis\": " + json_diagnosis(f);
        if (f.has_checks_with_fill)
            line += ", \"checks_with_fill\": " + json_hex8(f.checks_with_fill);
    }
    std::printf("%s}\n", line.c_str());
}

void print_verdict(const char* name, const CheckResult& r, const Options& options)
{
    if (options.status_only || (options.quiet && r.verdict == CheckVerdict::sealed))
        return;
    if (options.json)
        return print_json(name, r);
    static const char* const words[] = {"OK", "FAILED", "FAILED open or read"};
    bool escaped;
    const std::string printable = printable_name(name, &escaped);
    std::printf("%s%s: %s\n", escaped ? "\\" : "", printable.c_str(), words[static_cast<int>(r.verdict)]);
}

// Checks each file in turn and prints its line (after any line about it on
// standard error), then, when any failed, the summary. Returns the exit
// status.
int check_files(const Options& options)
{
    if (!start_crc("tailsum-check"))
        return 2;
    size_t failed = 0;
    for (const char* name : options.files) {
        const CheckResult r = check_file(name, options);
        print_verdict(name, r, options);
        failed += r.verdict != CheckVerdict::sealed;
    }
    if (failed > 0 && !options.status_only)
        program_message("WARNING: %zu of %zu images did NOT match", failed, options.files.size());
    return failed > 0 ? 1 : 0;
}

}  // namespace

static int run_tailsum_check(int argc, char** argv)
{
    set_program_name("tailsum-check", true);
    Options options;
    int status = parse_arguments(argc, argv, &options);
    if (status < 0)
        status = check_files(options);
    return close_standard_output(status);
}

TAILSUM_PROGRAM_ENTRY(run_tailsum_check)
