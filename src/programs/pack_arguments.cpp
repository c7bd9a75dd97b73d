// tailsum-pack's command line: the options and the operands INPUT and
// OUTPUT read into PackOptions, each usage error with its line.
#include "programs/pack_arguments.h"
#include "programs/parse_number.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

// The sealed image stays below 2^31 bytes, as tailsum's images do.
const unsigned long long kLargestSealed = 0x7FFFFFFFULL;

bool number_of(const PackOptions* o, const char* option, const char* text, unsigned long long* value)
{
    if (parse_number(text, value))
        return true;
    return report_pack_usage_error(o->report, "%s takes a number, decimal or 0x hexadecimal (no leading zero, sign or space), not '%s'",
                       option, text);
}

// Applies the option at argv[*i] (with its value, from "--name=value" or
// the next argument); false after a usage error.
bool take_option(int argc, char** argv, int* i, PackOptions* o)
{
    std::string name = argv[*i];
    const char* value = nullptr;
    size_t equals = name.find('=');
    if (name.compare(0, 2, "--") == 0 && equals != std::string::npos) {
        value = argv[*i] + equals + 1;
        name.resize(equals);
    }
    static const char* const kWithValue[] = {"--pad-to", "--fill",       "--max-size", "--address",
                                             "--hex",    "--elf",        "--input-type", "--section",
                                             "--srec", "--length-symbol", "--manifest"};
    bool needs_value = false;
    for (const char* known : kWithValue)
        needs_value = needs_value || name == known;
    if (needs_value && value == nullptr) {
        if (*i + 1 >= argc)
            return report_pack_usage_error(o->report, "%s needs a value", name.c_str());
        value = argv[++*i];
    } else if (!needs_value && value != nullptr) {
        return report_pack_usage_error(o->report, "%s takes no value", name.c_str());
    }
    unsigned long long number = 0;
    if (name == "--pad-to") {
        if (!number_of(o, "--pad-to", value, &o->pad_to))
            return false;
        if (o->pad_to <= 4 || o->pad_to > kLargestSealed)
            return report_pack_usage_error(o->report, "--pad-to %s must leave room for the image and its 4-byte trailer, and stay below "
                               "2^31 bytes",
                               value);
        o->has_pad_to = true;
        o->pad_to_text = value;
    } else if (name == "--fill") {
        if (!number_of(o, "--fill", value, &number))
            return false;
        if (number > 0xFF)
            return report_pack_usage_error(o->report, "--fill takes a byte, 0 to 0xFF, not '%s'", value);
        o->fill = static_cast<unsigned char>(number);
    } else if (name == "--max-size") {
        if (!number_of(o, "--max-size", value, &o->max_size))
            return false;
        o->has_max_size = true;
        o->max_size_text = value;
    } else if (name == "--address") {
        if (!number_of(o, "--address", value, &o->address))
            return false;
        o->has_address = true;
    } else if (name == "--hex") {
        o->hex = value;
    } else if (name == "--elf") {
        o->elf = value;
    } else if (name == "--srec") {
        o->srec = value;
    } else if (name == "--input-type") {
        static const struct { const char* name; PackInputType type; } kTypes[] = {
            {"auto", PackInputType::Auto}, {"elf", PackInputType::Elf}, {"hex", PackInputType::Hex},
            {"srec", PackInputType::Srec}, {"raw", PackInputType::Raw}};
        bool known = false;
        for (const auto& t : kTypes) {
            if (std::strcmp(t.name, value) == 0) {
                o->input_type = t.type;
                known = true;
            }
        }
        if (!known)
            return report_pack_usage_error(o->report, "--input-type takes auto, elf, hex, srec or raw, not '%s'", value);
    } else if (name == "--section") {
        o->sections.push_back(value);
    } else if (name == "--manifest") {
        o->manifest = value;
    } else if (name == "--length-symbol") {
        if (value[0] == '\0')
            return report_pack_usage_error(o->report, "--length-symbol needs a symbol name");
        o->length_symbol = value;
    } else if (name == "--raw") {
        o->input_type = PackInputType::Raw;
    } else if (name == "--relocate") {
        o->relocate = true;
    } else if (name == "-q" || name == "--quiet") {
        o->quiet = true;
    } else {
        return report_pack_usage_error(o->report, "unknown option %s", name.c_str());
    }
    return true;
}

}  // namespace

int parse_pack_arguments(int argc, char** argv, PackOptions* o, PackReport* report)
{
    o->report = report;
    std::vector<const char*> operands;
    bool options_end = false;
    for (int i = 1; i < argc; i++) {
        const char* arg = argv[i];
        if (!options_end && std::strcmp(arg, "--") == 0) {
            options_end = true;
        } else if (!options_end && std::strcmp(arg, "--help") == 0) {
            report->help = true;
            return kPackSuccess;
        } else if (!options_end && std::strcmp(arg, "--version") == 0) {
            report->version = true;
            return kPackSuccess;
        } else if (!options_end && arg[0] == '-' && arg[1] != '\0') {
            if (!take_option(argc, argv, &i, o))
                return kPackUsageError;
        } else {
            operands.push_back(arg);
        }
    }
    if (operands.size() != 2) {
        report_pack_usage_error(o->report, "%s", operands.size() < 2 ? "INPUT and OUTPUT are needed" : "more than INPUT and OUTPUT given");
        return kPackUsageError;
    }
    if (o->has_pad_to && o->has_max_size && o->pad_to > o->max_size) {
        report_pack_usage_error(o->report, "--pad-to %s makes every sealed image larger than --max-size %s", o->pad_to_text,
                    o->max_size_text);
        return kPackUsageError;
    }
    o->input = operands[0];
    o->output = operands[1];
    for (const char* path : {o->input, o->output, o->hex, o->elf, o->srec, o->manifest}) {
        if (path != nullptr && path[0] == '\0') {
            report_pack_usage_error(o->report, "a file name is empty");
            return kPackUsageError;
        }
    }
    return kPackCarryOn;
}
