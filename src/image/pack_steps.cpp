// The helpers that every step of the pack engine shares: a failure
// recorded with its facts.
#include "image/pack_steps.h"

#include <utility>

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
