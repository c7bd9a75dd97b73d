// tailsum-pack: turns a linked program (ELF), an Intel HEX or S-record file
// or raw bytes into the padded, sealed image of a flash slot, as tailsum
// seals it, and writes it as raw bytes and, if asked, as Intel HEX, as
// S-records and as an ELF executable of one segment. Each file appears whole or not at all; on a
// failure none of this run's or an earlier run's outputs is left but one
// that may be the input (which is named), and the input is never written or
// removed by any name. Exit status: 0 success, 1 failure, 2
// usage error. The run itself is run_pack (image/pack.h); this
// prints its lines.
#include "programs/crc_choice.h"
#include "programs/pack_arguments.h"
#include "programs/program_messages.h"
#include "platform/file_helpers.h"
#include "platform/program_platform.h"

#include <cstdio>
#include <string>

#ifndef TAILSUM_VERSION
#define TAILSUM_VERSION "unknown"
#endif

namespace {

void print_help()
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
        "                      FILL, the CRC and OUTPUT's SHA-256 (null in a build without it)\n"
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

// The run's lines on standard error, each after "tailsum-pack: ".
void print_lines(const PackReport* report)
{
    for (const std::string& line : report->lines)
        program_message("%s", line.c_str());
}

}  // namespace

static int run(int argc, char** argv)
{
    set_program_name("tailsum-pack", false);
    PackOptions options;
    PackReport report;
    int parsed = parse_pack_arguments(argc, argv, &options, &report);
    print_lines(&report);
    if (report.help)
        print_help();
    else if (report.version)
        std::printf("tailsum-pack %s\n", TAILSUM_VERSION);
    if (parsed != kPackCarryOn)
        return parsed;
    keep_signals_from_ending_the_run();
    if (!start_crc("tailsum-pack"))
        return kPackUsageError;
    report.lines.clear();
    int status = run_pack(&options);
    print_lines(&report);
    std::fputs(report.success_line.c_str(), stdout);
    return status;
}

TAILSUM_PROGRAM_ENTRY(run)
