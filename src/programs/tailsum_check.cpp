// tailsum-check: tells whether files are sealed images, that is, whether the
// CRC-32 that tailsum uses (register from 0, no final XOR) over the whole
// image is 0, which holds exactly when its last four bytes, least significant
// first, are the CRC of the rest. The image is the file's own bytes, or the
// one a HEX, S-record, ELF, UF2 or DFU-suffixed file holds (image/check). The
// conventions are those of checksum verifiers: one line per file on standard
// output, reasons and a summary on standard error, status 0 when every file is
// sealed, 1 when any is not or cannot be read or the output cannot be written,
// 2 for a usage error. A file that fails is read again to name the likely
// cause. With --remote it checks a slot of a target's memory instead, read
// through its debugger's GDB server (image/remote_check), on one line named
// TARGET@ADDRESS.
#include "image/check.h"
#include "image/check_fields.h"
#include "image/remote_check.h"
#include "platform/program_platform.h"
#include "programs/check_arguments.h"
#include "programs/program_messages.h"
#include "programs/crc_choice.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

// A line on standard error about the file called name.
void report_on_file(const char* name, const std::string& text) { program_message("%s: %s", name, text.c_str()); }

// The line about a judged image's cause, with its code when one is known,
// or why it fails unless only the status is wanted.
void report_cause(const char* name, const CheckResult& r, bool status_only)
{
    if (r.diagnosis.code != nullptr)
        report_on_file(name, check_message(r) + " (" + r.diagnosis.code + ")");
    else if (r.verdict == CheckVerdict::not_sealed && !status_only)
        report_on_file(name, check_message(r));
}

