// The pack engine's INPUT: opened and held, read whole, and decoded as an
// ELF, as Intel HEX, as S-records or as raw bytes into the image, with the
// notes on what it holds.
#include "image/pack_messages.h"
#include "image/pack_steps.h"

#include "files/file_identity.h"
#include "formats/intel_hex.h"
#include "formats/srec.h"
#include "formats/text_guess.h"
#include "platform/file_helpers.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// Pieces this far apart make an image of mostly fill, refused unless
// pad_to or max_size gives the slot's size: sections linked for RAM
// without a load address in flash, as a rule.
const unsigned long long kMostGapUnasked = 16ULL << 20;

// The format that data starts as, of those this engine reads (raw for any
// other: a UF2 or DFU file is sealed as its bytes are).
ImageFormat format_of_start(const unsigned char* data, size_t size)
{
    const ImageFormat format = image_format_of_start(data, size);
    return image_format_info(format)->packed ? format : ImageFormat::raw;
}

// What INPUT is read as: the type given, or by its first bytes, from which
// the format of a whole file is told.
ImageFormat input_format_of(const PackOptions& o, const unsigned char* data, size_t size)
{
    switch (o.input_type) {
    case PackInputType::elf:
        return ImageFormat::elf;
    case PackInputType::hex:
        return ImageFormat::intel_hex;
    case PackInputType::srec:
        return ImageFormat::srec;
    case PackInputType::raw:
        return ImageFormat::raw;
    case PackInputType::by_content:
        break;
    }
    return format_of_start(data, size);
}

PackFacts facts_of_system(const Pack* pack, int error, const std::string& detail)
{
    PackFacts facts = facts_of_input(pack);
    facts.error_number = error;
    facts.detail = detail;
    return facts;
}

void note(Pack* pack, PackNoteKind kind)
{
    PackNote note;
    note.kind = kind;
    note.input = pack->options->input;
    pack->report->notes.push_back(note);
}

// A note for S-records whose termination record is of none of their data
// records' widths (S9 goes with S1, S8 with S2, S7 with S3): some tools
// write so. Its start address is taken as it is. A file of several widths
// (srec_cat writes each record as narrow as it can) with a termination of
// one of them passes silently.
void note_termination(Pack* pack, const SrecNotes* notes)
{
    if (pack->options->quiet || notes->termination == 0 ||
        (notes->data_types & (1u << (10 - notes->termination))) != 0)
        return;
    note(pack, PackNoteKind::termination_record);
    PackNote& added = pack->report->notes.back();
    added.termination = notes->termination;
    added.data_types = notes->data_types;
    added.entry = pack->image.entry;
}

// A reader's refusal: an image larger than the layout allows or whose
// pieces lie too far apart, or input that is not valid.
bool fail_reading(Pack* pack, const std::string& error)
{
    const PlacementFault fault = pack->image.fault;
    PackFacts facts = facts_of_input(pack);
    facts.detail = error;
    return pack_fail(pack, fault == PlacementFault::gap            ? PackFailure::image_gap
                           : fault == PlacementFault::beyond_limit ? PackFailure::image_beyond_slot
                                                                   : PackFailure::input_not_valid,
                     facts);
}

// Raw input: its bytes are the image (already in room for the sealed
// image, read_input), with a warning when the options make an ELF file raw
// and a note when unasked raw bytes look like text.
void take_raw_input(Pack* pack)
{
    const PackOptions& o = *pack->options;
    const unsigned char* data = pack->contents.data();
    const size_t size = pack->contents.size();
    if (o.input_type == PackInputType::raw && is_elf(data, size))
        note(pack, PackNoteKind::elf_sealed_raw);
    if (!o.quiet && o.input_type == PackInputType::by_content && looks_like_text_lines(data, size))
        note(pack, PackNoteKind::text_input);
    pack->image.pieces.assign(1, ImagePiece{0, data, size, 0});
    pack->image.address = 0;
    pack->image.size = size;
    pack->image.fill = static_cast<unsigned char>(o.fill);
    pack->image.has_entry = false;
}

}  // namespace

bool open_input(Pack* pack)
{
    const char* const input = pack->options->input.c_str();
    std::string error;
    errno = 0;
    pack->input_open = open_held_file(input, &pack->input, &error);
    if (!pack->input_open)
        pack_fail(pack, PackFailure::input_not_opened,
                  facts_of_system(pack, path_is_folder(input) ? EISDIR : errno, error));
    return pack->input_open;
}

