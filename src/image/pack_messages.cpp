/*
 * Builds, as plain strings, the sentences for a run's failure, its notes and its success. Callers
 * hand in the facts the run collected (PackFacts, PackNote, PackReport) and a PackSpelling, which
 * decides whether options are named as command-line flags or as keywords. A failure goes first by
 * whether it is a usage error, then to the group of words that has a case for it; an empty string
 * means no words. Small helpers for option names, numbers and roles sit below these groups, so one
 * option is spelled alike in each sentence. Nothing is printed and no state is kept between calls;
 * the two functions at the end also give the input readers the words for their own messages.
 */
#include "image/pack_messages.h"

#include "formats/text_escapes.h"
#include "image/pack_options.h"

#include <cstdarg>
#include <cstdio>

namespace {

// Declared apart from its definition because GCC takes the attribute on a declaration only. It
// makes the compiler check each argument against the pattern, so a std::string has to be passed as
// c_str(). A temporary's c_str() is fine there: it lives until the call has returned its own
// string.
std::string words(const char* pattern, ...) __attribute__((format(printf, 1, 2)));

std::string words(const char* pattern, ...)
{
    va_list args;
    va_start(args, pattern);
    std::string text = formatted_text(pattern, args);
    va_end(args);
    return text;
}

const char* role_name(PackRole role)
{
    // Indexed by the enumerator's value without a range check, so the order must stay that of
    // PackRole, and a new role needs its name here.
    static const char* const kNames[] = {"INPUT", "OUTPUT", "HEX", "ELF", "SREC", "MANIFEST"};
    return kNames[static_cast<int>(role)];
}

// An option as the command line names it, or as the keywords do; a flag
// as it is given (--relocate, relocate=True).
std::string option_name(PackOption option, const PackSpelling& spelling)
{
    // Two keyword entries, for relocate and raw, already hold their value, so they suit
    // option_name but not option_is, which would add a second "=".
    static const struct {
        PackOption option;
        const char* command_line;
        const char* keyword;
    } kNames[] = {
        {PackOption::pad_to, "--pad-to", "pad_to"},
        {PackOption::fill, "--fill", "fill"},
        {PackOption::max_size, "--max-size", "max_size"},
        {PackOption::address, "--address", "address"},
        {PackOption::relocate, "--relocate", "relocate=True"},
        {PackOption::hex, "--hex", "hex"},
        {PackOption::elf, "--elf", "elf"},
        {PackOption::srec, "--srec", "srec"},
        {PackOption::manifest, "--manifest", "manifest"},
        {PackOption::length_symbol, "--length-symbol", "length_symbol"},
        {PackOption::input_type, "--input-type", "input_type"},
        {PackOption::raw, "--raw", "input_type='raw'"},
        {PackOption::sections, "--section", "sections"},
        {PackOption::quiet, "--quiet", "quiet"},
    };
    for (const auto& name : kNames)
        if (name.option == option)
            return spelling.keywords ? name.keyword : name.command_line;
    // Reached for PackOption::none, and for an option that has no row in the table.
    return "";
}

// An option with its value: "--address 0x1000", "address=0x1000".
std::string option_is(PackOption option, const std::string& value, const PackSpelling& spelling)
{
    return option_name(option, spelling) + (spelling.keywords ? "=" : " ") + value;
}

// A number as it was given: on the command line as it was written, else in
// decimal.
std::string given_number(PackOption option, unsigned long long value, const PackSpelling& spelling)
{
    // Every option but pad_to and max_size falls to the spelling of fill, so this serves those
    // three alone; addresses are formatted by address_words. With 65536 for pad_to, written as
    // 0x10000, the command line gets "0x10000" back and the keywords get "65536".
    const std::string& written = option == PackOption::pad_to     ? spelling.pad_to
                                 : option == PackOption::max_size ? spelling.max_size
                                                                  : spelling.fill;
    return spelling.keywords || written.empty() ? std::to_string(value) : written;
}

// Gives for example "--pad-to 0x10000" or "pad_to=65536".
std::string option_number(PackOption option, unsigned long long value, const PackSpelling& spelling)
{
    return option_is(option, given_number(option, value, spelling), spelling);
}

// A text as it was given: a word or a name on the command line as it is, as
// a keyword's str in quotes.
std::string given_text(const std::string& text, const PackSpelling& spelling)
{
    return spelling.keywords ? "'" + text + "'" : text;
}

// What INPUT's bytes are, for the failure of an input not of its type.
std::string kind_words(const PackFacts& f)
{
    // Tested before the format, because an archive has an answer of its own that says why it
    // cannot be sealed as a program.
    if (f.archive)
        return "an ar archive (a static library, not a linked program)";
    // The fixed article suits ELF, Intel HEX and S-record; a format whose words begin with a
    // consonant sound would need another.
    if (f.found != ImageFormat::raw)
        return std::string("an ") + image_format_info(f.found)->words + " file";
    // decode_input fills found through format_of_start, which turns formats the engine does not
    // decode into raw, so a UF2 or DFU file gets this answer too.
    return "neither an ELF, an Intel HEX nor an S-record file";
}

// For an image that fits a slot of slot bytes only without its trailer: the
// words that say the trailer needs the slot's last 4 bytes, and how a linker
// script leaves them. Empty for any other image.
std::string trailer_room_words(unsigned long long size, unsigned long long slot)
{
    // What passes is a size from slot - 3 to slot. In a slot of 65536 bytes an image of 65534
    // passes, since 65538 is too many; one of 65532 fits with its trailer, and one of 65537 is too
    // large even without it.
    if (size > slot || size + 4 <= slot)
        return "";
    // A slot of whole KiB is written the way linker scripts usually have it: 65536 gives "64K -
    // 4", while 1000 gives "0x3e8 - 4".
    const std::string length =
        slot % 1024 == 0 ? words("%lluK - 4", slot / 1024) : words("0x%llx - 4", slot);
    // The test for a slot below 4 keeps the unsigned subtraction from wrapping round to a huge
    // number.
    return "; the 4-byte trailer needs the slot's last 4 bytes: link the image into at most " +
           std::to_string(slot < 4 ? 0 : slot - 4) + " bytes (in the linker script, e.g. LENGTH = " + length + ")";
}

std::string too_large_words(const PackFacts& f, const PackSpelling& s)
{
    // Without an option image_too_large leaves the limit at 0, so this sentence must not print it
    // and names the 2^31 bound instead.
    if (f.option == PackOption::none)
        return words("INPUT %s: the image is %llu bytes; sealed it would be %llu bytes, not below 2^31 bytes",
                     f.path.c_str(), f.size, f.size + 4);
    // size is the image alone, and the 4 added are its trailer. An image of 65534 bytes with a
    // limit of 65536 is reported as 65538 bytes sealed, followed by the hint on the trailer's
    // room.
    return words("INPUT %s: the image is %llu bytes; sealed, %llu bytes, more than the %llu bytes of %s%s",
                 f.path.c_str(), f.size, f.size + 4, f.limit, option_number(f.option, f.limit, s).c_str(),
                 trailer_room_words(f.size, f.limit).c_str());
}

// The words of the usage errors, which need no file.
std::string usage_words(PackFailure failure, const PackFacts& f, const PackSpelling& s)
{
    const char* const name = f.text.c_str();
    switch (failure) {
    case PackFailure::option_needs_value:
        return words("%s needs a value", name);
    case PackFailure::option_takes_no_value:
        return words("%s takes no value", name);
    case PackFailure::unknown_option:
        return words("unknown option %s", name);
    case PackFailure::operands_missing:
        return "INPUT and OUTPUT are needed";
    case PackFailure::operands_extra:
        return "more than INPUT and OUTPUT given";
    case PackFailure::not_a_number:
        if (s.keywords)
            return words("%s takes a number from 0 to 2**64 - 1, not %s", option_name(f.option, s).c_str(), name);
        return words("%s takes a number, decimal or 0x hexadecimal (no leading zero, sign or space), not '%s'",
                     option_name(f.option, s).c_str(), name);
    case PackFailure::pad_to_out_of_range:
        return option_number(PackOption::pad_to, f.value, s) +
               " must leave room for the image and its 4-byte trailer, and stay below 2^31 bytes";
    // A number from a keyword stands bare, and the text from a command line stands in quotes, as
    // what was typed there.
    case PackFailure::fill_not_a_byte: {
        const std::string fill = given_number(PackOption::fill, f.value, s);
        return option_name(PackOption::fill, s) + " takes a byte, 0 to 0xFF, not " +
               (s.keywords ? fill : "'" + fill + "'");
    }
    case PackFailure::unknown_input_type:
        if (s.keywords)
            return words("input_type takes 'auto', 'elf', 'hex', 'srec' or 'raw', not '%s'", name);
        return words("--input-type takes auto, elf, hex, srec or raw, not '%s'", name);
    case PackFailure::length_symbol_empty:
        return option_name(PackOption::length_symbol, s) + " needs a symbol name";
    // Two numbers travel in the facts here: value is pad_to's and limit is max_size's.
    case PackFailure::pad_to_above_max_size:
        return option_number(PackOption::pad_to, f.value, s) + " makes every sealed image larger than " +
               option_number(PackOption::max_size, f.limit, s);
    case PackFailure::file_name_empty:
        return "a file name is empty";
    // Unlike the cases above, this one needs the input's path and format: decode_input finds it
    // once it knows what INPUT is read as.
    case PackFailure::length_symbol_not_elf:
        return words("%s names a symbol of an ELF input, and INPUT %s is read as %s",
                     option_is(PackOption::length_symbol, given_text(f.text, s), s).c_str(), f.path.c_str(),
                     image_format_info(f.format)->read_as);
    default:
        return "";
    }
}

// The words of the failures that concern INPUT and its image.
std::string input_words(PackFailure failure, const PackFacts& f, const PackSpelling& s)
{
    const char* const input = f.path.c_str();
    switch (failure) {
    case PackFailure::input_not_opened:
        return words("cannot open INPUT %s: %s", input, f.detail.c_str());
    case PackFailure::input_not_read:
        return words("cannot read INPUT %s: %s", input, f.detail.c_str());
    case PackFailure::input_changed:
        return words("cannot read INPUT %s: it changed while it was read; run again once it is complete", input);
    case PackFailure::input_empty:
        return words("INPUT %s is empty; there is nothing to seal", input);
    case PackFailure::input_not_its_type: {
        // Any format but ELF and Intel HEX gets the S-record words, so another format with a start
        // test would need a branch of its own.
        const char* expected = f.format == ImageFormat::elf         ? "an ELF executable; give the linked program"
                               : f.format == ImageFormat::intel_hex ? "Intel HEX (its first line is no record)"
                                                                    : "S-records (its first line is no S-record)";
        return words("INPUT %s is %s, not %s", input, kind_words(f).c_str(), expected);
    }
    case PackFailure::sections_not_elf:
        return words("%s of an ELF input, and INPUT %s is read as %s",
                     s.keywords ? "sections name sections" : "--section chooses sections", input,
                     image_format_info(f.format)->read_as);
    // The path is not added here. For a reader's refusal the detail is the reader's own message
    // (fail_reading), and the reader was given the input's name for it.
    case PackFailure::input_not_valid:
    case PackFailure::image_beyond_slot:
    case PackFailure::length_field_unusable:
        return "INPUT " + f.detail;
    // decode_input sets the gap limit only when neither max_size nor pad_to is given, which is why
    // giving either one is the way out.
    case PackFailure::image_gap:
        return "INPUT " + f.detail + "; give " + option_name(PackOption::max_size, s) + " (or " +
               option_name(PackOption::pad_to, s) + ") to seal an image that holds such a gap";
    case PackFailure::image_too_large:
        return too_large_words(f, s);
    case PackFailure::out_of_memory:
        return words("out of memory for the image of INPUT %s", input);
    default:
        return "";
    }
}

// The words of the failures of the slot's address.
std::string address_words(PackFailure failure, const PackFacts& f, const PackSpelling& s)
{
    const std::string lower = "give a lower " + option_name(PackOption::address, s);
    switch (failure) {
    case PackFailure::address_not_input_address:
        // The address is always shown in hexadecimal, padded to eight digits, however it was
        // given, so that it can be compared with the load address beside it.
        return words("%s is not where INPUT %s loads: its lowest load address is 0x%08llx. Give that address, or add "
                     "%s to store the image elsewhere (an update slot)",
                     option_is(PackOption::address, words("0x%08llx", f.address), s).c_str(), f.path.c_str(),
                     f.load_address, option_name(PackOption::relocate, s).c_str());
    case PackFailure::address_space_overflow:
        return words("%s: the %llu bytes of OUTPUT would run past the end of the address space",
                     option_is(PackOption::address, words("0x%llx", f.address), s).c_str(), f.size);
    case PackFailure::output_beyond_4gib: {
        // A role other than HEX and SREC is described as ELF32.
        const char* format = f.role == PackRole::hex    ? "Intel HEX"
                             : f.role == PackRole::srec ? "S-records"
                                                        : "an ELF32 file";
        return words("%s %s: the %llu bytes at 0x%08llx reach past 4 GiB, which %s cannot address; %s",
                     role_name(f.role), f.path.c_str(), f.size, f.address, format, lower.c_str());
    }
    case PackFailure::srec_entry_beyond_4gib:
        return words("SREC %s: the entry point 0x%llx lies past 4 GiB, which an S-record termination cannot hold",
                     f.path.c_str(), f.address);
    case PackFailure::debug_elf_unusable:
        return words("ELF %s: INPUT %s", f.path.c_str(), f.detail.c_str());
    default:
        return "";
    }
}

// The words of the failures of the outputs.
std::string output_words(PackFailure failure, const PackFacts& f)
{
    const char* const role = role_name(f.role);
    const char* const path = f.path.c_str();
    // other_role and other_path change meaning with the failure: INPUT's path for output_is_input,
    // the second output for outputs_are_one_file, the temporary's owner for
    // output_leads_to_temporary, and the manifest's path for output_sha256_failed. Whoever fills
    // the facts must follow this. The sentence "Nothing was written or removed" is a promise about
    // the run, so it belongs only to refusals that leave the files as they were.
    switch (failure) {
    case PackFailure::manifest_without_sha256:
        return words("MANIFEST %s: this tailsum-pack was built without SHA-256 (TAILSUM_SHA256=OFF), which the "
                     "manifest holds for each output; build it with OpenSSL's libcrypto (libssl-dev), or leave out "
                     "the manifest. Nothing was written or removed",
                     path);
    case PackFailure::output_is_folder:
        return words("%s %s is a folder; give a file name. Nothing was written or removed", role, path);
    case PackFailure::output_is_input:
        return words("%s %s is the INPUT file %s (by another name or link); give the output a name of its own. "
                     "Nothing was written or removed",
                     role, path, f.other_path.c_str());
    case PackFailure::outputs_are_one_file:
        return words("%s %s and %s %s are the same file; give each its own name. Nothing was written or removed",
                     role_name(f.other_role), f.other_path.c_str(), role, path);
    case PackFailure::output_leads_to_temporary:
        return words("%s %s leads to %s, the temporary file of %s %s, which this run holds open; give each output a "
                     "file name of its own. Nothing was written or removed",
                     role, path, f.temporary.c_str(), role_name(f.other_role), f.other_path.c_str());
    case PackFailure::output_not_written:
        return words("%s %s: %s", role, path, f.detail.c_str());
    case PackFailure::output_sha256_failed:
        return words("%s %s: the SHA-256 of its bytes for MANIFEST %s failed in the system's library", role, path,
                     f.other_path.c_str());
    case PackFailure::output_not_read_back:
        return words("OUTPUT %s: %s does not read back as this run's sealed image", path, f.temporary.c_str());
    default:
        return "";
    }
}

}  // namespace

