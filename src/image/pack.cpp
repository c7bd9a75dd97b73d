// The pack engine's run (pack.h): the options checked, then each step of
// pack_steps.h in turn, and after a failure the outputs cleared away.
#include "image/pack.h"
#include "image/pack_steps.h"

#include <new>
#include <stdexcept>

bool pack_fail(Pack* pack, PackFailure failure, PackFacts facts)
{
    PackReport* report = pack->report;
    if (report->failure == PackFailure::none) {
        report->failure = failure;
        report->facts = std::move(facts);
    } else if (report->later.failure == PackFailure::none) {
        report->later = PackProblem{failure, std::move(facts)};
    }
    return false;
}

PackFacts facts_of_file(PackRole role, const std::string& path)
{
    PackFacts facts;
    facts.role = role;
    facts.path = path;
    return facts;
}

PackFacts facts_of_input(const Pack* pack) { return facts_of_file(PackRole::input, pack->options->input); }

unsigned long long image_room(const PackOptions& o, PackOption* option)
{
    unsigned long long room = kLargestSealed - 4;
    *option = PackOption::none;
    if (o.pad_to) {
        room = *o.pad_to - 4;
        *option = PackOption::pad_to;
    }
    const unsigned long long max_room = o.max_size ? (*o.max_size < 4 ? 0 : *o.max_size - 4) : room;
    if (max_room < room) {
        room = max_room;
        *option = PackOption::max_size;
    }
    return room;
}

// The usage errors come first in PackFailure, up to length_symbol_not_elf.
bool pack_failure_is_usage(PackFailure failure)
{
    return failure != PackFailure::none && failure <= PackFailure::length_symbol_not_elf;
}

PackFailure pack_value_failure(PackOption option, const PackOptions& o)
{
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
    if (o.pad_to && o.max_size && *o.pad_to > *o.max_size) {
        facts->option = PackOption::pad_to;
        facts->value = *o.pad_to;
        facts->limit = *o.max_size;
        return PackFailure::pad_to_above_max_size;
    }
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
    return false;
}

namespace {

// The figures of a success, and the files written.
void report_success(const Pack* pack)
{
    PackReport* report = pack->report;
    report->size = pack->sealed.size();
    report->address = pack->address;
    report->crc = pack->crc;
    report->image_size = pack->image_size;
    for (const PackOutput& out : pack->outputs)
        report->outputs.push_back(WrittenFile{out.role, out.path});
}

}  // namespace

PackReport run_pack(const PackOptions& options, const PackSpelling& spelling)
{
    PackReport report;
    report.failure = pack_options_failure(options, &report.facts);
    if (report.failure != PackFailure::none)
        return report;
    Pack pack;
    pack.options = &options;
    pack.spelling = &spelling;
    pack.report = &report;
    list_outputs(&pack);
    const bool opened = open_input(&pack);
    if (!manifest_can_be_written(&pack) || !outputs_are_distinct(&pack)) {
        close_held_file(&pack.input);
        return report;
    }
    bool refused = false;
    bool done = false;
    try {
        done = opened && read_input(&pack) && decode_input(&pack) && seal_image(&pack) && choose_address(&pack);
        done = done && write_temporaries(&pack, &refused) && put_outputs_in_place(&pack, &refused);
    } catch (const std::bad_alloc&) {
        done = pack_fail(&pack, PackFailure::out_of_memory, facts_of_input(&pack));
    } catch (const std::length_error&) {
        // A vector asked for more than this host can address.
        done = pack_fail(&pack, PackFailure::out_of_memory, facts_of_input(&pack));
    }
    if (refused || pack_failure_is_usage(report.failure))
        abandon_temporaries(&pack);
    else if (!done)
        remove_outputs(&pack);
    report.input_opened = pack.input_open;
    close_held_file(&pack.input);
    if (done)
        report_success(&pack);
    return report;
}
