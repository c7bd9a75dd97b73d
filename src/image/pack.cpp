// tailsum-pack's run (see pack.h): turns a linked program (ELF), an
// Intel HEX or S-record file or raw bytes into the padded, sealed image of a
// flash slot, as tailsum seals it, and writes it as raw bytes and, if asked,
// as Intel HEX, as S-records and as an ELF executable. Each file appears
// whole or not at all; on a failure none of this run's or an earlier run's
// outputs is left but one that may be the input (which is named), and the
// input is never written or removed by any name. Its lines go into the
// PackReport, printed by the program.
#include "image/pack.h"
#include "formats/elf_debug_image.h"
#include "platform/sha256.h"
#include "formats/elf_image.h"
#include "formats/image_format.h"
#include "files/file_identity.h"
#include "formats/intel_hex.h"
#include "formats/srec.h"
#include "formats/text_guess.h"
#include "platform/paths.h"
#include "formats/text_escapes.h"
#include "platform/program_platform.h"
#include "files/replace_file.h"
#include "crc/soft_crc32.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#ifndef TAILSUM_VERSION
#define TAILSUM_VERSION "unknown"
#endif

namespace {

// The sealed image stays below 2^31 bytes, as tailsum's images do.
const unsigned long long kLargestSealed = 0x7FFFFFFFULL;

// What a file this run writes holds: the sealed image itself, or it as
// Intel HEX, as an ELF file or as S-records; or the release's facts.
enum class OutputKind { Sealed, Hex, Elf, Srec, Manifest };

struct Pack;
struct Output;

// An output's bytes as its maker makes them, on their way to its file,
// counted and hashed for the manifest.
struct HashedOutput {
    MakeOutput make;
    const Pack* pack;
    Output* out;
};

// One file this run writes: OUTPUT, HEX, ELF, SREC or MANIFEST.
struct Output {
    OutputKind kind;
    const char* role;  // as the options name it, for messages
    const char* path;
    Replacement replacement;
    std::string listed_name;           // path as the manifest lists it
    unsigned long long made_size = 0;  // for the manifest: the bytes written, and their SHA-256
    std::string sha256;                // (lower-case hexadecimal digits)
    HashedOutput hashed = {};          // what the replacement makes its bytes from, while it lasts
};

// What the run builds, step by step.
struct Pack {
    HeldFile input = {-1, {}};
    bool input_open = false;
    std::vector<unsigned char> contents;  // of INPUT; kept for the ELF for a debugger and the length field
    ImageFormat format = ImageFormat::raw;  // what INPUT was read as
    LoadedImage image = {};
    size_t image_size = 0;                // the image's bytes, before padding and trailer
    ElfTarget target = plain_elf_target(); // what the ELF output is for
    ElfFile elf = {};                     // INPUT read as ELF, pointing into contents
    bool debug_elf = false;               // ELF: the input kept whole around the slot (an ELF input, not relocated)
    ElfDebugLayout debug_layout = {};     // and laid out
    bool usage_failure = false;           // a usage error found once INPUT was read
    const PackOptions* options = nullptr; // for the manifest, and the report
    unsigned long long address = 0;
    std::vector<unsigned char> sealed;    // OUTPUT's bytes, the one copy of the slot
    unsigned int crc = 0;
    std::vector<Output> outputs;
    std::string srec_header;              // what SREC's S0 record holds: its file name
    std::string input_listed_name;        // INPUT as the manifest lists it
};

// One line of the run, as the program prints it after "tailsum-pack: ";
// a note while nothing has failed.
void message(const PackOptions* o, const char* pattern, ...) __attribute__((format(printf, 2, 3)));

void message(const PackOptions* o, const char* pattern, ...)
{
    va_list args;
    va_start(args, pattern);
    std::string text = formatted_text(pattern, args);
    va_end(args);
    if (o->report->failure == PackFailure::None)
        o->report->notes.push_back(text);
    o->report->lines.push_back(std::move(text));
}

// The line of a failure of that kind; the first one is the run's.
void fail_with(const PackOptions* o, PackFailure kind, const std::string& text, const std::string& line)
{
    PackReport* report = o->report;
    if (report->failure == PackFailure::None) {
        report->failure = kind;
        report->failure_text = text;
    }
    report->lines.push_back(line);
}

void fail(const PackOptions* o, PackFailure kind, const char* pattern, ...) __attribute__((format(printf, 3, 4)));

void fail(const PackOptions* o, PackFailure kind, const char* pattern, ...)
{
    va_list args;
    va_start(args, pattern);
    const std::string text = formatted_text(pattern, args);
    va_end(args);
    fail_with(o, kind, text, text);
}

// The failure of an operating-system call that set error (0: none did) on
// path.
void fail_on_system(const PackOptions* o, int error, const char* path, const char* pattern, ...)
    __attribute__((format(printf, 4, 5)));

void fail_on_system(const PackOptions* o, int error, const char* path, const char* pattern, ...)
{
    va_list args;
    va_start(args, pattern);
    const std::string text = formatted_text(pattern, args);
    va_end(args);
    if (o->report->failure == PackFailure::None && error != 0) {
        o->report->error_number = error;
        o->report->error_path = path;
    }
    fail_with(o, error != 0 ? PackFailure::System : PackFailure::Other, text, text);
}

}  // namespace