std::string pack_failure_words(PackFailure failure, const PackFacts& facts, const PackSpelling& spelling)
{
    if (failure == PackFailure::none)
        return "";
    // The answer here decides where a failure's case must stand: one that counts as usage gets no
    // words from the three functions below, and the reverse holds too.
    if (pack_failure_is_usage(failure))
        return usage_words(failure, facts, spelling);
    // All three strings are built before the loop starts, and at most one is not empty, since no
    // failure has a case in two of them. So output_words looks up role_name even for a failure of
    // INPUT, and the facts must hold a valid role every time.
    for (const std::string& text : {input_words(failure, facts, spelling), address_words(failure, facts, spelling),
                                    output_words(failure, facts)})
        if (!text.empty())
            return text;
    // A failure without a case ends here with no words. The default labels in the switches keep
    // the compiler from warning about it, so a new PackFailure needs its case added by hand.
    return "";
}

std::string pack_note_words(const PackNote& note, const PackSpelling& s)
{
    const char* const input = note.input.c_str();
    // Whether a note is wanted under quiet was settled when it was recorded; each note given here
    // gets its words. There is no default label, so the compiler can warn of a kind left out.
    switch (note.kind) {
    case PackNoteKind::sections_left_out: {
        std::string list;
        for (const std::string& what : note.left_out)
            list += (list.empty() ? "" : ", ") + what;
        return words("note: INPUT %s: left out %s: AVR memories other than flash (EEPROM, fuses, lock bits, "
                     "signature); choose sections with %s to take others",
                     input, list.c_str(), pack_elf_option_words(s).sections);
    }
    case PackNoteKind::termination_record: {
        std::string types;
        // Bit n of data_types stands for Sn records, and termination t goes with S(10 - t). With
        // data_types 6 and an S7 termination, the note says that S7 goes with S3 data records, not
        // its S1/S2 ones.
        for (unsigned type = 1; type <= 3; type++)
            if (note.data_types & (1u << type))
                types += std::string(types.empty() ? "S" : "/S") + static_cast<char>('0' + type);
        return words("note: INPUT %s: its termination record is S%u, which goes with S%u data records, not its %s "
                     "ones; its start address 0x%08llx is taken as it is",
                     input, note.termination, 10 - note.termination, types.c_str(), note.entry);
    }
    // Asking for raw also ends the note, as take_raw_input records it only when the type was left
    // to the content.
    case PackNoteKind::text_input:
        return words("note: INPUT %s looks like text of another format (lines of printable characters), neither an "
                     "ELF, an Intel HEX nor an S-record file; it is sealed as raw bytes, as it is. Give %s if that "
                     "is meant",
                     input, option_name(PackOption::raw, s).c_str());
    case PackNoteKind::elf_sealed_raw: {
        const std::string raw = option_name(PackOption::raw, s);
        return words("warning: INPUT %s is an ELF file; it is sealed as it is (%s), headers and all, which no "
                     "device starts. To seal the program's binary image, give its executable target as TARGET "
                     "<target> instead of INPUT (tailsum_seal), or drop %s.",
                     input, raw.c_str(), raw.c_str());
    }
    case PackNoteKind::already_sealed:
        return words("note: INPUT %s is already a sealed image (its CRC-32 is 0); it is sealed again, with a second "
                     "trailer",
                     input);
    }
    return "";
}

