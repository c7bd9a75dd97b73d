// tailsum-pack, the front end of the pack engine (image/pack.h): its help,
// the command line read (pack_arguments.h), the engine run, and its report
// printed: each line on standard error after "tailsum-pack: ", the success
// line on standard output. Exit status: 0 success, 1 failure, 2 usage error.
#include "image/pack_messages.h"
#include "programs/crc_choice.h"
#include "programs/pack_arguments.h"
#include "programs/program_messages.h"
#include "platform/file_helpers.h"
#include "platform/program_platform.h"

#include <cstdio>
#include <string>

#ifndef TAILSUM_VERSION
// Used when the build defines no version of its own, so --version prints "tailsum-pack unknown". A
// definition from the build has to be a string literal, quotes included, because it is passed to a
// %s.
#define TAILSUM_VERSION "unknown"
#endif

namespace {

// The text is itself the printf pattern and no arguments follow it, so a percent sign added to it
// has to be written twice.
void print_pack_help()
{
    std::printf(
        "usage: tailsum-pack [OPTIONS] INPUT OUTPUT\n"
        "Seals the image of INPUT into OUTPUT: its bytes, padded if asked, then a 4-byte CRC-32\n"
        "trailer (register from 0, no final XOR, least significant byte first), as tailsum seals.\n"
        "INPUT is recognised by its content: an ELF executable gives the bytes of its loadable\n"
        "sections at their load addresses (as objcopy -O binary --gap-fill), an Intel HEX or\n"
        "Motorola S-record file its data from the lowest address, gaps FILL; anything else is taken\n"
        "as raw bytes (with a note when it looks like text of another format).\n"
        "\n"
        "  --pad-to BYTES      pad with FILL to BYTES - 4, so OUTPUT is exactly BYTES: the whole slot\n"
        "  --fill BYTE         gaps and padding (default 0xFF, erased flash)\n"
        "  --max-size BYTES    refuse a sealed image larger than BYTES\n"
        "  --address ADDR      where OUTPUT's first byte sits in the device (default: the input's\n"
        "                      lowest load address; 0 for raw input); for an ELF, HEX or S-record\n"
        "                      input it must be that address unless --relocate\n"
        "  --relocate          allow an --address other than the input's (an image stored in an\n"
        "                      update slot other than where it runs); the ELF keeps the entry point\n"
        "  --hex FILE          also write the sealed image as Intel HEX at ADDR\n"
        "  --srec FILE         also write it as Motorola S-records at ADDR: S1/S9 up to 0xFFFF,\n"
        "                      S2/S8 up to 0xFFFFFF, S3/S7 above; the start address as the ELF's entry\n"
        "  --elf FILE          also write it as an ELF executable: from an ELF input, the input whole\n"
        "                      for a debugger (symbols, debug information, sections at their\n"
        "                      addresses) with the slot's bytes in its loadable sections and\n"
        "                      segments; otherwise (or with --relocate) one loadable segment at ADDR,\n"
        "                      of the input ELF's class, byte order, machine and entry point, or an\n"
        "                      ELF32 little-endian file for no machine (EM_NONE), entry ADDR or the\n"
        "                      HEX or S-record start address\n"
        "  --manifest FILE     also write the release's facts as JSON: the files, the sizes, ADDR,\n"
        "                      FILL, the CRC, the entry point and each output's SHA-256 (refused\n"
        "                      by a build without SHA-256)\n"
        "  --length-symbol NAME  write OUTPUT's size into the 4-byte symbol NAME of an ELF input, in\n"
        "                      its byte order, before sealing\n"
        "  --raw               take INPUT as raw bytes, whatever it holds (--input-type raw)\n"
        "  --input-type TYPE   auto (by content, the default), elf, hex, srec or raw\n"
        "  --section NAME      take only this ELF section (repeatable), as objcopy -j\n"
        "  -q, --quiet         no success line, no notes\n"
        "      --help          this text\n"
        "      --version       the version\n"
        "\n"
        "Numbers are decimal or 0x hexadecimal. Exit status: 0 sealed, 1 failed (nothing of this\n"
        "run or an earlier one is left, the input untouched), 2 usage error (nothing touched).\n");
}

// A failure's line on standard error, a usage error's with the pointer to
// --help.
void print_failure(PackFailure failure, const PackFacts& facts, const PackSpelling& spelling)
{
    // print_report passes both of its failures here without testing them, so none has to mean that
    // no line is printed.
    if (failure == PackFailure::none)
        return;
    const std::string words = pack_failure_words(failure, facts, spelling);
    // The words go in as an argument, not as the pattern, so a percent sign in a file name is
    // printed as it stands. The pointer to --help is added only where pack_failure_is_usage holds,
    // the same test that gives status 2 in print_report.
    program_message("%s%s", words.c_str(), pack_failure_is_usage(failure) ? "; see tailsum-pack --help" : "");
}

// The run's lines on standard error, each after "tailsum-pack: ", in the
// order they arose, and the success line, unless quiet.
int print_report(const PackArguments& arguments, const PackReport& report)
{
    const PackSpelling& spelling = arguments.spelling;
    // Notes come out first and whether or not the run failed; the quiet option is tested only for
    // the success line further down.
    for (const PackNote& note : report.notes)
        program_message("%s", pack_note_words(note, spelling).c_str());
    print_failure(report.failure, report.facts, spelling);
    // A second failure adds its own line but has no part in the exit status, which report.failure
    // alone decides.
    print_failure(report.later.failure, report.later.facts, spelling);
    for (const std::string& path : report.left_in_place)
        program_message("%s", pack_left_in_place_words(path, arguments.options.input, report.input_opened).c_str());
    // The engine can find a usage error too, after the command line was read without one, so 2 is
    // possible here as well as 1.
    if (report.failure != PackFailure::none)
        return pack_failure_is_usage(report.failure) ? 2 : 1;
    if (!arguments.options.quiet) {
        // printable_text needs somewhere to store this flag, but its value is not used: this
        // program puts no backslash before an escaped line. The success line does not pass through
        // program_message, so it has to be made printable here.
        bool escaped;
        const std::string line = pack_success_words(arguments.options, report, spelling);
        std::printf("%s\n", printable_text(line.data(), line.size(), &escaped).c_str());
    }
    return 0;
}

}  // namespace

