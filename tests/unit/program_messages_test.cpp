// The programs' escaping of names and messages, and their JSON strings.
#include "platform/program_platform.h"
#include "formats/text_escapes.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The texts are std::string and not char pointers because one case holds a NUL, which would end a
// C string after its first byte.
struct EscapeCase {
    const char* name;
    std::string text;
    std::string printed;
    bool escaped;
};

// A backslash is escaped where it is no path separator.
const std::string kBackslash = kBackslashSeparatesPaths ? "\\" : "\\\\";

// Some literals are split, as in "\x9F" "e", because a hex escape takes every hex digit that
// follows it and would swallow the e. Escaped bytes are printed as three octal digits: 0x9B
// becomes \233. The table uses kBackslash, so it must stay below it to be initialised after it.
const EscapeCase kEscapeCases[] = {
    {"Plain", "fw/app.sealed", "fw/app.sealed", false},
    {"Empty", "", "", false},
    {"Backslash", "C:\\fw\\app", "C:" + kBackslash + "fw" + kBackslash + "app", !kBackslashSeparatesPaths},
    {"LineFeedAndReturn", "a\nb\rc", "a\\nb\\rc", true},
    {"EscapeAndDelete", "\033[2K\177", "\\033[2K\\177", true},
    {"Tab", "a\tb", "a\\011b", true},
    {"Utf8Letters", "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC \xF0\x9F\x98\x80", "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC \xF0\x9F\x98\x80", false},
    {"C1ControlInUtf8", "a\xC2\x85z", "a\\302\\205z", true},
    {"LoneC1Byte", "a\x9B" "z", "a\\233z", true},
    {"LoneByteAboveC1", "a\xE9z", "a\xE9z", false},
    {"OverlongSlash", "\xC0\xAF", "\xC0\xAF", false},
    {"SequenceCutByTheEnd", "a\xE2\xBC", "a\xE2\xBC", false},
    {"CutSequenceOfAC1Byte", "a\xE2\x82", "a\xE2\\202", true},
    {"SequenceCutByAControl", "\xE2\n", "\xE2\\n", true},
    {"NulInside", std::string("a\0b", 3), "a\\000b", true},
};

class Escape : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(Escape, PrintableText)
{
    const EscapeCase& c = GetParam();
    // Starting from the opposite of the expected answer makes the test fail if the function leaves
    // the flag unwritten.
    bool escaped = !c.escaped;
    EXPECT_EQ(printable_text(c.text.data(), c.text.size(), &escaped), c.printed);
    EXPECT_EQ(escaped, c.escaped);
}

INSTANTIATE_TEST_SUITE_P(Cases, Escape, ::testing::ValuesIn(kEscapeCases),
                         [](const ::testing::TestParamInfo<EscapeCase>& info) { return std::string(info.param.name); });

// The cut sequence must not be read past the given length.
TEST(Escape, StopsAtTheLength)
{
    const char text[] = "ab\xC3\xBC";
    bool escaped;
    // A length of 3 ends between the two bytes of the last letter. 0xC3 then stands alone, and
    // being above the C1 range 0x80-0x9F it is kept as it is.
    EXPECT_EQ(printable_text(text, 3, &escaped), "ab\xC3");
    EXPECT_FALSE(escaped);
}

TEST(Json, StringsEscapeQuotesBackslashesAndControls)
{
    EXPECT_EQ(json_string("C:\\fw \"app\""), "\"C:\\\\fw \\\"app\\\"\"");
    EXPECT_EQ(json_string("a\nb\tc\033"), "\"a\\nb\\tc\\u001b\"");
    EXPECT_EQ(json_string("\xC2\x85|\x9B|\xC3\xBC"), "\"\\u0085|\\u009b|\xC3\xBC\"");
}

}  // namespace