std::string pack_left_in_place_words(const std::string& path, const std::string& input, bool input_opened)
{
    // An input that was never opened has no identity to compare with, so the words then add that
    // the two could not be told apart.
    return words("left %s in place: it may be INPUT %s%s; remove it yourself if it is an earlier output",
                 path.c_str(), input.c_str(),
                 input_opened ? "" : ", which could not be opened to tell them apart");
}

std::string pack_success_words(const PackOptions& o, const PackReport& r, const PackSpelling& s)
{
    // The image's share of the slot (or of max_size) with one decimal.
    std::string share;
    // pad_to goes first because it is never above max_size. The share is that of the image before
    // sealing: 49152 bytes in a slot of 65536 give 75.0%. A successful run had room for the
    // trailer, so the divisor is not 0.
    if (o.pad_to || o.max_size) {
        const unsigned long long whole = o.pad_to ? *o.pad_to : *o.max_size;
        share = words(", %.1f%% of %s", 100.0 * static_cast<double>(r.image_size) / static_cast<double>(whole),
                      o.pad_to ? "the slot" : option_name(PackOption::max_size, s).c_str());
    }
    // Meant for a successful run, as report_success is what fills these figures. The second
    // address is that of the last byte, hence the - 1: 65536 bytes at 0x08000000 end at
    // 0x0800FFFF.
    return words("%s: %llu bytes at 0x%08llX-0x%08llX, crc 0x%08X, image %llu bytes", o.output.c_str(), r.size,
                 r.address, r.address + r.size - 1, r.crc, r.image_size) +
           share;
}

// decode_input passes these to read_elf_file, so the reader's errors and the note on left-out
// sections name the options alike. The keyword texts are literals and outlive the returned struct.
ElfOptionWords pack_elf_option_words(const PackSpelling& spelling)
{
    return spelling.keywords ? ElfOptionWords{"the keyword sections", "length_symbol"} : kElfCommandLineWords;
}

// Gives a phrase, not a sentence, for the end of a reader's message. decode_input keeps the result
// in a named string because the layout it builds holds just a pointer to the text.
std::string pack_limit_words(const PackOptions& options, const PackSpelling& spelling)
{
    PackOption option = PackOption::none;
    const unsigned long long room = image_room(options, &option);
    if (option == PackOption::none)
        return words("the %llu bytes a sealed image below 2^31 bytes leaves for it", room);
    // image_room has named the option that sets the limit, and that option must hold a value, as
    // it is read here without a test.
    const unsigned long long value = option == PackOption::pad_to ? *options.pad_to : *options.max_size;
    return words("the %llu bytes that %s leaves for it", room, option_number(option, value, spelling).c_str());
}
