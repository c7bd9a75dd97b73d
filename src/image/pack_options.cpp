// The checks of the pack engine's options, and the room they leave an
// image.
#include "image/pack_options.h"

unsigned long long image_room(const PackOptions& o, PackOption* option)
{
    unsigned long long room = kLargestSealed - 4;
    *option = PackOption::none;
    if (o.pad_to) {
        // The 4 bytes are the CRC trailer that seal_image appends. A pad_to below 4 would wrap to
        // a huge room, so pack_value_failure must have passed it first.
        room = *o.pad_to - 4;
        *option = PackOption::pad_to;
    }
    // A max_size below 4 gives room 0 instead of wrapping; without one, max_room equals room and
    // the test below changes nothing.
    const unsigned long long max_room = o.max_size ? (*o.max_size < 4 ? 0 : *o.max_size - 4) : room;
    // On a tie pad_to stays the option named: with both at 1024, the room is 1020 and the blame is
    // pad_to's.
    if (max_room < room) {
        room = max_room;
        *option = PackOption::max_size;
    }
    return room;
}

// The usage errors come first in PackFailure, up to length_symbol_not_elf.
bool pack_failure_is_usage(PackFailure failure)
{
    // This rests on the enum's order: a usage error added after length_symbol_not_elf would not
    // count as one.
    return failure != PackFailure::none && failure <= PackFailure::length_symbol_not_elf;
}

PackFailure pack_value_failure(PackOption option, const PackOptions& o)
{
    // The smallest pad_to let through is 5, which leaves one byte for the image.
    if (option == PackOption::pad_to && o.pad_to && (*o.pad_to <= 4 || *o.pad_to > kLargestSealed))
        return PackFailure::pad_to_out_of_range;
    if (option == PackOption::fill && o.fill > 0xFF)
        return PackFailure::fill_not_a_byte;
    if (option == PackOption::length_symbol && o.length_symbol && o.length_symbol->empty())
        return PackFailure::length_symbol_empty;
    return PackFailure::none;
}

PackFailure pack_options_failure(const PackOptions& o, PackFacts* facts)
{
    *facts = PackFacts();
    for (PackOption option : {PackOption::pad_to, PackOption::fill, PackOption::length_symbol}) {
        const PackFailure failure = pack_value_failure(option, o);
        if (failure != PackFailure::none) {
            facts->option = option;
            facts->value = option == PackOption::pad_to ? *o.pad_to : o.fill;
            return failure;
        }
    }
    // Equal values pass, as a slot of exactly max_size bytes still fits.
    if (o.pad_to && o.max_size && *o.pad_to > *o.max_size) {
        facts->option = PackOption::pad_to;
        facts->value = *o.pad_to;
        facts->limit = *o.max_size;
        return PackFailure::pad_to_above_max_size;
    }
    // INPUT and OUTPUT are wrapped as optionals to share the loop; an output not given is skipped,
    // and only an empty name fails.
    for (const std::optional<std::string>& path : {std::optional<std::string>(o.input),
                                                   std::optional<std::string>(o.output), o.hex, o.elf, o.srec,
                                                   o.manifest})
        if (path && path->empty())
            return PackFailure::file_name_empty;
    return PackFailure::none;
}

bool pack_input_type_named(const std::string& word, PackInputType* type)
{
    static const struct {
        const char* word;
        PackInputType type;
    } kTypes[] = {{"auto", PackInputType::by_content}, {"elf", PackInputType::elf}, {"hex", PackInputType::hex},
                  {"srec", PackInputType::srec}, {"raw", PackInputType::raw}};
    for (const auto& t : kTypes) {
        if (word == t.word) {
            *type = t.type;
            return true;
        }
    }
    // The match is exact, so "ELF" ends here too, with *type left as it was.
    return false;
}