// Checks the file (standard input for "-") and names the likely cause of a
// failure unless only the status is wanted. A file that cannot be opened or
// read gets its reason on standard error, a failed image (and a sealed one
// with a cause) why, with the cause's code when one is known.
CheckResult check_file(const char* name, const CheckProgramOptions& options)
{
    CheckOptions check = options.check;
    check.diagnose = !options.status_only;
    check.mpeg2 = options.json && !options.status_only;
    CheckResult r;
    if (std::strcmp(name, "-") == 0)
        check_image_descriptor(STDIN_FILENO, name, check, &r);
    else
        check_image_path(name, check, &r);
    if (r.verdict == CheckVerdict::unreadable)
        report_on_file(name, unreadable_reason(r.error));
    else
        report_cause(name, r, options.status_only);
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

std::string json_address(unsigned long long v)
{
    char text[32];
    std::snprintf(text, sizeof text, "\"0x%08llX\"", v);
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

// The fields of a judged image from "format" on.
std::string json_judged(const CheckFields& f)
{
    std::string line = ", \"format\": \"" + std::string(f.format) +
                       "\", \"address\": " + (f.has_address ? json_address(f.address) : "null") +
                       ", \"size\": " + std::to_string(f.size) +
                       ", \"trailer\": " + (f.has_trailer ? json_hex32(f.trailer) : "null") +
                       ", \"crc\": " + (f.has_trailer ? json_hex32(f.crc) : "null") +
                       ", \"crc32_mpeg2\": " + (f.has_crc32_mpeg2 ? json_hex32(f.crc32_mpeg2) : "null") +
                       ", \"diagnosis\": " + json_diagnosis(f);
    if (f.has_checks_with_fill)
        line += ", \"checks_with_fill\": " + json_hex8(f.checks_with_fill);
    return line;
}

void print_json(const char* name, const CheckResult& r)
{
    const CheckFields f = check_fields(r);
    std::string line = "{\"file\": " + json_string(name) + ", \"status\": \"" + f.status + "\"";
    if (r.verdict == CheckVerdict::unreadable)
        line += ", \"format\": null, \"address\": null, \"size\": null, \"trailer\": null, \"crc\": null, "
                "\"crc32_mpeg2\": null, \"diagnosis\": null, \"error\": " +
                json_string(unreadable_reason(f.error));
    else
        line += json_judged(f);
    std::printf("%s}\n", line.c_str());
}

// The verdict's line: OK, FAILED, or FAILED open or read.
void print_line(const char* name, CheckVerdict verdict)
{
    static const char* const words[] = {"OK", "FAILED", "FAILED open or read"};
    bool escaped;
    const std::string printable = printable_name(name, &escaped);
    std::printf("%s%s: %s\n", escaped ? "\\" : "", printable.c_str(), words[static_cast<int>(verdict)]);
}

void print_verdict(const char* name, const CheckResult& r, const CheckProgramOptions& options)
{
    if (options.status_only || (options.quiet && r.verdict == CheckVerdict::sealed))
        return;
    if (options.json)
        return print_json(name, r);
    print_line(name, r.verdict);
}

// Checks each file in turn and prints its line (after any line about it on
// standard error), then, when any failed, the summary. Returns the exit
// status.
int check_files(const CheckProgramOptions& options)
{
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

// --expect's object: the file, its image's format, the comparison's
// status and how it was told, the first address that differs, the words.
std::string json_expect(const RemoteCheckResult& r, const RemoteCheckOptions& o)
{
    const ExpectComparison& e = r.expect;
    if (e.verdict == ExpectVerdict::none)
        return "null";
    static const char* const statuses[] = {"none", "same", "different", "unreadable"};
    const bool compared = e.verdict == ExpectVerdict::same || e.verdict == ExpectVerdict::different;
    const std::string message = expect_message(r, o);
    return "{\"file\": " + json_string(o.expect) + ", \"format\": " +
           (e.verdict != ExpectVerdict::unreadable || e.error == 0
                ? "\"" + std::string(image_format_name(e.format)) + "\""
                : std::string("null")) +
           ", \"status\": \"" + statuses[static_cast<int>(e.verdict)] + "\", \"compared_by\": " +
           (compared ? (e.by_crc ? "\"qCRC\"" : "\"read\"") : "null") + ", \"first_difference\": " +
           (e.verdict == ExpectVerdict::different ? json_address(e.first_difference) : "null") +
           ", \"message\": " + (message.empty() ? "null" : json_string(message.c_str())) + "}";
}

// The slot's object: the file's fields, "remote" for "file", the slot's
// address and size even when it could not be read, then "expect".
void print_remote_json(const RemoteCheckResult& r, const RemoteCheckOptions& o, CheckVerdict verdict)
{
    static const char* const statuses[] = {"OK", "FAILED", "unreadable"};
    std::string line = "{\"remote\": " + json_string(o.target) + ", \"status\": \"" +
                       statuses[static_cast<int>(verdict)] + "\"";
    if (verdict == CheckVerdict::unreadable)
        line += ", \"format\": null, \"address\": " + json_address(o.address) + ", \"size\": " +
                std::to_string(o.length) +
                ", \"trailer\": null, \"crc\": null, \"crc32_mpeg2\": null, \"diagnosis\": null";
    else
        line += json_judged(check_fields(r.slot));
    line += ", \"expect\": " + json_expect(r, o);
    if (verdict == CheckVerdict::unreadable) {
        const std::string error = r.error.kind != RemoteErrorKind::none ? remote_error_message(r.error, o)
                                  : r.expect.verdict == ExpectVerdict::unreadable ? expect_message(r, o)
                                                                                  : unreadable_reason(r.slot.error);
        line += ", \"error\": " + json_string(error.c_str());
    }
    std::printf("%s}\n", line.c_str());
}

// Checks the slot that options.remote names: what went wrong on standard
// error (the server's failure, the file's, the first difference from the
// file's image, then the slot's cause as a file's), its line named
// TARGET@ADDRESS, and the summary of a failure.
int check_target(const CheckProgramOptions& options)
{
    const RemoteCheckOptions& o = options.remote;
    RemoteCheckResult r;
    check_remote(o, &r);
    char address[32];
    std::snprintf(address, sizeof address, "@0x%08llX", o.address);
    const std::string name = std::string(o.target) + address;
    const CheckVerdict verdict = r.slot.verdict == CheckVerdict::unreadable ? CheckVerdict::unreadable
                                 : remote_check_passed(r)                    ? CheckVerdict::sealed
                                                                             : CheckVerdict::not_sealed;
    if (r.error.kind != RemoteErrorKind::none)
        report_on_file(name.c_str(), remote_error_message(r.error, o));
    else if (r.expect.verdict == ExpectVerdict::unreadable)
        program_message("%s", expect_message(r, o).c_str());
    else if (r.slot.verdict == CheckVerdict::unreadable)
        report_on_file(name.c_str(), unreadable_reason(r.slot.error));
    if (r.expect.verdict == ExpectVerdict::different && !options.status_only)
        report_on_file(name.c_str(), expect_message(r, o));
    if (r.slot.verdict != CheckVerdict::unreadable)
        report_cause(name.c_str(), r.slot, options.status_only);
    if (!options.status_only && !(options.quiet && verdict == CheckVerdict::sealed)) {
        if (options.json)
            print_remote_json(r, o, verdict);
        else
            print_line(name.c_str(), verdict);
    }
    if (verdict != CheckVerdict::sealed && !options.status_only)
        program_message("WARNING: 1 of 1 images did NOT match");
    return verdict == CheckVerdict::sealed ? 0 : 1;
}

}  // namespace

static int run_tailsum_check(int argc, char** argv)
{
    set_program_name("tailsum-check", true);
    CheckProgramOptions options;
    int status = parse_check_arguments(argc, argv, &options);
    if (status == kCheckArgumentsRead)
        status = !start_crc("tailsum-check") ? 2 : options.remote.target != nullptr ? check_target(options)
                                                                                    : check_files(options);
    return close_standard_output(status);
}

TAILSUM_PROGRAM_ENTRY(run_tailsum_check)