// Returns the exit status. Usage errors, --help and --version each return before run_pack, so none
// of them starts the engine.
static int run_tailsum_pack(int argc, char** argv)
{
    // Has to come before the first message, which would otherwise begin with the default name
    // "tailsum".
    set_program_name("tailsum-pack", false);
    const PackArguments arguments = read_pack_arguments(argc, argv);
    // Reading stops at whichever comes first, a usage error or --help: a bad option before --help
    // ends here with 2, while --help before a bad option prints the help and returns 0.
    if (arguments.failure != PackFailure::none) {
        print_failure(arguments.failure, arguments.facts, arguments.spelling);
        return 2;
    }
    if (arguments.help) {
        print_pack_help();
        return 0;
    }
    if (arguments.version) {
        std::printf("tailsum-pack %s\n", TAILSUM_VERSION);
        return 0;
    }
    // Has to precede run_pack, so that a write past a file-size limit comes back as a failed write
    // that can be reported, instead of a signal ending the run.
    keep_signals_from_ending_the_run();
    // Without a working CRC the run ends with 2, the status of a usage error, before the engine
    // has started.
    if (!start_crc("tailsum-pack"))
        return 2;
    // run_pack has finished before print_report prints its first line, so notes and failures reach
    // the user from the report, not while the engine works.
    return print_report(arguments, run_pack(arguments.options, arguments.spelling));
}

TAILSUM_PROGRAM_ENTRY(run_tailsum_pack)
