// tailsum-check's command line: getopt_long over its options, the numbers
// of --fill, --length, --address and --timeout, and the rules that tie
// --remote to its options and keep it apart from FILE operands and --raw.
#include "programs/check_arguments.h"
#include "programs/parse_number.h"
#include "programs/program_messages.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <string>

const char kCheckUsage[] =
    "usage: tailsum-check [-q|--quiet] [-s|--status] [--json] [--raw] [--fill B] [--length N] [--] [FILE...]\n"
    "       tailsum-check [-q|--quiet] [-s|--status] [--json] [--fill B] [--expect FILE] [--timeout SECONDS]\n"
    "                     --remote TARGET --address ADDR --length N\n";

namespace {

void print_check_help()
{
    std::printf("%s", kCheckUsage);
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
                "With --remote, checks the N bytes at ADDR of a target's memory instead,\n"
                "read through its debugger's GDB server, as a file's bytes:\n"
                "      --remote TARGET  the server: HOST:PORT (localhost:3333) or a serial\n"
                "                device (/dev/ttyACM0, COM5)\n"
                "      --address ADDR  the slot's first address; --length N its bytes\n"
                "      --expect FILE  the slot must also hold FILE's image (any format\n"
                "                above), and --fill where the image has no bytes\n"
                "      --timeout SECONDS  the longest wait for one answer (default 10)\n"
                "      --help    show this help\n"
                "      --version show the version\n"
                "Exit status: 0 all sealed, 1 any not sealed or unreadable, 2 usage error.\n");
}

// Options without a short form get values beyond any character, so that
// optopt tells a short option from a long one given an argument.
constexpr int kFirstLongOnly = 256;
constexpr int kHelp = 256, kVersion = 257, kJson = 258, kRaw = 259, kFill = 260, kLength = 261, kRemote = 262,
              kAddress = 263, kExpect = 264, kTimeout = 265;

bool takes_argument(int option) { return option >= kFill && option <= kTimeout; }

// Reports what getopt_long refused. An optopt of 0 is an unknown long
// option; one of a long option's values is that option given an argument
// (the short options never fail, so 'q' and 's' mean --quiet= and
// --status=), but for the options that take one, it is missing; anything
// else is an unknown short option. A long option is named as it was given,
// without its argument.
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
        else if (takes_argument(optopt_value))
            program_message("option '%s' requires an argument", name.c_str());
        else
            program_message("option '%s' doesn't allow an argument", name.c_str());
    }
    write_standard_error(kCheckUsage);
}

// A usage error: its line, then the usage. Returns 2, the status.
int check_usage_error(const char* pattern, const char* value)
{
    program_message(pattern, value);
    write_standard_error(kCheckUsage);
    return 2;
}

// The longest --timeout: a wait in milliseconds that an int holds.
constexpr double kLongestTimeout = 2000000;

// Seconds as "10", "0.5" or ".25": digits with at most one point, above 0
// and at most kLongestTimeout; *ms gets them in milliseconds, rounded up.
bool parse_seconds(const char* text, int* ms)
{
    const size_t digits = std::strspn(text, "0123456789");
    size_t length = digits;
    if (text[length] == '.')
        length += 1 + std::strspn(text + length + 1, "0123456789");
    if (text[length] != '\0' || length == 0 || std::strcmp(text, ".") == 0)
        return false;
    const double seconds = std::strtod(text, nullptr);
    if (!(seconds > 0) || seconds > kLongestTimeout)
        return false;
    *ms = static_cast<int>(std::ceil(seconds * 1000));
    return true;
}

// The rules between the options once all are read.
int check_combination(const CheckProgramOptions& o, bool has_address, bool has_expect, bool has_timeout)
{
    if (o.remote.target == nullptr) {
        const char* alone = has_address ? "--address" : has_expect ? "--expect" : has_timeout ? "--timeout" : nullptr;
        return alone != nullptr ? check_usage_error("%s goes with --remote TARGET", alone) : kCheckArgumentsRead;
    }
    if (!o.files.empty())
        return check_usage_error("--remote checks a target's memory, not files: leave out '%s'", o.files[0]);
    if (o.check.raw)
        return check_usage_error("%s is for files: --remote checks the slot's bytes as they are", "--raw");
    if (!has_address || !o.check.has_length)
        return check_usage_error("--remote needs %s: the slot's first address and its bytes",
                           "--address ADDR and --length N");
    if (o.remote.address != 0 && o.remote.length > ~o.remote.address + 1)
        return check_usage_error("%s: the slot passes the end of the address space", "--address and --length");
    return kCheckArgumentsRead;
}

}  // namespace

int parse_check_arguments(int argc, char** argv, CheckProgramOptions* options)
{
    static const option long_options[] = {
        {"quiet", no_argument, nullptr, 'q'},   {"status", no_argument, nullptr, 's'},
        {"help", no_argument, nullptr, kHelp},  {"version", no_argument, nullptr, kVersion},
        {"json", no_argument, nullptr, kJson},  {"raw", no_argument, nullptr, kRaw},
        {"fill", required_argument, nullptr, kFill}, {"length", required_argument, nullptr, kLength},
        {"remote", required_argument, nullptr, kRemote}, {"address", required_argument, nullptr, kAddress},
        {"expect", required_argument, nullptr, kExpect}, {"timeout", required_argument, nullptr, kTimeout},
        {nullptr, 0, nullptr, 0},
    };
    *options = CheckProgramOptions{false, false, false, default_check_options(), {}, RemoteCheckOptions{}};
    bool has_address = false;
    bool has_expect = false;
    bool has_timeout = false;
    unsigned long long value = 0;
    TargetName target;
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
            if (!parse_number(optarg, &value) || value > 0xFF)
                return check_usage_error("--fill takes a byte value (0 to 255, or 0x00 to 0xFF), not '%s'", optarg);
            options->check.fill = static_cast<unsigned char>(value);
            options->remote.fill = options->check.fill;
            break;
        case kLength:
            if (!parse_number(optarg, &value) || value == 0)
                return check_usage_error("--length takes a number of bytes (decimal, or hexadecimal after 0x), not '%s'",
                                   optarg);
            options->check.has_length = true;
            options->check.length = value;
            options->remote.length = value;
            break;
        case kRemote:
            if (!parse_target(optarg, &target))
                return check_usage_error("--remote takes HOST:PORT or a serial device, not '%s'", optarg);
            options->remote.target = optarg;
            break;
        case kAddress:
            if (!parse_number(optarg, &options->remote.address))
                return check_usage_error("--address takes an address (decimal, or hexadecimal after 0x), not '%s'", optarg);
            has_address = true;
            break;
        case kExpect:
            options->remote.expect = optarg;
            has_expect = true;
            break;
        case kTimeout:
            if (!parse_seconds(optarg, &options->remote.timeout_ms))
                return check_usage_error("--timeout takes a number of seconds above 0 (such as 10 or 0.5), not '%s'",
                                   optarg);
            has_timeout = true;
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
    const int status = check_combination(*options, has_address, has_expect, has_timeout);
    if (status == kCheckArgumentsRead && options->remote.target == nullptr && options->files.empty())
        options->files.push_back("-");
    options->remote.diagnose = !options->status_only;
    return status;
}
