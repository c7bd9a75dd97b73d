// The pack engine's values: a run's options, the kinds of failure with
// their facts, the notes, and the report; and the checks of the options'
// values, which a front end makes as it takes them.
#ifndef TAILSUM_IMAGE_PACK_OPTIONS_H
#define TAILSUM_IMAGE_PACK_OPTIONS_H

#include "formats/image_format.h"

#include <optional>
#include <string>
#include <vector>

// The sealed image stays below 2^31 bytes, as tailsum's images do.
const unsigned long long kLargestSealed = 0x7FFFFFFFULL;

// What INPUT is read as: told by its content, or as the type given.
enum class PackInputType { by_content, elf, hex, srec, raw };

// The files of a run.
enum class PackRole { input, output, hex, elf, srec, manifest };

// The options, named as the Python module's keywords (the command line's
// --pad-to is pad_to, --section sections); raw is --raw, input_type='raw'.
enum class PackOption {
    none, pad_to, fill, max_size, address, relocate, hex, elf, srec, manifest, length_symbol, input_type, raw,
    sections, quiet
};

// A run's options as values. A number not given is nullopt, as is an
// output not written.
struct PackOptions {
    std::string input;                             // INPUT, the file to seal
    std::string output;                            // OUTPUT, the sealed slot
    std::optional<std::string> hex, elf, srec;     // the slot also as Intel HEX, an ELF file, S-records
    std::optional<std::string> manifest;           // the release's facts as JSON
    std::optional<unsigned long long> pad_to;      // OUTPUT's size, the slot's: padded with fill to it
    std::optional<unsigned long long> max_size;    // the largest sealed image
    std::optional<unsigned long long> address;     // where OUTPUT's first byte sits (default: INPUT's)
    unsigned long long fill = 0xFF;                // the byte of gaps and padding, 0 to 0xFF
    bool relocate = false;                         // an address other than INPUT's own is meant
    std::optional<std::string> length_symbol;      // the ELF symbol that gets OUTPUT's size
    PackInputType input_type = PackInputType::by_content;
    std::vector<std::string> sections;             // the ELF sections to take; none: every loadable one
    bool quiet = false;                            // no notes (warnings stay)
};

// Why a run failed. The usage errors come first: with them nothing is
// touched (tailsum-pack's status 2). The facts that each kind fills are
// named after it; every kind also has role and path when a file is
// concerned.
enum class PackFailure {
    none,
    // Usage errors: the command line's words (text: the option as given).
    option_needs_value,
    option_takes_no_value,
    unknown_option,
    operands_missing,           // fewer than INPUT and OUTPUT
    operands_extra,             // more than INPUT and OUTPUT
    not_a_number,               // option; text: the value as given
    // Usage errors: the values (option, value).
    pad_to_out_of_range,        // 4 or less, or 2^31 or more
    fill_not_a_byte,
    unknown_input_type,         // text: the word given
    length_symbol_empty,
    pad_to_above_max_size,      // value: pad_to; limit: max_size
    file_name_empty,
    length_symbol_not_elf,      // text: the symbol; format: what INPUT is read as
    // INPUT.
    input_not_opened,           // error_number (EISDIR for a folder), detail
    input_not_read,             // error_number, detail
    input_changed,              // it changed while it was read
    input_empty,
    input_not_its_type,         // format: what it is read as; found, archive: what it holds
    sections_not_elf,           // format
    input_not_valid,            // detail: the reader's words
    image_too_large,            // size: the image's bytes; option: pad_to, max_size or none (2^31 bytes);
                                // limit: that option's value
    image_beyond_slot,          // detail: the reader's words, naming the pieces beyond the slot
    image_gap,                  // detail: the reader's words, naming the gap
    length_field_unusable,      // text: the symbol; detail
    // The address.
    address_not_input_address,  // address: the one given; load_address: INPUT's lowest
    address_space_overflow,     // address, size: OUTPUT's bytes
    output_beyond_4gib,         // role: hex, srec or elf (an ELF32 file); address, size
    srec_entry_beyond_4gib,     // address: the entry point
    debug_elf_unusable,         // detail: why INPUT cannot be kept whole around the slot
    // The outputs.
    manifest_without_sha256,    // in a build without SHA-256
    output_is_folder,           // error_number EISDIR
    output_is_input,            // other_path: INPUT
    outputs_are_one_file,       // other_role, other_path: the output given before
    output_leads_to_temporary,  // temporary, of other_role's other_path
    output_not_written,         // error_number (0 when no call set one), detail
    output_sha256_failed,       // other_path: MANIFEST
    output_not_read_back,       // temporary
    out_of_memory,
};

