// The guess that raw input is text of another format, made from its first
// KiB alone.
#include "formats/text_guess.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Text of other formats is told from firmware by the first KiB alone.
TEST(TextGuess, LinesOfPrintableCharacters)
{
    std::string vectors = std::string("\x00\x50\x00\x20\xC1\x01\x00\x08", 8) + "version 1.2\n";
    std::string binary_then_text = std::string(kTextGuessBytes, '\x01') + "later\n";
    std::string text_then_binary = std::string(kTextGuessBytes - 1, 'x') + "\n" + std::string(64, '\0');
    std::string utf8 = "# Gr\xC3\xB6\xC3\x9F" "e in Bytes\r\n";
    for (int i = 0; i < 4; i++)
        utf8 += "0x100 0x200\r\n";
    std::string mostly_control = std::string(8, '\x1B') + "ab\n" + std::string(80, 'c');
    const struct {
        std::string bytes;
        bool text;
    } cases[] = {
        {"=0100 01 02 03\n=0108 11\n", true},   // some other text format
        {"raw bytes", false},                     // no line
        {utf8, true},
        {std::string("a\nb\0c", 5), false},       // a NUL byte
        {vectors, false},
        {binary_then_text, false},
        {text_then_binary, true},
        {mostly_control, false},
    };
    for (const auto& c : cases) {
        const unsigned char* data = reinterpret_cast<const unsigned char*>(c.bytes.data());
        EXPECT_EQ(looks_like_text_lines(data, c.bytes.size()), c.text) << c.bytes.substr(0, 40);
    }
}

}  // namespace
