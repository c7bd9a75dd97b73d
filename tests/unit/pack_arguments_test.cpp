// tailsum-pack's argument reader in process: each option, in both its
// forms (--name value, --name=value), read into the engine's PackOptions
// with the numbers' spelling for the words; the operands, "--" and "-";
// --help and --version; and each usage error by its kind and facts, the
// first of the line. The words and the status are pack_cli_test's.
#include "programs/pack_arguments.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// Runs the reader on an argument vector like the one main gets, with the program's name in front.
// The strings belong to this call and are gone when it returns, so the result must not point into
// them.
PackArguments read(std::vector<std::string> args)
{
    args.insert(args.begin(), "tailsum-pack");
    std::vector<char*> argv;
    // The loop goes by reference and after the insert, so that the pointers stay valid during the
    // read. An empty argument works too: &a[0] is then its terminating zero, as the empty --hex
    // name needs.
    for (std::string& a : args)
        argv.push_back(&a[0]);
    // C and C++ promise main a null at argv[argc]. The count passed on comes from args, so it
    // leaves this entry out.
    argv.push_back(nullptr);
    return read_pack_arguments(static_cast<int>(args.size()), argv.data());
}

TEST(PackArguments, EveryOptionInBothForms)
{
    // Both forms are mixed on one line: --pad-to takes the next argument as its value, --fill
    // carries its own after the equals sign. --section appears in both forms, and --relocate and
    // -q take no value.
    const PackArguments a =
        read({"--pad-to", "0x40", "--fill=0", "--max-size", "200", "--address=0x08040000", "--relocate", "--hex", "h",
              "--elf=e", "--srec", "s", "--manifest=m", "--length-symbol", "len", "--section", ".a", "--section=.b",
              "--input-type", "srec", "-q", "in", "out"});
    // Fatal, because the options mean nothing once the reading has failed.
    ASSERT_EQ(a.failure, PackFailure::none);
    const PackOptions& o = a.options;
    EXPECT_EQ(o.input, "in");
    EXPECT_EQ(o.output, "out");
    EXPECT_EQ(o.pad_to, 0x40u);
    // Zero differs from the default of 0xFF checked below, so this shows that the option was read.
    EXPECT_EQ(o.fill, 0u);
    EXPECT_EQ(o.max_size, 200u);
    EXPECT_EQ(o.address, 0x08040000u);
    EXPECT_TRUE(o.relocate);
    EXPECT_EQ(o.hex, "h");
    EXPECT_EQ(o.elf, "e");
    EXPECT_EQ(o.srec, "s");
    EXPECT_EQ(o.manifest, "m");
    EXPECT_EQ(o.length_symbol, "len");
    // A repeated --section adds to the list, in the order of the line, and does not replace the
    // earlier one.
    EXPECT_EQ(o.sections, (std::vector<std::string>{".a", ".b"}));
    EXPECT_EQ(o.input_type, PackInputType::srec);
    EXPECT_TRUE(o.quiet);
    EXPECT_FALSE(a.spelling.keywords);
    // The number is kept as typed beside its value: "0x40" here, 64 in pad_to.
    EXPECT_EQ(a.spelling.pad_to, "0x40");
    EXPECT_EQ(a.spelling.fill, "0");
    EXPECT_EQ(a.spelling.max_size, "200");
    EXPECT_FALSE(a.help || a.version);

    // None given: nothing set but the operands.
    const PackArguments plain = read({"in", "out"});
    ASSERT_EQ(plain.failure, PackFailure::none);
    EXPECT_FALSE(plain.options.pad_to || plain.options.max_size || plain.options.address || plain.options.hex ||
                 plain.options.elf || plain.options.srec || plain.options.manifest || plain.options.length_symbol);
    EXPECT_EQ(plain.options.fill, 0xFFu);
    EXPECT_FALSE(plain.options.relocate || plain.options.quiet);
    // The same type that --input-type auto gives, so leaving the option out equals asking for
    // auto.
    EXPECT_EQ(plain.options.input_type, PackInputType::by_content);
    EXPECT_TRUE(plain.options.sections.empty());
}