bool image_too_large(Pack* pack, unsigned long long size)
{
    const PackOptions& o = *pack->options;
    PackFacts facts = facts_of_input(pack);
    facts.size = size;
    // pad_to is never above max_size: the slot is the tighter limit.
    facts.option = o.pad_to ? PackOption::pad_to : o.max_size ? PackOption::max_size : PackOption::none;
    facts.limit = o.pad_to ? *o.pad_to : o.max_size ? *o.max_size : 0;
    return pack_fail(pack, PackFailure::image_too_large, facts);
}

bool read_input(Pack* pack)
{
    const PackOptions& o = *pack->options;
    unsigned long long size = static_cast<unsigned long long>(pack->input.st.st_size);
    if (size == 0)
        return pack_fail(pack, PackFailure::input_empty, facts_of_input(pack));
    unsigned char head[16];
    size_t head_size = static_cast<size_t>(std::min<unsigned long long>(size, sizeof head));
    long long got = read_fully(pack->input.fd, head, head_size, 0);
    if (got < 0)
        return pack_fail(pack, PackFailure::input_not_read, facts_of_system(pack, errno, std::strerror(errno)));
    if (got != static_cast<long long>(head_size))
        return pack_fail(pack, PackFailure::input_changed, facts_of_input(pack));
    // Raw bytes are the image itself: one larger than the image may be is
    // refused by its size, unread, and the bytes go into room for the whole
    // sealed image, so that sealing copies nothing.
    if (input_format_of(o, head, head_size) == ImageFormat::raw) {
        PackOption limit;
        if (size > image_room(o, &limit))
            return image_too_large(pack, size);
        pack->contents.reserve(static_cast<size_t>(o.pad_to ? *o.pad_to : size + 4));
    }
    std::string error;
    errno = 0;
    if (!read_held_file(&pack->input, &pack->contents, &error))
        return pack_fail(pack, PackFailure::input_not_read, facts_of_system(pack, errno, error));
    if (pack->contents.empty())
        return pack_fail(pack, PackFailure::input_empty, facts_of_input(pack));
    return true;
}

bool decode_input(Pack* pack)
{
    const PackOptions& o = *pack->options;
    const unsigned char* data = pack->contents.data();
    size_t size = pack->contents.size();
    const ImageFormat format = input_format_of(o, data, size);
    const ImageFormatInfo* info = image_format_info(format);
    PackFacts facts = facts_of_input(pack);
    facts.format = format;
    if (info->starts != nullptr && !info->starts(data, size)) {
        facts.found = format_of_start(data, size);
        facts.archive = is_ar_archive(data, size);
        return pack_fail(pack, PackFailure::input_not_its_type, facts);
    }
    if (o.length_symbol && format != ImageFormat::elf) {
        facts.text = *o.length_symbol;
        return pack_fail(pack, PackFailure::length_symbol_not_elf, facts);
    }
    if (!o.sections.empty() && format != ImageFormat::elf)
        return pack_fail(pack, PackFailure::sections_not_elf, facts);
    pack->format = format;
    // The readers take an image up to 4 bytes too large for its trailer, so
    // that seal_image can say that the trailer needs those bytes.
    const std::string limit_words = pack_limit_words(o, *pack->spelling);
    PackOption limit;
    const ImageLayout layout = {static_cast<unsigned char>(o.fill), image_room(o, &limit) + 4, limit_words.c_str(),
                                o.pad_to || o.max_size ? 0 : kMostGapUnasked};
    const char* const name = o.input.c_str();
    std::string error;
    if (format == ImageFormat::elf) {
        std::vector<const char*> sections;
        for (const std::string& section : o.sections)
            sections.push_back(section.c_str());
        if (!read_elf_file(data, size, name, sections.data(), sections.size(), &pack->elf, &error,
                           pack_elf_option_words(*pack->spelling)) ||
            !read_elf_image(&pack->elf, &layout, &pack->image, &error))
            return fail_reading(pack, error);
        pack->target = pack->elf.target;
        if (!o.quiet && !pack->image.left_out.empty()) {
            note(pack, PackNoteKind::sections_left_out);
            pack->report->notes.back().left_out = pack->image.left_out;
        }
    } else if (format == ImageFormat::intel_hex) {
        if (!read_intel_hex(data, size, name, &layout, &pack->image, &error))
            return fail_reading(pack, error);
    } else if (format == ImageFormat::srec) {
        SrecNotes notes;
        if (!read_srec(data, size, name, &layout, &pack->image, &notes, &error))
            return fail_reading(pack, error);
        note_termination(pack, &notes);
    } else {
        take_raw_input(pack);
    }
    pack->image_size = static_cast<size_t>(pack->image.size);
    pack->debug_elf = format == ImageFormat::elf && o.elf && !o.relocate;
    return true;
}