bool report_pack_usage_error(PackReport* report, const char* pattern, ...)
{
    va_list args;
    va_start(args, pattern);
    const std::string text = formatted_text(pattern, args);
    va_end(args);
    if (report->failure == PackFailure::None) {
        report->failure = PackFailure::Usage;
        report->failure_text = text;
    }
    report->lines.push_back(text + "; see tailsum-pack --help");
    return false;
}

namespace {

// The folder part and the last part of path, as split_path gives them,
// either slash separating them where a backslash separates folders.
void split_spelled_path(const char* path, std::string* folder, std::string* name)
{
    std::string spelled = path;
    if (kBackslashSeparatesPaths)
        std::replace(spelled.begin(), spelled.end(), '\\', '/');
    split_path(spelled, folder, name);
}

// A name as the manifest lists it, so that it leads to the file from the
// manifest's folder (absolute and resolved): relative to that folder when
// the file lies in it or below it; else absolute, as given or, when given
// relative to the current folder, with its folder resolved.
std::string listed_name(const char* path, const std::string& manifest_folder)
{
    std::string folder, name;
    split_spelled_path(path, &folder, &name);
    const bool absolute = folder[0] == '/' || (kBackslashSeparatesPaths && folder.size() >= 2 && folder[1] == ':');
    if (manifest_folder.empty() || !final_folder(folder.c_str(), &folder))
        return path;
    if (same_file_name(folder, manifest_folder))
        return name;
    const std::string within = manifest_folder.back() == '/' ? manifest_folder : manifest_folder + "/";
    if (folder.size() > within.size() && same_file_name(folder.substr(0, within.size()), within))
        return folder.substr(within.size()) + "/" + name;
    return absolute ? path : folder + (folder.back() == '/' ? "" : "/") + name;
}

// The names of INPUT and the outputs as the manifest lists them.
void list_names_for_manifest(const PackOptions* o, Pack* pack)
{
    std::string manifest_folder, name;
    split_spelled_path(o->manifest, &manifest_folder, &name);
    if (!final_folder(manifest_folder.c_str(), &manifest_folder))
        manifest_folder.clear();
    for (Output& out : pack->outputs)
        out.listed_name = listed_name(out.path, manifest_folder);
    pack->input_listed_name = listed_name(o->input, manifest_folder);
}

void list_outputs(const PackOptions* o, Pack* pack)
{
    const struct {
        OutputKind kind;
        const char* role;
        const char* path;
    } kOutputs[] = {{OutputKind::Sealed, "OUTPUT", o->output}, {OutputKind::Hex, "HEX", o->hex},
                    {OutputKind::Elf, "ELF", o->elf}, {OutputKind::Srec, "SREC", o->srec},
                    {OutputKind::Manifest, "MANIFEST", o->manifest}};
    pack->options = o;
    for (const auto& listed : kOutputs) {
        if (listed.path != nullptr) {
            Output out;
            out.kind = listed.kind;
            out.role = listed.role;
            out.path = listed.path;
            out.replacement.fd = -1;
            pack->outputs.push_back(out);
        }
    }
    if (o->srec != nullptr) {
        std::string folder;
        split_spelled_path(o->srec, &folder, &pack->srec_header);
    }
    if (o->manifest != nullptr)
        list_names_for_manifest(o, pack);
}

bool open_input(const PackOptions* o, Pack* pack)
{
    std::string error;
    errno = 0;
    pack->input_open = open_held_file(o->input, &pack->input, &error);
    if (!pack->input_open)
        fail_on_system(o, path_is_folder(o->input) ? EISDIR : errno, o->input, "cannot open INPUT %s: %s", o->input,
                       error.c_str());
    return pack->input_open;
}

// True when output i is none of the files it must not be: a folder, the
// input by any name, another output. Says why otherwise.
bool output_is_distinct(const PackOptions* o, const Pack* pack, size_t i)
{
    const Output& out = pack->outputs[i];
    if (path_is_folder(out.path)) {
        fail_on_system(o, EISDIR, out.path, "%s %s is a folder; give a file name. Nothing was written or removed",
                       out.role, out.path);
        return false;
    }
    if (pack->input_open && path_leads_to_held_file(out.path, &pack->input)) {
        fail(o, PackFailure::SameFile, "%s %s is the INPUT file %s (by another name or link); give the output a name of its own. "
                "Nothing was written or removed",
                out.role, out.path, o->input);
        return false;
    }
    for (size_t j = 0; j < pack->outputs.size(); j++) {
        const Output& other = pack->outputs[j];
        if (j != i && paths_lead_to_same_file(out.path, other.path)) {
            fail(o, PackFailure::SameFile, "%s %s and %s %s are the same file; give each its own name. Nothing was written or removed",
                    other.role, other.path, out.role, out.path);
            return false;
        }
    }
    return true;
}

// True when output i leads to none of the temporary files of the other
// outputs, as /dev/fd/N leads to a file the run holds open; says which
// otherwise.
bool output_misses_the_temporaries(const Pack* pack, size_t i)
{
    const PackOptions* o = pack->options;
    const Output& out = pack->outputs[i];
    for (size_t j = 0; j < pack->outputs.size(); j++) {
        const Output& other = pack->outputs[j];
        if (j != i && leads_to_temporary(out.path, &out.replacement, &other.replacement)) {
            fail(o, PackFailure::SameFile, "%s %s leads to %s, the temporary file of %s %s, which this run holds open; give each output a "
                    "file name of its own. Nothing was written or removed",
                    out.role, out.path, other.replacement.temp.c_str(), other.role, other.path);
            return false;
        }
    }
    return true;
}

// A build without SHA-256 writes no manifest: one without the outputs'
// SHA-256 is no record of a release.
bool manifest_can_be_written(const PackOptions* o)
{
    if (o->manifest == nullptr || sha256_available())
        return true;
    fail(o, PackFailure::Other, "MANIFEST %s: this tailsum-pack was built without SHA-256 (TAILSUM_SHA256=OFF), which the "
            "manifest holds for each output; build it with OpenSSL's libcrypto (libssl-dev), or leave out the manifest. "
            "Nothing was written or removed",
         o->manifest);
    return false;
}

bool outputs_are_distinct(const PackOptions* o, const Pack* pack)
{
    for (size_t i = 0; i < pack->outputs.size(); i++)
        if (!output_is_distinct(o, pack, i))
            return false;
    return true;
}

// The format that data starts as, of those this program reads (raw for
// any other: a UF2 or DFU file is sealed as its bytes are).
ImageFormat format_of_start(const unsigned char* data, size_t size)
{
    const ImageFormat format = image_format_of_start(data, size);
    return image_format_info(format)->packed ? format : ImageFormat::raw;
}

// What the bytes of a file are, for messages.
std::string kind_of(const unsigned char* data, size_t size)
{
    if (is_ar_archive(data, size))
        return "an ar archive (a static library, not a linked program)";
    const ImageFormat format = format_of_start(data, size);
    if (format != ImageFormat::raw)
        return std::string("an ") + image_format_info(format)->words + " file";
    return "neither an ELF, an Intel HEX nor an S-record file";
}

// How many bytes the image may take, and the words that say why.
unsigned long long image_limit(const PackOptions* o, std::string* text)
{
    char words[160];
    unsigned long long limit = kLargestSealed - 4;
    std::snprintf(words, sizeof words, "the %llu bytes a sealed image below 2^31 bytes leaves for it", limit);
    if (o->has_pad_to) {
        limit = o->pad_to - 4;
        std::snprintf(words, sizeof words, "the %llu bytes that --pad-to %s leaves for it", limit, o->pad_to_text);
    }
    if (o->has_max_size && (o->max_size < 4 ? 0 : o->max_size - 4) < limit) {
        limit = o->max_size < 4 ? 0 : o->max_size - 4;
        std::snprintf(words, sizeof words, "the %llu bytes that --max-size %s leaves for it", limit,
                      o->max_size_text);
    }
    *text = words;
    return limit;
}

// For an image that fits a slot of slot bytes only without its trailer: the
// words that say the trailer needs the slot's last 4 bytes, and how a linker
// script leaves them. Empty for any other image.
std::string trailer_room_text(unsigned long long size, unsigned long long slot)
{
    if (size > slot || size + 4 <= slot)
        return "";
    char length[64];
    if (slot % 1024 == 0)
        std::snprintf(length, sizeof length, "%lluK - 4", slot / 1024);
    else
        std::snprintf(length, sizeof length, "0x%llx - 4", slot);
    return "; the 4-byte trailer needs the slot's last 4 bytes: link the image into at most " +
           std::to_string(slot < 4 ? 0 : slot - 4) + " bytes (in the linker script, e.g. LENGTH = " + length + ")";
}

// Says that an image of size bytes is too large for the limits given.
void say_image_too_large(const PackOptions* o, unsigned long long size)
{
    // --pad-to is never above --max-size: the slot is the tighter limit.
    if (o->has_pad_to)
        fail(o, PackFailure::ImageTooLarge, "INPUT %s: the image is %llu bytes; sealed, %llu bytes, more than the %llu bytes of --pad-to %s%s",
                o->input, size, size + 4, o->pad_to, o->pad_to_text, trailer_room_text(size, o->pad_to).c_str());
    else if (o->has_max_size)
        fail(o, PackFailure::ImageTooLarge, "INPUT %s: the image is %llu bytes; sealed, %llu bytes, more than the %llu bytes of --max-size %s%s",
                o->input, size, size + 4, o->max_size, o->max_size_text,
                trailer_room_text(size, o->max_size).c_str());
    else
        fail(o, PackFailure::ImageTooLarge, "INPUT %s: the image is %llu bytes; sealed it would be %llu bytes, not below 2^31 bytes", o->input,
                size, size + 4);
}

// What INPUT is read as: the type given, or by its first bytes, from which
// the format of a whole file is told.
ImageFormat input_format_of(const PackOptions* o, const unsigned char* data, size_t size)
{
    switch (o->input_type) {
    case PackInputType::Elf:
        return ImageFormat::elf;
    case PackInputType::Hex:
        return ImageFormat::intel_hex;
    case PackInputType::Srec:
        return ImageFormat::srec;
    case PackInputType::Raw:
        return ImageFormat::raw;
    case PackInputType::Auto:
        break;
    }
    return format_of_start(data, size);
}

// Reads INPUT whole into pack->contents. Raw bytes are the image itself: one
// larger than the image may be is refused by its size, unread, and the
// bytes go into room for the whole sealed image, so that sealing copies
// nothing.
bool read_input(const PackOptions* o, Pack* pack)
{
    unsigned long long size = static_cast<unsigned long long>(pack->input.st.st_size);
    if (size == 0) {
        fail(o, PackFailure::Other, "INPUT %s is empty; there is nothing to seal", o->input);
        return false;
    }
    unsigned char head[16];
    size_t head_size = static_cast<size_t>(std::min<unsigned long long>(size, sizeof head));
    long long got = read_fully(pack->input.fd, head, head_size, 0);
    if (got != static_cast<long long>(head_size)) {
        fail_on_system(o, got < 0 ? errno : 0, o->input, "cannot read INPUT %s: %s", o->input,
                got < 0 ? std::strerror(errno) : "it changed while it was read; run again once it is complete");
        return false;
    }
    if (input_format_of(o, head, head_size) == ImageFormat::raw) {
        std::string limit_text;
        if (size > image_limit(o, &limit_text)) {
            say_image_too_large(o, size);
            return false;
        }
        pack->contents.reserve(static_cast<size_t>(o->has_pad_to ? o->pad_to : size + 4));
    }
    std::string error;
    errno = 0;
    if (!read_held_file(&pack->input, &pack->contents, &error)) {
        fail_on_system(o, errno, o->input, "cannot read INPUT %s: %s", o->input, error.c_str());
        return false;
    }
    if (pack->contents.empty()) {
        fail(o, PackFailure::Other, "INPUT %s is empty; there is nothing to seal", o->input);
        return false;
    }
    return true;
}

void note_left_out(const PackOptions* o, const Pack* pack)
{
    if (o->quiet || pack->image.left_out.empty())
        return;
    std::string list;
    for (const std::string& what : pack->image.left_out)
        list += (list.empty() ? "" : ", ") + what;
    message(o, "note: INPUT %s: left out %s: AVR memories other than flash (EEPROM, fuses, lock bits, signature); "
            "choose sections with --section to take others",
            o->input, list.c_str());
}

// A note, unless -q, for S-records whose termination record is of none of
// their data records' widths (S9 goes with S1, S8 with S2, S7 with S3): some
// tools write so. Its start address is taken as it is. A file of several
// widths (srec_cat writes each record as narrow as it can) with a
// termination of one of them passes silently.
void note_termination(const PackOptions* o, const SrecNotes* notes, unsigned long long entry)
{
    if (o->quiet || notes->termination == 0 || (notes->data_types & (1u << (10 - notes->termination))) != 0)
        return;
    std::string types;
    for (unsigned type = 1; type <= 3; type++)
        if (notes->data_types & (1u << type))
            types += std::string(types.empty() ? "S" : "/S") + static_cast<char>('0' + type);
    message(o, "note: INPUT %s: its termination record is S%u, which goes with S%u data records, not its %s ones; its "
            "start address 0x%08llx is taken as it is",
            o->input, notes->termination, 10 - notes->termination, types.c_str(), entry);
}

// A note, unless -q or the input is raw by the options, when raw input
// looks like lines of text (see looks_like_text_lines): a format this
// program does not read, or a HEX or S-record file that does not start as one.
void note_text_input(const PackOptions* o, const unsigned char* data, size_t size)
{
    if (o->quiet || o->input_type != PackInputType::Auto || !looks_like_text_lines(data, size))
        return;
    message(o, "note: INPUT %s looks like text of another format (lines of printable characters), neither an ELF, "
            "an Intel HEX nor an S-record file; it is sealed as raw bytes, as it is. Give --raw if that is meant",
            o->input);
}

// Pieces this far apart make an image of mostly fill, refused unless
// --pad-to or --max-size gives the slot's size: sections linked for RAM
// without a load address in flash, as a rule.
const unsigned long long kMostGapUnasked = 16ULL << 20;

// A reader's refusal: an image larger than the layout allows or whose
// pieces lie too far apart, or input that is not valid.
void fail_reading(const PackOptions* o, const LoadedImage* image, const std::string& error)
{
    const bool too_large = image->fault == PlacementFault::beyond_limit || image->fault == PlacementFault::gap;
    fail(o, too_large ? PackFailure::ImageTooLarge : PackFailure::Format, "INPUT %s%s", error.c_str(),
         image->fault == PlacementFault::gap ? "; give --max-size (or --pad-to) to seal an image that holds such a gap"
                                             : "");
}

// Reads INPUT as an ELF, as Intel HEX, as S-records or as raw bytes into
// pack->image.
bool decode_input(const PackOptions* o, Pack* pack)
{
    const unsigned char* data = pack->contents.data();
    size_t size = pack->contents.size();
    const ImageFormat format = input_format_of(o, data, size);
    const ImageFormatInfo* info = image_format_info(format);
    if (info->starts != nullptr && !info->starts(data, size)) {
        const char* expected = format == ImageFormat::elf         ? "an ELF executable; give the linked program"
                               : format == ImageFormat::intel_hex ? "Intel HEX (its first line is no record)"
                                                                  : "S-records (its first line is no S-record)";
        fail(o, PackFailure::Format, "INPUT %s is %s, not %s", o->input, kind_of(data, size).c_str(), expected);
        return false;
    }
    if (o->length_symbol != nullptr && format != ImageFormat::elf) {
        report_pack_usage_error(o->report, "--length-symbol %s names a symbol of an ELF input, and INPUT %s is read as %s",
                    o->length_symbol, o->input, info->read_as);
        pack->usage_failure = true;
        return false;
    }
    if (!o->sections.empty() && format != ImageFormat::elf) {
        fail(o, PackFailure::Format, "--section chooses sections of an ELF input, and INPUT %s is read as %s", o->input,
             info->read_as);
        return false;
    }
    pack->format = format;
    // The readers take an image up to 4 bytes too large for its trailer, so
    // that seal_image can say that the trailer needs those bytes.
    std::string limit_text, error;
    const unsigned long long gap_limit = o->has_pad_to || o->has_max_size ? 0 : kMostGapUnasked;
    ImageLayout layout = {o->fill, image_limit(o, &limit_text) + 4, limit_text.c_str(), gap_limit};
    if (format == ImageFormat::elf) {
        if (!read_elf_file(data, size, o->input, o->sections.data(), o->sections.size(), &pack->elf, &error) ||
            !read_elf_image(&pack->elf, &layout, &pack->image, &error)) {
            fail_reading(o, &pack->image, error);
            return false;
        }
        pack->target = pack->elf.target;
        note_left_out(o, pack);
    } else if (format == ImageFormat::intel_hex) {
        if (!read_intel_hex(data, size, o->input, &layout, &pack->image, &error)) {
            fail_reading(o, &pack->image, error);
            return false;
        }
    } else if (format == ImageFormat::srec) {
        SrecNotes notes;
        if (!read_srec(data, size, o->input, &layout, &pack->image, &notes, &error)) {
            fail_reading(o, &pack->image, error);
            return false;
        }
        note_termination(o, &notes, pack->image.entry);
    } else {
        // Already in room for the sealed image (read_input).
        if (o->input_type == PackInputType::Raw && is_elf(data, size))
            message(o, "warning: INPUT %s is an ELF file; it is sealed as it is (--raw), headers and all, which no "
                    "device starts. To seal the program's binary image, give its executable target as TARGET "
                    "<target> instead of INPUT (tailsum_seal), or drop --raw.",
                    o->input);
        note_text_input(o, data, size);
        pack->image.pieces.assign(1, ImagePiece{0, data, size, 0});
        pack->image.address = 0;
        pack->image.size = size;
        pack->image.fill = o->fill;
        pack->image.has_entry = false;
    }
    pack->image_size = static_cast<size_t>(pack->image.size);
    pack->debug_elf = format == ImageFormat::elf && o->elf != nullptr && !o->relocate;
    return true;
}

// Where the program starts, for the ELF and SREC outputs: the input's entry
// point or start address, else the slot's first address.
unsigned long long entry_of(const Pack* pack)
{
    return pack->image.has_entry ? pack->image.entry : pack->address;
}

// The sealed slot in an ELF for a debugger.
SealedSlot slot_of(const Pack* pack)
{
    return SealedSlot{pack->sealed.data(), pack->sealed.size(), pack->image_size, pack->address};
}

// Where OUTPUT goes in the device, checked against the input's own address
// and against what HEX, SREC and ELF can address.
bool choose_address(const PackOptions* o, Pack* pack)
{
    bool placed = pack->format != ImageFormat::raw;
    pack->address = pack->image.address;
    if (o->has_address) {
        if (placed && o->address != pack->image.address && !o->relocate) {
            fail(o, PackFailure::BadValue, "--address 0x%08llx is not where INPUT %s loads: its lowest load address is 0x%08llx. Give "
                    "that address, or add --relocate to store the image elsewhere (an update slot)",
                    o->address, o->input, pack->image.address);
            return false;
        }
        pack->address = o->address;
    }
    unsigned long long size = pack->sealed.size();
    if (size - 1 > ~0ULL - pack->address) {
        fail(o, PackFailure::BadValue, "--address 0x%llx: the %llu bytes of OUTPUT would run past the end of the address space", pack->address,
                size);
        return false;
    }
    if (o->hex != nullptr && !intel_hex_can_hold(pack->address, size)) {
        fail(o, PackFailure::BadValue, "HEX %s: the %llu bytes at 0x%08llx reach past 4 GiB, which Intel HEX cannot address; give a "
                "lower --address",
                o->hex, size, pack->address);
        return false;
    }
    if (o->srec != nullptr && !srec_can_hold(pack->address, size)) {
        fail(o, PackFailure::BadValue, "SREC %s: the %llu bytes at 0x%08llx reach past 4 GiB, which S-records cannot address; give a "
                "lower --address",
                o->srec, size, pack->address);
        return false;
    }
    if (o->srec != nullptr && entry_of(pack) > 0xFFFFFFFFULL) {
        fail(o, PackFailure::BadValue, "SREC %s: the entry point 0x%llx lies past 4 GiB, which an S-record termination cannot hold",
                o->srec, entry_of(pack));
        return false;
    }
    if (pack->debug_elf) {
        // Laid out before any output is written, so that a refusal has its own message.
        SealedSlot slot = slot_of(pack);
        std::string error;
        if (!lay_out_elf_debug_image(&pack->elf, &slot, &pack->debug_layout, &error)) {
            fail(o, PackFailure::Format, "ELF %s: INPUT %s", o->elf, error.c_str());
            return false;
        }
    }
    if (o->elf != nullptr && !elf_can_hold(&pack->target, pack->address, size)) {
        fail(o, PackFailure::BadValue, "ELF %s: the %llu bytes at 0x%08llx reach past 4 GiB, which an ELF32 file cannot address; give a "
                "lower --address",
                o->elf, size, pack->address);  // an ELF64 holds whatever the check above let through
        return false;
    }
    return true;
}

// Writes the sealed size into the 4 bytes of --length-symbol's symbol, in
// the ELF's byte order.
bool write_length_field(const PackOptions* o, Pack* pack, size_t sealed_size)
{
    SealedSlot slot = {nullptr, sealed_size, pack->image_size, pack->image.address};
    size_t offset = 0;
    std::string error;
    if (!find_elf_length_field(&pack->elf, o->length_symbol, &slot, &offset, &error)) {
        fail(o, PackFailure::Format, "INPUT %s", error.c_str());
        return false;
    }
    put_elf_field(pack->sealed.data() + offset, sealed_size, 4, pack->target.byte_order == 2);
    return true;
}

// A note, unless -q, when the image to seal (the slot's first bytes) is
// itself a sealed image (at least 5 bytes whose CRC is 0): it gets a second
// trailer.
void note_already_sealed(const PackOptions* o, const Pack* pack)
{
    const size_t size = pack->image_size;
    if (!o->quiet && size >= 5 && size <= kLargestSealed &&
        soft_crc32(pack->sealed.data(), static_cast<int>(size), 0) == 0)
        message(o, "note: INPUT %s is already a sealed image (its CRC-32 is 0); it is sealed again, with a second "
                "trailer",
                o->input);
}

// The image padded and sealed: the bytes, FILL up to --pad-to less the
// trailer, and the CRC of all of them, least significant byte first. The
// slot is made in INPUT's own memory when that is the image and has room
// (raw input); from the image's pieces, in memory of exactly its size,
// otherwise. Only the slot is kept of the image.
bool seal_image(const PackOptions* o, Pack* pack)
{
    std::string limit_text;
    unsigned long long limit = image_limit(o, &limit_text);
    const size_t size = pack->image_size;
    if (size > limit) {
        say_image_too_large(o, size);
        return false;
    }
    size_t sealed_size = static_cast<size_t>(o->has_pad_to ? o->pad_to : size + 4);
    if (pack->format == ImageFormat::raw) {
        pack->sealed.swap(pack->contents);
        if (pack->sealed.capacity() < sealed_size) {
            std::vector<unsigned char> room;
            room.reserve(sealed_size);
            room.assign(pack->sealed.begin(), pack->sealed.end());
            pack->sealed.swap(room);
        }
    } else {
        pack->sealed.reserve(sealed_size);
        pack->sealed.resize(size);
        copy_image_bytes(&pack->image, 0, pack->sealed.data(), size);
    }
    pack->image.pieces.clear();
    std::vector<unsigned char>().swap(pack->image.decoded);
    if (!pack->debug_elf && o->length_symbol == nullptr) {
        pack->elf = ElfFile();
        std::vector<unsigned char>().swap(pack->contents);  // the file's bytes are not needed any more
    }
    note_already_sealed(o, pack);
    pack->sealed.resize(sealed_size - 4, o->fill);
    if (o->length_symbol != nullptr && !write_length_field(o, pack, sealed_size))
        return false;
    pack->crc = soft_crc32(pack->sealed.data(), static_cast<int>(pack->sealed.size()), 0);
    for (int i = 0; i < 4; i++)
        pack->sealed.push_back(static_cast<unsigned char>(pack->crc >> (8 * i)));
    return true;
}

// The makers of the outputs' bytes, for write_replacement: OUTPUT as
// sealed, HEX and ELF formatted from it as they are written.
bool make_sealed(const void* what, const ByteSink* sink)
{
    const Pack* pack = static_cast<const Pack*>(what);
    return sink_put(sink, pack->sealed.data(), pack->sealed.size());
}

bool make_hex(const void* what, const ByteSink* sink)
{
    const Pack* pack = static_cast<const Pack*>(what);
    return write_intel_hex(pack->address, pack->sealed.data(), pack->sealed.size(), sink);
}

bool make_elf(const void* what, const ByteSink* sink)
{
    const Pack* pack = static_cast<const Pack*>(what);
    if (pack->debug_elf)
        return write_elf_debug_image(&pack->debug_layout, sink);
    return write_elf_image(&pack->target, entry_of(pack), pack->address, pack->sealed.data(), pack->sealed.size(),
                           sink);
}

// The S0 header holds SREC's own file name, without its folder (write_srec
// cuts it to what one record holds).
bool make_srec(const void* what, const ByteSink* sink)
{
    const Pack* pack = static_cast<const Pack*>(what);
    return write_srec(pack->srec_header.c_str(), entry_of(pack), pack->address, pack->sealed.data(),
                      pack->sealed.size(), sink);
}

// The output of that kind, or null when the run writes none.
const Output* output_of(const Pack* pack, OutputKind kind)
{
    for (const Output& out : pack->outputs)
        if (out.kind == kind)
            return &out;
    return nullptr;
}

// An output's name, size and SHA-256 in the manifest: the name as a JSON
// string, or null when it is not written (and then the size and the
// SHA-256 are null too).
std::string json_name(const Output* out) { return out != nullptr ? json_string(out->listed_name.c_str()) : "null"; }

std::string json_size(const Output* out) { return out != nullptr ? std::to_string(out->made_size) : "null"; }

std::string json_sha256(const Output* out) { return out != nullptr ? "\"" + out->sha256 + "\"" : "null"; }

// The release's facts as one JSON object: the files' names (relative to
// the manifest's folder when they lie in it or below it), the sizes as
// integers, address, fill, CRC and entry as 0x and capital hexadecimal
// digits; OUTPUT's size and SHA-256 as "size" and "sha256", and those of
// HEX, ELF and SREC beside them, of the bytes written.
bool make_manifest(const void* what, const ByteSink* sink)
{
    const Pack* pack = static_cast<const Pack*>(what);
    const PackOptions* o = pack->options;
    const Output* sealed = output_of(pack, OutputKind::Sealed);
    const Output* hex = output_of(pack, OutputKind::Hex);
    const Output* elf = output_of(pack, OutputKind::Elf);
    const Output* srec = output_of(pack, OutputKind::Srec);
    char numbers[256];
    std::snprintf(numbers, sizeof numbers,
                  "\"image_size\": %zu, \"slot_size\": %s, \"address\": \"0x%08llX\", "
                  "\"fill\": \"0x%02X\", \"crc\": \"0x%08X\", ",
                  pack->image_size, o->has_pad_to ? std::to_string(o->pad_to).c_str() : "null", pack->address,
                  o->fill, pack->crc);
    char entry[32] = "null";
    if (pack->image.has_entry)
        std::snprintf(entry, sizeof entry, "\"0x%08llX\"", pack->image.entry);
    std::string text = "{\"output\": " + json_name(sealed) + ", \"hex\": " + json_name(hex) + ", \"elf\": " +
                       json_name(elf) + ", \"srec\": " + json_name(srec) + ", \"input\": " +
                       json_string(pack->input_listed_name.c_str()) + ", \"size\": " + json_size(sealed) + ", " +
                       numbers + "\"sha256\": " + json_sha256(sealed) + ", \"hex_size\": " + json_size(hex) +
                       ", \"hex_sha256\": " + json_sha256(hex) + ", \"elf_size\": " + json_size(elf) +
                       ", \"elf_sha256\": " + json_sha256(elf) + ", \"srec_size\": " + json_size(srec) +
                       ", \"srec_sha256\": " + json_sha256(srec) + ", \"entry\": " + entry +
                       ", \"tailsum_version\": " + json_string(TAILSUM_VERSION) + "}\n";
    return sink_put(sink, text.data(), text.size());
}

struct HashingSink {
    const ByteSink* file;  // where the bytes go
    Sha256 hash;
    bool hashed;           // false once the library failed
    unsigned long long size;
};

bool hash_and_pass_on(void* context, const unsigned char* data, size_t size)
{
    HashingSink* sink = static_cast<HashingSink*>(context);
    sink->hashed = sink->hashed && sha256_add(&sink->hash, data, size);
    sink->size += size;
    return sink_put(sink->file, data, size);
}

// Makes the output's bytes into sink, and sets its size and SHA-256 (left
// empty when the library failed).
bool make_hashed(const void* what, const ByteSink* sink)
{
    const HashedOutput* job = static_cast<const HashedOutput*>(what);
    HashingSink hashing = {sink, {nullptr}, false, 0};
    hashing.hashed = sha256_start(&hashing.hash);
    ByteSink through = {hash_and_pass_on, &hashing};
    bool made = job->make(job->pack, &through);
    unsigned char digest[kSha256Size];
    job->out->sha256.clear();
    job->out->made_size = hashing.size;
    if (!hashing.hashed) {
        sha256_release(&hashing.hash);
    } else if (sha256_finish(&hashing.hash, digest)) {
        for (unsigned char byte : digest) {
            char two[3];
            std::snprintf(two, sizeof two, "%02x", byte);
            job->out->sha256 += two;
        }
    }
    return made;
}

MakeOutput maker_of(const Output& out)
{
    switch (out.kind) {
    case OutputKind::Manifest:
        return make_manifest;
    case OutputKind::Hex:
        return make_hex;
    case OutputKind::Elf:
        return make_elf;
    case OutputKind::Srec:
        return make_srec;
    case OutputKind::Sealed:
        break;
    }
    return make_sealed;
}

// Writes every output beside its final file and reads it back; OUTPUT must
// read back as this run's sealed image, its CRC 0. Then no output may lead
// to another's temporary file, else *refused is set.
bool write_temporaries(Pack* pack, bool* refused)
{
    const PackOptions* o = pack->options;
    for (Output& out : pack->outputs) {
        std::string error;
        unsigned int crc = 0;
        errno = 0;
        // Every output but the manifest is hashed as it is made when there is
        // one; out.hashed lasts, as a stream makes its bytes again once the
        // files are in place.
        out.hashed = {maker_of(out), pack, &out};
        bool hash = o->manifest != nullptr && out.kind != OutputKind::Manifest;
        if (!begin_replacement(out.path, &pack->input, &out.replacement, &error) ||
            !write_replacement(&out.replacement, hash ? make_hashed : maker_of(out),
                               hash ? static_cast<const void*>(&out.hashed) : pack, &crc, &error)) {
            fail_on_system(o, errno, out.path, "%s %s: %s", out.role, out.path, error.c_str());
            return false;
        }
        if (hash && out.sha256.empty()) {
            fail(o, PackFailure::Other, "%s %s: the SHA-256 of its bytes for MANIFEST %s failed in the system's library",
                 out.role, out.path, o->manifest);
            return false;
        }
        if (out.kind == OutputKind::Sealed && crc != 0) {
            fail(o, PackFailure::Other, "OUTPUT %s: %s does not read back as this run's sealed image", out.path,
                    out.replacement.temp.c_str());
            return false;
        }
    }
    for (size_t i = 0; i < pack->outputs.size(); i++) {
        if (!output_misses_the_temporaries(pack, i)) {
            *refused = true;
            return false;
        }
    }
    return true;
}

// Renames each output over its final file, OUTPUT last, so that a build
// that watches only OUTPUT sees it new only once the others are. Each is
// checked again just before: it must still be none of the forbidden files
// and lead to no temporary file of the others, else *refused is set (a refusal removes no output).
bool put_outputs_in_place(const PackOptions* o, Pack* pack, bool* refused)
{
    std::vector<size_t> order;
    for (size_t i = 1; i < pack->outputs.size(); i++)
        order.push_back(i);
    order.push_back(0);
    for (size_t i : order) {
        Output& out = pack->outputs[i];
        if (!output_is_distinct(o, pack, i) || !output_misses_the_temporaries(pack, i)) {
            *refused = true;
            return false;
        }
        std::string error;
        errno = 0;
        if (!finish_replacement(&out.replacement, &error)) {
            fail_on_system(o, errno, out.path, "%s %s: %s", out.role, out.path, error.c_str());
            return false;
        }
    }
    return true;
}

void abandon_temporaries(Pack* pack)
{
    for (Output& out : pack->outputs)
        abandon_replacement(&out.replacement);
}

// After a failure: this run's files and an earlier run's outputs go, so
// that no older image is left looking current; never the input. When INPUT
// could not be opened, only files shown to be others by their names and
// status go; the rest stay, each named on standard error.
void remove_outputs(const PackOptions* o, Pack* pack)
{
    abandon_temporaries(pack);
    std::vector<std::string> left;
    for (const Output& out : pack->outputs)
        remove_earlier_output(out.path, pack->input_open ? &pack->input : nullptr, o->input, &left);
    for (const std::string& path : left)
        message(o, "left %s in place: it may be INPUT %s%s; remove it yourself if it is an earlier output", path.c_str(),
                o->input, pack->input_open ? "" : ", which could not be opened to tell them apart");
}

// The success line, unless -q, and the run's figures.
void report_success(const PackOptions* o, const Pack* pack)
{
    PackReport* report = o->report;
    unsigned long long size = pack->sealed.size();
    report->size = size;
    report->address = pack->address;
    report->crc = pack->crc;
    report->image_size = pack->image_size;
    for (const Output& out : pack->outputs)
        report->outputs.push_back(out.path);
    if (o->quiet)
        return;
    // The image's share of the slot (or of --max-size) with one decimal.
    std::string share;
    if (o->has_pad_to || o->has_max_size) {
        unsigned long long whole = o->has_pad_to ? o->pad_to : o->max_size;
        char text[64];
        std::snprintf(text, sizeof text, ", %.1f%% of %s", 100.0 * static_cast<double>(pack->image_size) /
                                                                static_cast<double>(whole),
                      o->has_pad_to ? "the slot" : "--max-size");
        share = text;
    }
    bool escaped;
    const std::string output = printable_name(o->output, &escaped);
    char figures[160];
    std::snprintf(figures, sizeof figures, ": %llu bytes at 0x%08llX-0x%08llX, crc 0x%08X, image %zu bytes", size,
                  pack->address, pack->address + size - 1, pack->crc, pack->image_size);
    report->success_line = output + figures + share + "\n";
}

}  // namespace

int run_pack(const PackOptions* options)
{
    Pack pack;
    list_outputs(options, &pack);
    bool opened = open_input(options, &pack);
    if (!manifest_can_be_written(options) || !outputs_are_distinct(options, &pack)) {
        close_held_file(&pack.input);
        return kPackFailure;
    }
    bool refused = false;
    bool done = false;
    try {
        done = opened && read_input(options, &pack) && decode_input(options, &pack) &&
               seal_image(options, &pack) && choose_address(options, &pack);
        done = done && write_temporaries(&pack, &refused) && put_outputs_in_place(options, &pack, &refused);
    } catch (const std::bad_alloc&) {
        fail(options, PackFailure::Other, "out of memory for the image of INPUT %s", options->input);
        done = false;
    } catch (const std::length_error&) {
        // A vector asked for more than this host can address.
        fail(options, PackFailure::Other, "out of memory for the image of INPUT %s", options->input);
        done = false;
    }
    if (refused || pack.usage_failure)
        abandon_temporaries(&pack);
    else if (!done)
        remove_outputs(options, &pack);
    close_held_file(&pack.input);
    if (!done)
        return pack.usage_failure ? kPackUsageError : kPackFailure;
    report_success(options, &pack);
    return kPackSuccess;
}
