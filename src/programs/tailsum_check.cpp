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

// The shortest sealed image: one byte and its trailer.
constexpr unsigned long long kMinImageBytes = 5;

// A file read as a stream (a pipe) is kept in memory up to this size, to be
// diagnosed if it fails; a longer one is checked as before but gets no
// diagnosis. Each page of it costs a fault (about 2.5 us on the VM this
// was measured on), which an OK pipe pays too.
constexpr unsigned long long kKeptStreamBytes = 16ULL << 20;

enum class Verdict { Sealed, NotSealed, Unreadable };

struct Options {
    bool quiet;        // no OK lines
    bool status_only;  // nothing on standard output, no summary, no diagnosis
    bool json;         // JSON Lines on standard output instead of the text lines
    std::vector<const char*> files;
};

// What the check found out about one file.
struct FileResult {
    Verdict verdict;
    int error;                  // the errno of an unreadable file
    unsigned long long length;  // bytes read
    unsigned int crc;           // their CRC from 0
    unsigned char last8[8];     // the last bytes (of fewer, at the end)
    bool has_last8;
    Diagnosis diagnosis;        // code null when no cause is known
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

// Where a file's bytes can be found again for a diagnosis.
struct Rereadable {
    bool regular;            // a regular file: read again with pread
    unsigned long long from; // its first byte's offset
    unsigned char* kept;     // else its bytes kept in memory (to be freed), or null
};

// Reads the file whole and computes its CRC: a regular file in pieces at
// once; standard input that is a regular file from where it stands; any
// other file as a stream, kept in memory up to kKeptStreamBytes unless only
// the status is wanted. Returns 0 or an errno.
int read_file(int fd, bool is_stdin, const Options& options, Rereadable* again, FileResult* r)
{
    FileStatus st;
    *again = Rereadable{status_of_descriptor(fd, &st) && S_ISREG(st.st_mode), 0, nullptr};
    if (again->regular && is_stdin) {
        const off_t at = lseek(fd, 0, SEEK_CUR);
        again->regular = at >= 0;
        again->from = static_cast<unsigned long long>(at);
    }
    if (!again->regular || is_stdin) {
        r->has_last8 = true;
        const unsigned long long keep = again->regular || options.status_only ? 0 : kKeptStreamBytes;
        return crc_of_stream_kept(fd, keep, &again->kept, r->last8, &r->length, &r->crc);
    }
    const unsigned long long size = static_cast<unsigned long long>(st.st_size);
    int error = crc_of_regular_file(fd, size, crc_parts_for(size), &r->length, &r->crc);
    if (error == 0) {
        // One small read more: the trailer, for the results and sealed-twice.
        const size_t n = static_cast<size_t>(std::min<unsigned long long>(8, r->length));
        std::memset(r->last8, 0, 8);
        r->has_last8 = read_from(fd, r->last8 + 8 - n, n, static_cast<long long>(r->length - n)) ==
                       static_cast<long long>(n);
    }
    return error;
}

// Reads the file (standard input for "-") and tells whether it is sealed;
// names the likely cause of a failure unless only the status is wanted. A
// file that cannot be opened or read gets its reason on standard error, a
// cause found a line there too.
FileResult check_file(const char* name, const Options& options)
{
    FileResult r{Verdict::Unreadable, 0, 0, 0, {}, false, {nullptr, false, false, false, 0, 0, 0}};
    const bool is_stdin = std::strcmp(name, "-") == 0;
    int fd = is_stdin ? STDIN_FILENO : open_file(name, O_RDONLY);
    int error = fd < 0 ? errno : 0;
    Rereadable again = {false, 0, nullptr};
    if (error == 0)
        error = read_file(fd, is_stdin, options, &again, &r);
    if (error != 0) {
        r.error = error;
        report(name, std::strerror(error));
    } else {
        r.verdict = r.length >= kMinImageBytes && r.crc == 0 ? Verdict::Sealed : Verdict::NotSealed;
        const bool diagnose = !options.status_only && r.length >= kMinImageBytes;
        if (diagnose && r.verdict == Verdict::Sealed && r.has_last8) {
            diagnose_sealed_twice(r.last8, r.length, &r.diagnosis);
        } else if (diagnose && r.verdict == Verdict::NotSealed && (again.regular || again.kept != nullptr)) {
            const ImageBytes bytes = {again.kept, fd, again.from, r.length};
            if (diagnose_image(bytes, r.crc, again.regular ? diagnosis_parts_for(r.length) : 1, &r.diagnosis) != 0)
                r.diagnosis.code = nullptr;
        }
        if (r.diagnosis.code != nullptr)
            report(name, diagnosis_message(r.diagnosis) + " (" + r.diagnosis.code + ")");
    }
    std::free(again.kept);
    if (fd >= 0 && !is_stdin)
        close(fd);
    return r;
}

// The trailer as tailsum reads it, and the CRC it should hold: that of the
// bytes before it (the whole file's CRC has four zero bytes fed after the
// trailer was added).
unsigned int trailer_of(const FileResult& r)
{
    const unsigned char* t = r.last8 + 4;
    return t[0] | t[1] << 8 | t[2] << 16 | static_cast<unsigned int>(t[3]) << 24;
}

unsigned int body_crc_of(const FileResult& r) { return soft_crc32_unshift(r.crc, 4) ^ trailer_of(r); }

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

void print_json(const char* name, const FileResult& r)
{
    static const char* const statuses[] = {"OK", "FAILED", "unreadable"};
    std::string line = "{\"file\": " + json_string(name) + ", \"status\": \"" +
                       statuses[static_cast<int>(r.verdict)] + "\"";
    if (r.verdict == Verdict::Unreadable) {
        line += ", \"size\": null, \"trailer\": null, \"crc\": null, \"diagnosis\": null, \"error\": " +
                json_string(std::strerror(r.error));
    } else {
        const bool has_trailer = r.length >= 4 && r.has_last8;
        line += ", \"size\": " + std::to_string(r.length) +
                ", \"trailer\": " + (has_trailer ? hex32(trailer_of(r)) : "null") +
                ", \"crc\": " + (has_trailer ? hex32(body_crc_of(r)) : "null") +
                ", \"diagnosis\": " + json_diagnosis(r.diagnosis);
    }
    std::printf("%s}\n", line.c_str());
}

void print_verdict(const char* name, const FileResult& r, const Options& options)
{
    if (options.status_only || (options.quiet && r.verdict == Verdict::Sealed))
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
    std::vector<FileResult> results;
    for (const char* name : options.files)
        results.push_back(check_file(name, options));
    size_t failed = 0;
    for (size_t i = 0; i < results.size(); i++) {
        print_verdict(options.files[i], results[i], options);
        failed += results[i].verdict != Verdict::Sealed;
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
