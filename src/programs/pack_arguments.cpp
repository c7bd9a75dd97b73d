// tailsum-pack's command line: each option applied as it is met, its value
// checked then (so that the first error of the line is the one named), and
// the operands INPUT and OUTPUT.
#include "programs/pack_arguments.h"

#include "programs/parse_number.h"

#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

// Records a usage error with the text given (an option, a value, a word);
// returns false.
bool usage_error(PackArguments* a, PackFailure failure, PackOption option, const std::string& text)
{
    a->failure = failure;
    a->facts.option = option;
    a->facts.text = text;
    return false;
}

// The number that text spells into *value, and its spelling for the
// messages; false after a usage error.
bool take_number(PackArguments* a, PackOption option, const char* text, unsigned long long* value)
{
    if (!parse_number(text, value))
        return usage_error(a, PackFailure::not_a_number, option, text);
    std::string* spelling = option == PackOption::pad_to     ? &a->spelling.pad_to
                            : option == PackOption::max_size ? &a->spelling.max_size
                            : option == PackOption::fill     ? &a->spelling.fill
                                                             : nullptr;
    if (spelling != nullptr)
        *spelling = text;
    return true;
}

// The value just taken checked (pack_value_failure); false after a usage
// error.
bool value_suits(PackArguments* a, PackOption option)
{
    const PackFailure failure = pack_value_failure(option, a->options);
    if (failure == PackFailure::none)
        return true;
    a->failure = failure;
    a->facts.option = option;
    a->facts.value = option == PackOption::pad_to ? a->options.pad_to.value_or(0) : a->options.fill;
    return false;
}

bool take_number_option(PackArguments* a, PackOption option, const char* value)
{
    PackOptions& o = a->options;
    unsigned long long number = 0;
    if (!take_number(a, option, value, &number))
        return false;
    if (option == PackOption::pad_to)
        o.pad_to = number;
    else if (option == PackOption::max_size)
        o.max_size = number;
    else if (option == PackOption::address)
        o.address = number;
    else
        o.fill = number;
    return option == PackOption::address || option == PackOption::max_size || value_suits(a, option);
}

// The options that take a value, and the flags.
const struct {
    const char* name;
    PackOption option;
} kOptions[] = {
    {"--pad-to", PackOption::pad_to},       {"--fill", PackOption::fill},
    {"--max-size", PackOption::max_size},   {"--address", PackOption::address},
    {"--hex", PackOption::hex},             {"--elf", PackOption::elf},
    {"--input-type", PackOption::input_type}, {"--section", PackOption::sections},
    {"--srec", PackOption::srec},           {"--length-symbol", PackOption::length_symbol},
    {"--manifest", PackOption::manifest},   {"--raw", PackOption::raw},
    {"--relocate", PackOption::relocate},   {"-q", PackOption::quiet},
    {"--quiet", PackOption::quiet},
};

bool takes_value(PackOption option)
{
    return option != PackOption::none && option != PackOption::raw && option != PackOption::relocate &&
           option != PackOption::quiet;
}

// The options that name a file, and the flags.
const struct {
    PackOption option;
    std::optional<std::string> PackOptions::*path;
} kPathOptions[] = {{PackOption::hex, &PackOptions::hex}, {PackOption::elf, &PackOptions::elf},
                    {PackOption::srec, &PackOptions::srec}, {PackOption::manifest, &PackOptions::manifest},
                    {PackOption::length_symbol, &PackOptions::length_symbol}};

const struct {
    PackOption option;
    bool PackOptions::*flag;
} kFlags[] = {{PackOption::relocate, &PackOptions::relocate}, {PackOption::quiet, &PackOptions::quiet}};

// Applies the option, with its value (null for a flag).
bool apply_option(PackArguments* a, PackOption option, const char* value)
{
    PackOptions& o = a->options;
    for (const auto& p : kPathOptions)
        if (p.option == option)
            o.*p.path = value;
    for (const auto& f : kFlags)
        if (f.option == option)
            o.*f.flag = true;
    switch (option) {
    case PackOption::pad_to:
    case PackOption::fill:
    case PackOption::max_size:
    case PackOption::address:
        return take_number_option(a, option, value);
    case PackOption::input_type:
        if (!pack_input_type_named(value, &o.input_type))
            return usage_error(a, PackFailure::unknown_input_type, option, value);
        return true;
    case PackOption::sections:
        o.sections.push_back(value);
        return true;
    case PackOption::length_symbol:
        return value_suits(a, option);
    case PackOption::raw:
        o.input_type = PackInputType::raw;
        return true;
    default:
        return true;
    }
}

// Applies the option at argv[*i] (with its value, from "--name=value" or
// the next argument); false after a usage error.
bool take_option(int argc, char** argv, int* i, PackArguments* a)
{
    std::string name = argv[*i];
    const char* value = nullptr;
    const size_t equals = name.find('=');
    if (name.compare(0, 2, "--") == 0 && equals != std::string::npos) {
        value = argv[*i] + equals + 1;
        name.resize(equals);
    }
    PackOption option = PackOption::none;
    for (const auto& known : kOptions)
        if (name == known.name)
            option = known.option;
    if (takes_value(option) && value == nullptr) {
        if (*i + 1 >= argc)
            return usage_error(a, PackFailure::option_needs_value, option, name);
        value = argv[++*i];
    } else if (!takes_value(option) && value != nullptr) {
        return usage_error(a, PackFailure::option_takes_no_value, option, name);
    }
    if (option == PackOption::none)
        return usage_error(a, PackFailure::unknown_option, option, name);
    return apply_option(a, option, value);
}

}  // namespace

PackArguments read_pack_arguments(int argc, char** argv)
{
    PackArguments a;
    std::vector<const char*> operands;
    bool options_end = false;
    for (int i = 1; i < argc; i++) {
        const char* arg = argv[i];
        if (!options_end && std::strcmp(arg, "--") == 0) {
            options_end = true;
        } else if (!options_end && std::strcmp(arg, "--help") == 0) {
            a.help = true;
            return a;
        } else if (!options_end && std::strcmp(arg, "--version") == 0) {
            a.version = true;
            return a;
        } else if (!options_end && arg[0] == '-' && arg[1] != '\0') {
            if (!take_option(argc, argv, &i, &a))
                return a;
        } else {
            operands.push_back(arg);
        }
    }
    if (operands.size() != 2) {
        a.failure = operands.size() < 2 ? PackFailure::operands_missing : PackFailure::operands_extra;
        return a;
    }
    a.options.input = operands[0];
    a.options.output = operands[1];
    a.failure = pack_options_failure(a.options, &a.facts);
    return a;
}
