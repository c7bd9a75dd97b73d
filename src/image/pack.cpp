// The pack engine's run (pack.h): the options checked, then each step of
// pack_steps.h in turn, and after a failure the outputs cleared away.
#include "image/pack.h"
#include "image/pack_steps.h"

#include <new>
#include <stdexcept>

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