TEST(PackArguments, InputTypesFlagsAndOperands)
{
    // --raw stands for --input-type raw. After "--" the argument -q is the input's name and quiet
    // stays false, while a lone "-" is an operand and not an option.
    const struct {
        std::vector<std::string> args;
        PackInputType type;
        bool quiet;
        const char* input;
    } cases[] = {
        {{"--input-type", "auto", "in", "out"}, PackInputType::by_content, false, "in"},
        {{"--input-type=elf", "in", "out"}, PackInputType::elf, false, "in"},
        {{"--input-type", "hex", "in", "out"}, PackInputType::hex, false, "in"},
        {{"--input-type", "raw", "in", "out"}, PackInputType::raw, false, "in"},
        {{"--raw", "in", "out"}, PackInputType::raw, false, "in"},
        {{"in", "--quiet", "out"}, PackInputType::by_content, true, "in"},  // options among the operands
        {{"--", "-q", "out"}, PackInputType::by_content, false, "-q"},       // no option after --
        {{"-", "out"}, PackInputType::by_content, false, "-"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        const PackArguments a = read(c.args);
        ASSERT_EQ(a.failure, PackFailure::none);
        EXPECT_EQ(a.options.input_type, c.type);
        EXPECT_EQ(a.options.quiet, c.quiet);
        EXPECT_EQ(a.options.input, c.input);
        EXPECT_EQ(a.options.output, "out");
    }
}

// --help and --version end the reading: what follows is not read.
TEST(PackArguments, HelpAndVersionEndTheReading)
{
    // --bogus would be an unknown option and the operands are missing too, yet neither is
    // reported.
    const PackArguments help = read({"--help", "--bogus"});
    EXPECT_TRUE(help.help);
    EXPECT_EQ(help.failure, PackFailure::none);
    // A single operand would otherwise fail as operands_missing.
    const PackArguments version = read({"--version", "only-one"});
    EXPECT_TRUE(version.version);
    EXPECT_EQ(version.failure, PackFailure::none);
    // Order decides: the unknown option comes first, so the reading stops before it gets to
    // --help.
    EXPECT_EQ(read({"--bogus", "--help"}).failure, PackFailure::unknown_option);
}

TEST(PackArguments, UsageErrorsByKindAndFacts)
{
    // Numbers are read strictly: a leading zero, a space or a minus sign is refused, though
    // strtoull would take them. 0x1FFFFFFFFFFFFFFFF needs 65 bits. --pad-to 4 is named ahead of
    // the later --bogus, so a range is checked as its option is read. --fill 256 is one above the
    // largest byte. --length-symbol= gives an empty value, an error of its own and not the same as
    // leaving the option out.
    const struct {
        std::vector<std::string> args;
        PackFailure failure;
        PackOption option;
        // Null skips the comparison; it does not claim that the text is empty.
        const char* text;              // the facts' text, or null for none
        unsigned long long value = 0;  // of a value out of range (0: not compared)
        unsigned long long limit = 0;  // of a value above max_size (0: not compared)
    } cases[] = {
        {{"--pad-to"}, PackFailure::option_needs_value, PackOption::pad_to, "--pad-to"},
        {{"--hex"}, PackFailure::option_needs_value, PackOption::hex, "--hex"},
        {{"--raw=yes", "in", "out"}, PackFailure::option_takes_no_value, PackOption::raw, "--raw"},
        {{"--bogus", "in", "out"}, PackFailure::unknown_option, PackOption::none, "--bogus"},
        {{"-x", "in", "out"}, PackFailure::unknown_option, PackOption::none, "-x"},
        {{"only-one"}, PackFailure::operands_missing, PackOption::none, nullptr},
        {{"in", "out", "more"}, PackFailure::operands_extra, PackOption::none, nullptr},
        {{"--pad-to", "010", "in", "out"}, PackFailure::not_a_number, PackOption::pad_to, "010"},
        {{"--pad-to", " 64", "in", "out"}, PackFailure::not_a_number, PackOption::pad_to, " 64"},
        {{"--max-size", "-1", "in", "out"}, PackFailure::not_a_number, PackOption::max_size, "-1"},
        {{"--address", "0x", "in", "out"}, PackFailure::not_a_number, PackOption::address, "0x"},
        {{"--address", "0x1FFFFFFFFFFFFFFFF", "in", "out"}, PackFailure::not_a_number, PackOption::address,
         "0x1FFFFFFFFFFFFFFFF"},
        // The first error of the line is the one named.
        {{"--pad-to", "4", "--bogus", "in", "out"}, PackFailure::pad_to_out_of_range, PackOption::pad_to, nullptr, 4},
        {{"--fill", "256", "--pad-to", "4", "in", "out"}, PackFailure::fill_not_a_byte, PackOption::fill, nullptr, 256},
        {{"--input-type", "coff", "in", "out"}, PackFailure::unknown_input_type, PackOption::input_type, "coff"},
        {{"--length-symbol=", "in", "out"}, PackFailure::length_symbol_empty, PackOption::length_symbol, nullptr},
        {{"--pad-to", "0x200", "--max-size", "0x100", "in", "out"}, PackFailure::pad_to_above_max_size,
         PackOption::pad_to, nullptr, 0x200, 0x100},
        {{"--hex", "", "in", "out"}, PackFailure::file_name_empty, PackOption::none, nullptr},
    };
    for (const auto& c : cases) {
        // Some rows have a single argument, so the second is added only if there is one.
        SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
        const PackArguments a = read(c.args);
        EXPECT_EQ(a.failure, c.failure);
        // Ties the two together: a kind listed in this table must also count as a usage error, so
        // a new row needs pack_failure_is_usage to know its kind.
        EXPECT_TRUE(pack_failure_is_usage(a.failure));
        // PackOption::none is expected where no known option is at fault, as with --bogus or a
        // missing operand, and also for an empty file name.
        EXPECT_EQ(a.facts.option, c.option);
        if (c.text != nullptr) {
            EXPECT_EQ(a.facts.text, c.text);
        }
        if (c.value != 0) {
            EXPECT_EQ(a.facts.value, c.value);
        }
        // Only the pad_to_above_max_size row sets a limit: its value is 0x200 and its limit 0x100,
        // the --max-size of the same line.
        if (c.limit != 0) {
            EXPECT_EQ(a.facts.limit, c.limit);
        }
    }
}

}  // namespace
