// The ELF reader and writer: images (both classes, both byte orders) from
// files built by a table of sections and segments, the written ELF read
// back, and a writer whose sink refuses a piece.
#include "elf_builder.h"
#include "flat_image.h"
#include "formats/elf_image.h"
#include "refusing_sink.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace elf_builder;

// The 0xFF is the fill expected between sections, and "the test's limit" is quoted at the end of
// the messages about an image that is too large. A gap limit of 0 refuses no gap: GapsFilled reads
// its two bytes of fill under it.
const ImageLayout kLayout = {0xFF, 0x7FFFFFFB, "the test's limit", 0};

std::string as_string(const std::vector<unsigned char>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Parses file as "many.elf", every section wanted, and reads its image.
bool read_whole_elf(const std::string& file, ElfFile* elf, LoadedImage* image, std::string* error)
{
    // The two steps share error, and && keeps read_elf_image from running on an ElfFile whose
    // parse failed, so the message left is that of the first step to fail.
    return read_elf_file(reinterpret_cast<const unsigned char*>(file.data()), file.size(), "many.elf", nullptr, 0, elf,
                         error) &&
           read_elf_image(elf, &kLayout, image, error);
}

// One input file and what reading it must give. The cases fill the fields by position, so a new
// field belongs at the end, and a case that sets a late field has to spell out those before it, as
// GapJustBelowTheLimit does to reach gap_limit.
struct ElfCase {
    const char* name;
    // The class and byte order set here do not matter: the test overwrites both for each of its
    // four variants.
    Recipe recipe;
    // Compared only after a successful read; the cases that expect an error in both classes pass
    // 0.
    unsigned long long address;  // expected lowest load address
    // An empty string is what marks a case as a refusal, so a successful read of an empty image
    // cannot be expressed here.
    std::string bytes;           // expected image, or "" when error is expected
    const char* error = "";      // a part of the expected error
    // Names handed to read_elf_file as the chosen sections; left empty, the count is 0 and no
    // section is singled out.
    std::vector<const char*> sections = {};
    // Compared after each successful read, so a case that leaves it empty also demands that
    // nothing is reported as left out. The ranges include their last byte: two bytes at 0x810000
    // are 0x00810000-0x00810001.
    std::vector<std::string> left_out = {};
    // The room for the image from its lowest load address to its end, fill included.
    // TooLargeForSlot allows 8 bytes where .text alone has 15.
    unsigned long long span_limit = 0x7FFFFFFB;
    enum { Whole, CutInHeader, CutInProgramHeaders } cut = Whole;
    // Goes with a non-empty bytes: the ELF64 variants must then read the image, and only the ELF32
    // ones must fail.
    const char* error_in_elf32 = "";  // an error only ELF32 has, its narrower addresses crossed
    // The gap between two sections at which the image is refused, or 0 for no such check.
    // GapJustBelowTheLimit passes with 20 bytes of fill under a limit of 21.
    unsigned long long gap_limit = 0;
};

// Takes the recipe by value, so the one passed in stays as it was and can start further cases.
// Both lists are replaced: an empty segments argument means a file with no segments, not the
// segments s had.
Recipe with(Recipe s, std::vector<Section> sections, std::vector<Segment> segments)
{
    s.sections = sections;
    s.segments = segments;
    return s;
}

std::vector<ElfCase> elf_cases()
{
    // Set the shared entry before the copies below are taken; a change to base after them would
    // not reach avr, object or core.
    Recipe base;
    base.entry = 0x1000;
    Recipe avr = base;
    avr.machine = kElfMachineAvr;
    Recipe object = base;
    // Type 1 is ET_REL, a relocatable object, which the reader accepts; type 4 below is ET_CORE,
    // which it refuses.
    object.type = 1;
    Recipe core = base;
    core.type = 4;
    // The bytes come from the segments themselves, as there are no sections. "first" fills 0x8000
    // to 0x8004 and "second" starts at 0x8008, which leaves three bytes of fill.
    Recipe no_headers = with(base, {}, {{0x100, 0x8000, 0, 0, "first"}, {0x200, 0x8008, 0, 0, "second"}});
    no_headers.section_headers = false;
    // Has to match the .text of arm_application(). Its 15 bytes are why .data is expected at
    // 0x0800000f, directly after 0x08000000 + 14.
    const std::string text = "TEXT-bytes-0123";
    Recipe names_through_section_zero = arm_application();
    names_through_section_zero.names_index = 0xffff;  // SHN_XINDEX: section 0's sh_link, the added .shstrtab
    // An index that counts the null section and arm_application()'s own sections, so it has to
    // change with their number.
    names_through_section_zero.section0_link = 5;
    // A segment starts with its virtual address, physical address, first section (counted from 0
    // in the list) and number of sections. In FirstSegmentThatHoldsTheSection, {0x1004, 0x8010, 1,
    // 2} covers .b and .c, so .c at 0x1008 loads at 0x8010 + 4 = 0x8014, while .a falls to the
    // third segment and 0x8000. The 12 fill bytes are 0x8004 to 0x800f.
    return {
        {"DataPlacedByLoadAddress", arm_application(), 0x08000000, text + "DATA"},
        {"GapsFilled", with(base, {{".text", kProgbits, kAlloc | kExec, 0x1000, "AB"},
                                   {".rodata", kProgbits, kAlloc, 0x1004, "CD"}}, {}),
         0x1000, "AB\xff\xff" "CD"},
        {"SortedByAddress", with(base, {{".late", kProgbits, kAlloc, 0x2002, "late"},
                                        {".early", kProgbits, kAlloc, 0x2000, "ea"}}, {}),
         0x2000, "ealate"},
        {"VirtualAddressWhenNoPhysicalIsSet",
         with(base, {{".text", kProgbits, kAlloc | kExec, 0x400, "code"}}, {{0x400, 0, 0, 1}}), 0x400, "code"},
        {"SegmentsWithoutSectionHeaders", no_headers, 0x8000, "first\xff\xff\xffsecond"},
        {"ChosenSection", arm_application(), 0x0800000f, "DATA", "", {".data"}},
        {"ChosenByNamesThroughSectionZero", names_through_section_zero, 0x0800000f, "DATA", "", {".data"}},
        {"ChosenMissingSection", arm_application(), 0, "", "no section named .eeprom", {".eeprom"}},
        {"ChosenNobitsSection", arm_application(), 0, "", "section .bss has no bytes to load", {".bss"}},
        {"AvrOtherMemoriesLeftOut",
         with(avr, {{".text", kProgbits, kAlloc | kExec, 0, "avr"},
                    {".eeprom", kProgbits, kAlloc, 0x810000, "ee"},
                    {".fuse", kProgbits, kAlloc, 0x820000, "f"}}, {}),
         0, "avr", "", {}, {".eeprom (0x00810000-0x00810001)", ".fuse (0x00820000-0x00820000)"}},
        {"AvrEepromChosen",
         with(avr, {{".text", kProgbits, kAlloc | kExec, 0, "avr"}, {".eeprom", kProgbits, kAlloc, 0x810000, "ee"}},
              {}),
         0x810000, "ee", "", {".eeprom"}},
        {"AllocatedNullTypeLeftOut",
         with(base, {{".text", kProgbits, kAlloc | kExec, 0x1000, "code"}, {".null", 0, kAlloc, 0x1004, "null"}}, {}),
         0x1000, "code"},
        // Each section by the first segment in the headers' order that holds
        // its file bytes and its address: not the first, whose addresses
        // miss .c; .b and .c by the second, though the third holds them too.
        {"FirstSegmentThatHoldsTheSection",
         with(base, {{".a", kProgbits, kAlloc, 0x1000, "AAAA"}, {".b", kProgbits, kAlloc, 0x1004, "BBBB"},
                     {".c", kProgbits, kAlloc, 0x1008, "CCCC"}},
              {{0x5000, 0x7000, 2, 1}, {0x1004, 0x8010, 1, 2}, {0x1000, 0x8000, 0, 3}}),
         0x8000, "AAAA" + std::string(12, '\xff') + "BBBBCCCC"},
        {"OnlyNobitsAndUnallocated",
         with(base, {{".bss", kNobits, kAlloc | kWrite, 0x20000000, "", 16}, {".comment", kProgbits, 0, 0, "x"}},
              {}),
         0, "", "has no loadable bytes"},
        {"Overlap", with(base, {{".a", kProgbits, kAlloc, 0x100, "abcd"}, {".b", kProgbits, kAlloc, 0x102, "ef"}}, {}),
         0, "", "section .a (0x00000100-0x00000103) and section .b (0x00000102-0x00000103) overlap"},
        {"RamSectionBeyondSlot",
         with(base, {{".text", kProgbits, kAlloc | kExec, 0x08000000, "code"},
                     {".data", kProgbits, kAlloc | kWrite, 0x20000000, "data"}}, {}),
         0, "", "section .data (0x20000000-0x20000003) lies beyond the slot", {}, {}, 0x10000},
        {"TooLargeForSlot", arm_application(), 0, "", "section .text (0x08000000-0x0800000e) ends beyond the slot",
         {}, {}, 8},
        // The whole image's size, and every section beyond the room.
        {"TwoSectionsBeyondTheRoom",
         with(base, {{".text", kProgbits, kAlloc | kExec, 0, std::string(306, 't')},
                     {".data", kProgbits, kAlloc | kWrite, 306, std::string(12, 'd')}}, {}),
         0, "",
         "app.elf: section .text (0x00000000-0x00000131) ends beyond the slot, and section .data "
         "(0x00000132-0x0000013d) lies beyond it: the image from 0x00000000 to its end would be 318 bytes, more than "
         "the test's limit",
         {}, {}, 256},
        {"ManySectionsBeyondTheRoom",
         with(base, {{".text", kProgbits, kAlloc | kExec, 0x1000, "text"}, {".a", kProgbits, kAlloc, 0x1004, "a"},
                     {".b", kProgbits, kAlloc, 0x1005, "b"}, {".c", kProgbits, kAlloc, 0x1006, "c"},
                     {".d", kProgbits, kAlloc, 0x1007, "d"}, {".e", kProgbits, kAlloc, 0x1008, "e"}}, {}),
         0, "",
         "app.elf: section .text (0x00001000-0x00001003) ends beyond the slot, and section .a "
         "(0x00001004-0x00001004), section .b (0x00001005-0x00001005), section .c (0x00001006-0x00001006) and 2 more "
         "lie beyond it: the image from 0x00001000 to its end would be 9 bytes, more than the test's limit",
         {}, {}, 2},
        {"RamSectionAfterAGap",
         with(base, {{".text", kProgbits, kAlloc | kExec, 0x08000000, "code"},
                     {".data", kProgbits, kAlloc | kWrite, 0x20000000, "data"}}, {}),
         0, "",
         "app.elf: section .data (0x20000000-0x20000003) lies 402653180 bytes after section .text "
         "(0x08000000-0x08000003): the image from 0x08000000 to its end would be 402653188 bytes, almost all of them "
         "fill (a section for RAM linked without a load address? give it one in flash, e.g. AT> FLASH in the linker "
         "script, or choose sections with --section)",
         {}, {}, 0x7FFFFFFB, ElfCase::Whole, "", 16ULL << 20},
        {"GapJustBelowTheLimit",
         with(base, {{".text", kProgbits, kAlloc | kExec, 0x1000, "code"},
                     {".data", kProgbits, kAlloc | kWrite, 0x1004 + 20, "data"}}, {}),
         0x1000, "code" + std::string(20, '\xff') + "data", "", {}, {}, 0x7FFFFFFB, ElfCase::Whole, "", 21},
        {"ObjectFileAsObjcopyReadsIt", with(object, {{".data", kProgbits, kAlloc | kWrite, 0x08000000, "raw"}}, {}),
         0x08000000, "raw"},
        {"CoreFile", core, 0, "", "is an ELF file of type 4, not an executable or object file"},
        {"TruncatedHeader", arm_application(), 0, "", "ELF header is truncated", {}, {}, 0x7FFFFFFB,
         ElfCase::CutInHeader},
        {"TruncatedProgramHeaders", arm_application(), 0, "", "program headers", {}, {}, 0x7FFFFFFB,
         ElfCase::CutInProgramHeaders},
        {"SectionBeyondEndOfFile", with(base, {{".text", kProgbits, kAlloc, 0x100, "xxxx", 0x10000}}, {}), 0, "",
         "section .text (file bytes"},
        {"SegmentBeyondEndOfFile", with(no_headers, {}, {{0x100, 0x8000, 0, 0, "first", 0, 0x10000}}), 0, "",
         "segment 0 (file bytes"},
        // A section 16 bytes into a segment 8 bytes below the top of the
        // class's addresses: its load address would wrap to 0x8.
        {"LoadAddressWraps",
         with(base, {{".a", kProgbits, kAlloc, 0x1000, std::string(16, 'a')}, {".b", kProgbits, kAlloc, 0x1010, "b"}},
              {{0x1000, 0xFFFFFFFFFFFFFFF8ULL, 0, 2}}),
         0, "", "section .b lies 0x10 bytes into segment 0 at physical address 0x"},
        {"SectionCrosses4GiB", with(base, {{".text", kProgbits, kAlloc, 0xFFFFFFF8, std::string(20, 't')}}, {}),
         0xFFFFFFF8, std::string(20, 't'), "", {}, {}, 0x7FFFFFFB, ElfCase::Whole,
         "section .text at 0xfffffff8 with 0x14 bytes runs past 0xffffffff, the last address of ELF32"},
        {"SegmentCrosses4GiB", with(no_headers, {}, {{0x100, 0xFFFFFFFC, 0, 0, "first"}}), 0xFFFFFFFC, "first", "",
         {}, {}, 0x7FFFFFFB, ElfCase::Whole, "segment 0 at 0xfffffffc with 0x5 bytes runs past 0xffffffff"},
    };
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of ElfCase;
// without it a failing parameter is printed as raw bytes.
void PrintTo(const ElfCase& c, std::ostream* os) { *os << c.name; }

// Fixture of the TEST_P alone. The plain TESTs below use the same word just as a suite name and
// get no parameter; the parameterized runs are listed under Cases/ElfReader.
class ElfReader : public ::testing::TestWithParam<ElfCase> {};

// Every case in every class and byte order.
TEST_P(ElfReader, ReadsAsObjcopyPlacesTheBytes)
{
    const ElfCase& c = GetParam();
    for (int variant = 0; variant < 4; variant++) {
        Recipe recipe = c.recipe;
        // Bit 0 picks the class and bit 1 the byte order: variant 1 is ELF64 little-endian,
        // variant 2 is ELF32 big-endian.
        recipe.is64 = variant & 1;
        recipe.big_endian = variant & 2;
        SCOPED_TRACE(std::string(recipe.is64 ? "ELF64 " : "ELF32 ") + (recipe.big_endian ? "MSB" : "LSB"));
        std::string file = build(recipe);
        // 40 bytes is short of both headers, 52 bytes in ELF32 and 64 in ELF64.
        if (c.cut == ElfCase::CutInHeader)
            file.resize(40);
        // Keeps the whole ELF header and then less than one program header, which is 56 bytes in
        // ELF64 and 32 in ELF32.
        if (c.cut == ElfCase::CutInProgramHeaders)
            file.resize(recipe.is64 ? 64 + 30 : 52 + 20);
        ImageLayout layout = kLayout;
        layout.span_limit = c.span_limit;
        layout.gap_limit = c.gap_limit;
        LoadedImage image;
        ElfFile elf;
        std::string error;
        bool read = read_elf_file(reinterpret_cast<const unsigned char*>(file.data()), file.size(), "app.elf",
                                  c.sections.data(), c.sections.size(), &elf, &error) &&
                    read_elf_image(&elf, &layout, &image, &error);
        const char* expected_error = !recipe.is64 && *c.error_in_elf32 != '\0' ? c.error_in_elf32 : c.error;
        // Comparing the pointers is enough: they differ when the ELF32 message was picked, which
        // happens only if it is not empty. SectionCrosses4GiB has bytes, so it is a refusal in
        // ELF32 and goes on to the image checks in ELF64.
        if (c.bytes.empty() || expected_error != c.error) {
            EXPECT_FALSE(read);
            EXPECT_NE(error.find(expected_error), std::string::npos) << error;
            // rfind with position 0 tries only the start of the string, so this demands that the
            // message begins with the file's name.
            EXPECT_EQ(error.rfind("app.elf: ", 0), 0u) << error;
            // A refused read leaves no image to compare; the next variant still runs.
            continue;
        }
        // Ends the test for this case, later variants included, since the checks below need the
        // image.
        ASSERT_TRUE(read) << error;
        EXPECT_EQ(as_string(flat(image).bytes), c.bytes);
        EXPECT_EQ(image.address, c.address);
        EXPECT_EQ(image.left_out, c.left_out);
        EXPECT_EQ(image.entry, recipe.entry);
        // ELF's own identification values: class 1 is 32-bit and 2 is 64-bit; byte order 1 is
        // little-endian and 2 is big-endian.
        EXPECT_EQ(elf.target.elf_class, recipe.is64 ? 2 : 1);
        EXPECT_EQ(elf.target.byte_order, recipe.big_endian ? 2 : 1);
        EXPECT_EQ(elf.target.machine, recipe.machine);
    }
}

// The names become part of the test names, so they must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, ElfReader, ::testing::ValuesIn(elf_cases()),
                         [](const ::testing::TestParamInfo<ElfCase>& info) { return info.param.name; });

// Thousands of sections, each in a PT_LOAD of its own, listed in reverse
// order, each after one that holds its file bytes but not its address:
// each section at the physical address of its own segment.
TEST(ElfReader, ManySectionsEachByItsOwnSegment)
{
    // With two segments per section this gives 6000 program headers, so both counts still fit the
    // ELF header's 16-bit fields.
    const unsigned count = 3000;
    for (bool is64 : {false, true}) {
        Recipe recipe;
        recipe.is64 = is64;
        recipe.big_endian = is64;
        std::string expected;
        for (unsigned i = 0; i < count; i++) {
            // The first two bytes hold i, so no two sections are alike and a swapped pair shows in
            // the image. Section 300 is 0x2c, 0x01, 'b', 'c'.
            std::string bytes = {static_cast<char>(i), static_cast<char>(i >> 8), 'b', 'c'};
            recipe.sections.push_back({".s" + std::to_string(i), kProgbits, kAlloc, 0x20000000ULL + 4 * i, bytes});
            expected += bytes;
        }
        // Tests i before decrementing it, so the unsigned counter runs from count - 1 down to 0
        // and stops without wrapping into the body.
        for (unsigned i = count; i-- > 0;) {
            const int section = static_cast<int>(i);
            // The decoy comes first and covers the same file bytes, but its virtual address is off
            // by 0x20000000. A reader matching by file bytes alone would place the section at
            // 0x0A000000 + 4 * i.
            recipe.segments.push_back({0x40000000ULL + 4 * i, 0x0A000000ULL + 4 * i, section, 1});
            recipe.segments.push_back({0x20000000ULL + 4 * i, 0x08000000ULL + 4 * i, section, 1});
        }
        std::string file = build(recipe);
        ElfFile elf;
        LoadedImage image;
        std::string error;
        ASSERT_TRUE(read_whole_elf(file, &elf, &image, &error)) << error;
        EXPECT_EQ(image.address, 0x08000000u);
        // A plain comparison, so that a failure does not print two strings of 12000 bytes.
        EXPECT_TRUE(as_string(flat(image).bytes) == expected);
        // The sections listed above, the null section at index 0 and the name table that the
        // builder adds; hence the i + 1 below.
        ASSERT_EQ(elf.sections.size(), count + 2);
        for (unsigned i = 0; i < count; i++)
            ASSERT_EQ(elf.sections[i + 1].load_address, 0x08000000ULL + 4 * i) << elf.sections[i + 1].name;
    }
}

// 0xffff program headers or more: e_phnum is 0xffff and section 0's
// sh_info holds the count (PN_XNUM). The one segment that holds the
// section is the last: beyond the first 0xffff, or the 0xffff-th itself.
TEST(ElfReader, ProgramHeaderCountInSectionZero)
{
    for (bool is64 : {false, true}) {
        // 0xffff is the smallest count that has to move to section 0, and 0x10000 is the first
        // that 16 bits cannot hold at all.
        for (size_t count : {size_t(0xffff), size_t(0x10000)}) {
            Recipe recipe;
            recipe.is64 = is64;
            recipe.big_endian = is64;
            recipe.sections.push_back({".text", kProgbits, kAlloc, 0x20000000, "bytes"});
            // Fills all places but the last with segments of type 0, PT_NULL, whose addresses stay
            // away from that of .text.
            for (size_t i = 0; i + 1 < count; i++)
                recipe.segments.push_back({0x30000000ULL + 16 * i, 0x30000000ULL + 16 * i, 0, 0, "", 0, 0, 0});
            // Were this segment missed, .text would keep its own address, 0x20000000, and the
            // address check below would fail.
            recipe.segments.push_back({0x20000000, 0x08000000, 0, 1});
            std::string file = build(recipe);
            ElfFile elf;
            LoadedImage image;
            std::string error;
            ASSERT_TRUE(read_whole_elf(file, &elf, &image, &error)) << error;
            EXPECT_EQ(image.address, 0x08000000u) << count << (is64 ? " ELF64" : " ELF32");
            EXPECT_EQ(as_string(flat(image).bytes), "bytes");
        }
    }
}

TEST(ElfReader, TellsArchivesAndElfFilesApart)
{
    // The arrays end in a NUL that is no part of the file, hence the sizeof - 1 in the calls.
    const unsigned char archive[] = "!<arch>\nmember";
    // Split in two because E is a hex digit and would otherwise be read as part of the \x7f
    // escape. The six bytes are far less than a header: is_elf has to recognize the start of a
    // file, not a complete one.
    const unsigned char elf[] = "\x7f" "ELF\x01\x01";
    EXPECT_TRUE(is_ar_archive(archive, sizeof archive - 1));
    EXPECT_FALSE(is_elf(archive, sizeof archive - 1));
    EXPECT_TRUE(is_elf(elf, sizeof elf - 1));
    EXPECT_FALSE(is_ar_archive(elf, sizeof elf - 1));
}

// The ELF written reads back as its one segment and section, with the facts
// of the input, in each class and byte order.
TEST(ElfWriter, ReadsBackAsTheSameBytes)
{
    std::vector<unsigned char> image;
    // As 7 is odd, the pattern repeats only after 256 bytes, so bytes shifted by less than that do
    // not compare equal.
    for (int i = 0; i < 1000; i++)
        image.push_back(static_cast<unsigned char>(i * 7 + 3));
    for (int variant = 0; variant < 4; variant++) {
        // Class and byte order follow the bits of variant. The other numbers are distinct and not
        // zero, so a fact that is dropped or written in another's place shows in the comparisons
        // below.
        ElfTarget target = {static_cast<unsigned char>(variant & 1 ? 2 : 1),
                          static_cast<unsigned char>(variant & 2 ? 2 : 1), 3, 1, 40, 0x05000200};
        // An aligned address, an unaligned one and 0. With a physical address of 0 the reader
        // falls back on virtual addresses, as in VirtualAddressWhenNoPhysicalIsSet, so the written
        // virtual address must be 0 as well.
        for (unsigned long long address : {0x08000000ULL, 0x08000003ULL, 0ULL}) {
            std::vector<unsigned char> elf;
            ASSERT_TRUE(elf_can_hold(&target, address, image.size()));
            ByteSink sink = vector_sink(&elf);
            // The entry differs from the load address, so a mix-up of the two would show.
            ASSERT_TRUE(write_elf_image(&target, address + 1, address, image.data(), image.size(), &sink));
            LoadedImage back;
            ElfFile back_elf;
            std::string error;
            ASSERT_TRUE(read_elf_file(elf.data(), elf.size(), "out.elf", nullptr, 0, &back_elf, &error) &&
                        read_elf_image(&back_elf, &kLayout, &back, &error))
                << error;
            EXPECT_EQ(flat(back).bytes, image);
            EXPECT_EQ(back.address, address);
            EXPECT_EQ(back.entry, address + 1);
            EXPECT_EQ(back_elf.target.elf_class, target.elf_class);
            EXPECT_EQ(back_elf.target.byte_order, target.byte_order);
            EXPECT_EQ(back_elf.target.machine, target.machine);
            EXPECT_EQ(back_elf.target.flags, target.flags);
            EXPECT_EQ(back_elf.target.os_abi, target.os_abi);
            // The segment alone, as a reader without section headers sees it.
            const char* only[] = {".image"};
            // Choosing a name that is absent is an error, so this also holds the writer to the
            // section name .image. The same back and back_elf are filled again, and the comparison
            // fails if bytes of the first read remain.
            ASSERT_TRUE(read_elf_file(elf.data(), elf.size(), "out.elf", only, 1, &back_elf, &error) &&
                        read_elf_image(&back_elf, &kLayout, &back, &error))
                << error;
            EXPECT_EQ(flat(back).bytes, image);
        }
    }
    ElfTarget plain = plain_elf_target();
    // Two bytes from 0xFFFFFFFF would put the last at 0x100000000, past 32-bit addresses. One byte
    // ends exactly on the last address and fits, so the limit applies to the last byte, not to the
    // address after it.
    EXPECT_FALSE(elf_can_hold(&plain, 0xFFFFFFFF, 2));
    EXPECT_TRUE(elf_can_hold(&plain, 0xFFFFFFFF, 1));
}

// Whichever piece its sink refuses, the writer stops there and says so.
TEST(ElfWriter, StopsAtTheFirstRefusedPiece)
{
    std::vector<unsigned char> image(40, 0xA5);
    ElfTarget target = plain_elf_target();
    // The lambda runs the writer from its beginning on the sink it is given and hands back the
    // writer's own result; target and image are only read, so repeated runs write the same pieces.
    expect_stops_at_each_refused_piece(
        [&](const ByteSink* sink) { return write_elf_image(&target, 0x08000001, 0x08000000, image.data(), image.size(), sink); },
        3);
}

}  // namespace