// The facts of a failure, by the kinds above; the rest stay as they are.
struct PackFacts {
    PackRole role = PackRole::input;      // the file concerned, and its name as given
    std::string path;
    PackRole other_role = PackRole::input;
    std::string other_path;
    std::string temporary;                // a temporary file of this run
    PackOption option = PackOption::none;
    std::string text;                     // as given: an option, a value, a word, a symbol
    std::string detail;                   // the words of the layer below: a reader's, the system's
    int error_number = 0;                 // the errno of the call that failed, 0 for none
    unsigned long long value = 0;         // the option's value
    unsigned long long size = 0;
    unsigned long long limit = 0;
    unsigned long long address = 0;
    unsigned long long load_address = 0;
    ImageFormat format = ImageFormat::raw;  // what INPUT is read as
    ImageFormat found = ImageFormat::raw;   // the format INPUT's first bytes show
    bool archive = false;                   // INPUT is an ar archive (a static library)
};

// A note or warning of a run (with quiet, only the warnings).
enum class PackNoteKind {
    sections_left_out,   // left_out: AVR memories other than flash
    termination_record,  // of none of its data records' widths: termination, data_types, entry
    text_input,          // raw input that looks like text of another format
    elf_sealed_raw,      // a warning: an ELF file sealed as raw bytes, as the options say
    already_sealed,      // INPUT is a sealed image: it gets a second trailer
};

struct PackNote {
    PackNoteKind kind;
    std::string input;                  // INPUT as given
    std::vector<std::string> left_out;  // each as "what (range)"
    unsigned termination = 0;           // 7, 8 or 9
    unsigned data_types = 0;            // bit n for Sn records
    unsigned long long entry = 0;
};

// A file a run wrote, as given.
struct WrittenFile {
    PackRole role;
    std::string path;
};

struct PackProblem {
    PackFailure failure = PackFailure::none;
    PackFacts facts;
};

struct PackReport {
    PackFailure failure = PackFailure::none;
    PackFacts facts;                        // of the failure
    // A second failure: when INPUT cannot be opened, the outputs are still
    // checked, and one may fail too.
    PackProblem later;
    std::vector<PackNote> notes;            // in order, all before the failure
    // After a failure: the earlier outputs left because they may be INPUT,
    // and whether INPUT could be opened to tell them apart.
    std::vector<std::string> left_in_place;
    bool input_opened = false;
    // After a success: OUTPUT's bytes and first address, the CRC before its
    // trailer, the image's bytes before padding and trailer, and the files
    // written, OUTPUT first, then HEX, ELF, SREC and MANIFEST as given.
    unsigned long long size = 0, address = 0, image_size = 0;
    unsigned int crc = 0;
    std::vector<WrittenFile> outputs;
};

// How the words of a run name its options: as tailsum-pack's command line
// does ("--pad-to 0x8000", each number as it was written) or as the Python
// module's keywords ("pad_to=32768").
struct PackSpelling {
    bool keywords = false;
    std::string pad_to, max_size, fill;  // the command line's numbers as written; empty: in decimal
};

// True for the usage errors, with which nothing is touched.
bool pack_failure_is_usage(PackFailure failure);

// The failure of option's value in options (none when it suits), for a
// front end to check each value as it takes it: pad_to, fill and
// length_symbol have a range.
PackFailure pack_value_failure(PackOption option, const PackOptions& options);

// The first failure of the options' values as a whole, with its facts: each
// value's as above, pad_to above max_size, an empty file name.
PackFailure pack_options_failure(const PackOptions& options, PackFacts* facts);

// The type that a word names ("auto", "elf", "hex", "srec", "raw"); false
// for any other word.
bool pack_input_type_named(const std::string& word, PackInputType* type);

// The bytes an image may take, and the option that sets that limit (none:
// 2^31 bytes), the tightest of them.
unsigned long long image_room(const PackOptions& options, PackOption* option);

#endif
