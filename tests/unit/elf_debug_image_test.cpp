// The sealed slot as an ELF file for a debugger, for ELF files built by a
// table (both classes, both byte orders, gaps, a .data stored apart from
// its run address, thread-local data stored in flash, sections left out of
// the slot, section name tables that cannot be used): loaded by its
// sections and by its segments it is the slot, and it keeps the input's
// headers, sections and symbols. readelf, objcopy and gdb check it where
// installed. And the place of a length field, found by its symbol: the
// global definition before a local one, namesakes refused.
#include "elf_builder.h"
#include "formats/elf_debug_image.h"
#include "formats/elf_image.h"
#include "flat_image.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>
#if defined(TAILSUM_READELF) || defined(TAILSUM_OBJCOPY) || defined(TAILSUM_GDB)
#include <unistd.h>
#endif

namespace {

using namespace elf_builder;

const unsigned char kFill = 0xFF;
const ImageLayout kLayout = {kFill, 0x7FFFFFFB, "the test's limit", 0};
// The four bytes differ from each other and from kFill, so a trailer that is shifted, reversed or
// taken for padding cannot compare equal.
const std::string kTrailer = "\x12\x34\x56\x78";

std::vector<unsigned char> bytes_of(const std::string& s) { return std::vector<unsigned char>(s.begin(), s.end()); }

// The image of file, as tailsum-pack reads it: true, or false with *error set.
bool read_image(const std::vector<unsigned char>& file, const char* name, const std::vector<const char*>& chosen,
                ElfFile* elf, LoadedImage* image, std::string* error)
{
    return read_elf_file(file.data(), file.size(), name, chosen.data(), chosen.size(), elf, error) &&
           read_elf_image(elf, &kLayout, image, error);
}

struct DebugCase {
    const char* name;
    Recipe recipe;
    // Counts the trailer too: 0x100 means padding up to 0xFC and then four trailer bytes. A value
    // other than 0 must be at least the image's size plus 4, or SetUp's resize would cut the
    // image. With 0 the trailer follows the image directly.
    size_t pad_to = 0;  // the slot's size, or 0 for none
    std::vector<const char*> chosen = {};
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter; without it a
// failure would show the struct's raw bytes.
void PrintTo(const DebugCase& c, std::ostream* out) { *out << c.name; }

std::vector<DebugCase> debug_cases()
{
    Recipe avr;
    avr.machine = kElfMachineAvr;
    avr.sections = {{".text", kProgbits, kAlloc | kExec, 0, "VECTORS!"},
                    {".data", kProgbits, kAlloc | kWrite, 0x800100, "DATA"},
                    {".eeprom", kProgbits, kAlloc, 0x810000, "EEPR"},
                    {".debug_line", kProgbits, 0, 0, "lines"}};
    avr.segments = {{0, 0, 0, 1}, {0x800100, 8, 1, 1}, {0x810000, 0x810000, 2, 1}};
    Recipe segments_only = debug_application(false, true);
    segments_only.section_headers = false;
    // .tdata run from RAM and stored in flash after .text, as a C library's
    // thread-local errno is linked, with .tbss and a PT_TLS over them.
    Recipe tls = arm_application();
    tls.sections = {{".text", kProgbits, kAlloc | kExec, 0x08000000, "TEXT-bytes-0123"},
                    {".tdata", kProgbits, kAlloc | kWrite | kTls, 0x20000000, "TLS!"},
                    {".tbss", kNobits, kAlloc | kWrite | kTls, 0x20000004, "", 8},
                    {".data", kProgbits, kAlloc | kWrite, 0x20000004, "DATA"},
                    {".comment", kProgbits, 0, 0, "built by hand"}};
    tls.segments = {{0x08000000, 0x08000000, 0, 1},
                    {0x20000000, 0x0800000f, 1, 3, "", 16},
                    {0x20000000, 0x0800000f, 1, 1, "", 8, 0, kTlsSegment}};
    // Section name tables that cannot be used, and one found through
    // section 0 (the added .shstrtab is section 10).
    Recipe no_names = debug_application(false, false), reserved_names = debug_application(true, true),
           text_as_names = debug_application(false, true), extended_names = debug_application(true, false),
           extended_unset = debug_application(false, false);
    no_names.names_index = 0;
    reserved_names.names_index = 0xff00;
    text_as_names.names_index = 1;
    extended_names.names_index = 0xffff;
    extended_names.section0_link = 10;
    extended_unset.names_index = 0xffff;
    // An allocated section of the null type, which objcopy leaves out.
    Recipe null_type = debug_application(true, false);
    null_type.sections.push_back({".null", 0, kAlloc, 0x08000034, "NULL"});
    return {
        {"Elf32LittleEndian", debug_application(false, false), 0x100},
        {"Elf32BigEndian", debug_application(false, true), 0x100},
        {"Elf64LittleEndian", debug_application(true, false), 0x100},
        {"Elf64BigEndian", debug_application(true, true), 0x100},
        {"WithoutPadding", debug_application(false, false)},
        {"ChosenSectionsLeaveTheRestOut", debug_application(true, true), 0x40, {".text", ".header"}},
        {"AvrOtherMemoriesLeftOut", avr, 0x80},
        {"SegmentsOnly", segments_only, 0x80},
        {"ArmApplication", arm_application(), 0x20},
        {"ThreadLocalDataStoredInFlash", tls, 0x40},
        {"NoNameTable", no_names, 0x100},
        {"ReservedNameTableIndex", reserved_names, 0x100},
        {"NameTableNotAStringTable", text_as_names, 0x100},
        {"NameTableThroughSectionZero", extended_names, 0x100},
        {"NameTableThroughSectionZeroUnset", extended_unset, 0x100},
        {"AllocatedNullTypeSection", null_type, 0x100},
    };
}

class DebugImage : public ::testing::TestWithParam<DebugCase> {
protected:
    void SetUp() override
    {
        const DebugCase& c = GetParam();
        input = bytes_of(build(c.recipe));
        LoadedImage image;
        std::string error;
        ASSERT_TRUE(read_image(input, "in", c.chosen, &elf, &image, &error)) << error;
        slot = flat(image).bytes;
        if (c.pad_to > 0)
            slot.resize(c.pad_to - 4, kFill);
        slot.insert(slot.end(), kTrailer.begin(), kTrailer.end());
        sealed = {slot.data(), slot.size(), static_cast<size_t>(image.size), image.address};
        ByteSink sink = vector_sink(&out);
        ElfDebugLayout layout;
        ASSERT_TRUE(lay_out_elf_debug_image(&elf, &sealed, &layout, &error)) << error;
        ASSERT_TRUE(write_elf_debug_image(&layout, &sink));
    }
    unsigned long long field(const std::vector<unsigned char>& file, size_t at, unsigned width) const
    {
        return elf_field(file.data() + at, width, GetParam().recipe.big_endian);
    }
    std::vector<unsigned char> input, slot, out;
    ElfFile elf;
    SealedSlot sealed;
};

TEST_P(DebugImage, SectionsAtTheirLoadAddressesAreTheSlot)
{
    LoadedImage loaded;
    ElfFile back;
    std::string error;
    ASSERT_TRUE(read_image(out, "out", {}, &back, &loaded, &error)) << error;
    EXPECT_EQ(loaded.address, sealed.address);
    EXPECT_EQ(flat(loaded).bytes, slot);
    EXPECT_EQ(back.target.machine, GetParam().recipe.machine);
    EXPECT_EQ(back.target.elf_class, GetParam().recipe.is64 ? 2 : 1);
    EXPECT_EQ(back.target.byte_order, GetParam().recipe.big_endian ? 2 : 1);
    EXPECT_EQ(loaded.entry, GetParam().recipe.entry);
}

// A loader that writes each PT_LOAD's file bytes at its physical address
// over any background writes the slot, and one that fills each segment's
// memory beyond its file bytes finds none to fill. A PT_TLS, after them,
// holds the slot's bytes at its physical address too.
TEST_P(DebugImage, SegmentsAtTheirPhysicalAddressesAreTheSlot)
{
    const bool is64 = GetParam().recipe.is64;
    const unsigned word = is64 ? 8 : 4;
    unsigned long long phoff = field(out, 24 + word, word);
    unsigned phentsize = static_cast<unsigned>(field(out, is64 ? 54 : 42, 2));
    unsigned phnum = static_cast<unsigned>(field(out, is64 ? 56 : 44, 2));
    for (unsigned char background : {0x00, 0x5A}) {
        std::vector<unsigned char> memory(slot.size(), background);
        bool tls = false;
        for (unsigned i = 0; i < phnum; i++) {
            size_t at = static_cast<size_t>(phoff + i * phentsize);
            unsigned long long type = field(out, at, 4);
            ASSERT_TRUE(type == kLoad || (type == kTlsSegment && i == phnum - 1))
                << "segment " << i << " is of type " << type;
            unsigned long long offset = field(out, at + (is64 ? 8 : 4), word);
            unsigned long long paddr = field(out, at + (is64 ? 24 : 12), word);
            unsigned long long filesz = field(out, at + (is64 ? 32 : 16), word);
            unsigned long long memsz = field(out, at + (is64 ? 40 : 20), word);
            ASSERT_GE(paddr, sealed.address) << "segment " << i;
            ASSERT_LE(paddr - sealed.address + filesz, slot.size()) << "segment " << i << " reaches past the slot";
            ASSERT_LE(offset + filesz, out.size());
            const auto bytes = out.begin() + offset;
            if (type == kTlsSegment) {
                tls = true;
                EXPECT_TRUE(std::equal(bytes, bytes + filesz, slot.begin() + (paddr - sealed.address)));
                EXPECT_GE(memsz, filesz);
                continue;
            }
            EXPECT_EQ(filesz, memsz) << "segment " << i;
            std::copy(bytes, bytes + filesz, memory.begin() + (paddr - sealed.address));
        }
        EXPECT_EQ(tls, std::any_of(elf.sections.begin(), elf.sections.end(), [](const ElfSection& s) {
                      return s.loaded && (s.flags & kElfSectionTls) != 0;
                  }));
        EXPECT_EQ(memory, slot) << "on a background of " << unsigned(background);
    }
}

// The input's sections keep their index, name and address; the ones it
// does not load keep their bytes, type and links; the loaded ones their
// load address; allocated ones left out of the slot have no bytes.
TEST_P(DebugImage, KeepsTheInputsSections)
{
    ElfFile back;
    std::string error;
    ASSERT_TRUE(read_elf_file(out.data(), out.size(), "out", nullptr, 0, &back, &error)) << error;
    const std::vector<ElfSection>& in = elf.sections;
    const std::vector<ElfSection>& got = back.sections;
    const unsigned in_names = elf.names_index;
    if (in.empty())
        return;
    // The input's name table, or, where it has none, one of the output's own, last.
    EXPECT_EQ(back.names_index, in_names != 0 ? in_names : got.size() - 1);
    ASSERT_GE(got.size(), in.size());
    for (size_t i = 1; i < in.size(); i++) {
        SCOPED_TRACE(in[i].name);
        EXPECT_EQ(got[i].name, in[i].name);
        EXPECT_EQ(got[i].addr, in[i].addr);
        EXPECT_EQ(got[i].flags, in[i].flags);
        EXPECT_EQ(got[i].size, i == in_names ? got[i].size : in[i].size);
        EXPECT_EQ(got[i].link, in[i].link);
        EXPECT_EQ(got[i].info, in[i].info);
        if (in[i].loaded) {
            EXPECT_TRUE(got[i].loaded);
            EXPECT_EQ(got[i].load_address, in[i].load_address);
        } else if ((in[i].flags & kElfSectionAlloc) != 0) {
            EXPECT_EQ(got[i].type, in[i].type == kElfSectionNull ? kElfSectionNull : kElfSectionNobits);
            EXPECT_FALSE(got[i].loaded);
        } else {
            EXPECT_EQ(got[i].type, in[i].type);
            std::string before(input.begin() + in[i].offset, input.begin() + in[i].offset + in[i].size);
            std::string after(out.begin() + got[i].offset, out.begin() + got[i].offset + in[i].size);
            EXPECT_EQ(after, before);
        }
    }
    // The added sections: the gaps, the padding and the trailer, in the
    // slot, and the output's own name table, if any.
    std::vector<std::string> added;
    const size_t slot_end = in_names != 0 ? got.size() : got.size() - 1;
    for (size_t i = in.size(); i < slot_end; i++)
        added.push_back(got[i].name);
    EXPECT_EQ(added.back(), ".trailer");
    EXPECT_EQ(got[slot_end - 1].load_address, sealed.address + slot.size() - 4);
    EXPECT_EQ(std::count(added.begin(), added.end(), ".padding"), GetParam().pad_to > sealed.image_size + 4 ? 1 : 0);
}

TEST_P(DebugImage, KeepsTheHeadersFacts)
{
    const bool is64 = GetParam().recipe.is64;
    EXPECT_EQ(std::string(out.begin(), out.begin() + 16), std::string(input.begin(), input.begin() + 16));
    EXPECT_EQ(field(out, 16, 2), 2u);  // ET_EXEC
    EXPECT_EQ(field(out, 18, 2), field(input, 18, 2));
    EXPECT_EQ(field(out, 24, is64 ? 8 : 4), GetParam().recipe.entry);
    EXPECT_EQ(field(out, is64 ? 48 : 36, 4), field(input, is64 ? 48 : 36, 4));
}

#if defined(TAILSUM_READELF) || defined(TAILSUM_OBJCOPY) || defined(TAILSUM_GDB)
// A new file in the temporary folder holding bytes; its name.
std::string write_temporary(const std::vector<unsigned char>& bytes)
{
    std::string path = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/debug-image-XXXXXX";
    int fd = mkstemp(&path[0]);
    EXPECT_GE(fd, 0);
    if (fd >= 0) {
        EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        close(fd);
    }
    return path;
}

std::vector<unsigned char> read_back(const std::string& path)
{
    // A file that cannot be opened gives an empty vector, which shows up as a mismatch in the
    // caller's comparison.
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Runs command through the shell; its status, and its output and errors in *report.
int run(const std::string& command, std::string* report)
{
    std::string path = write_temporary({});
    int status = std::system((command + " >'" + path + "' 2>&1").c_str());
    std::vector<unsigned char> text = read_back(path);
    report->assign(text.begin(), text.end());
    std::remove(path.c_str());
    return status;
}

// Runs command with file, in a temporary file, as its last argument: its
// status, and its output and errors in *report.
int run_on(const std::vector<unsigned char>& file, const std::string& command, std::string* report)
{
    std::string path = write_temporary(file);
    int status = run(command + " '" + path + "'", report);
    std::remove(path.c_str());
    return status;
}
#endif

// readelf reads every header without a complaint.
TEST_P(DebugImage, ReadelfFindsNothingWrong)
{
#ifndef TAILSUM_READELF
    GTEST_SKIP() << "readelf not found, or a cross build";
#else
    std::string report;
    EXPECT_EQ(run_on(out, std::string(TAILSUM_READELF) + " -a -W", &report), 0) << report;
    EXPECT_EQ(report.find("Warning"), std::string::npos) << report;
    EXPECT_EQ(report.find("Error"), std::string::npos) << report;
#endif
}

// objcopy's binary of the ELF file, with no gap fill, is the slot.
TEST_P(DebugImage, ObjcopysBinaryIsTheSlot)
{
#ifndef TAILSUM_OBJCOPY
    GTEST_SKIP() << "objcopy not found, or a cross build";
#else
    // Without a gap fill objcopy writes zeros between sections, while the slot has 0xFF there, so
    // a gap the writer failed to cover makes the comparison fail.
    std::string path = write_temporary(out), binary = path + ".bin", report;
    // The generic target of the file's class and byte order: this host's
    // objcopy may know no other machine.
    std::string target = std::string(GetParam().recipe.is64 ? "elf64-" : "elf32-") +
                         (GetParam().recipe.big_endian ? "big" : "little");
    int status = run(std::string(TAILSUM_OBJCOPY) + " -I " + target + " -O binary '" + path + "' '" + binary + "'",
                     &report);
    // Output is read and both files are removed before the ASSERT, which would return from the
    // test and leave them behind.
    std::vector<unsigned char> got = read_back(binary);
    std::remove(path.c_str());
    std::remove(binary.c_str());
    ASSERT_EQ(status, 0) << report;
    EXPECT_EQ(got, slot);
#endif
}

// gdb takes it as an executable, its sections and entry point, without a
// word from the library it reads ELF files with.
TEST_P(DebugImage, GdbTakesIt)
{
#ifndef TAILSUM_GDB
    GTEST_SKIP() << "gdb-multiarch not found, or a cross build";
#else
    std::string report;
    EXPECT_EQ(run_on(out, std::string(TAILSUM_GDB) + " -nx -batch -ex 'info files'", &report), 0) << report;
    EXPECT_NE(report.find("Entry point: 0x"), std::string::npos) << report;
    EXPECT_EQ(report.find("not in executable format"), std::string::npos) << report;
    EXPECT_EQ(report.find("BFD: "), std::string::npos) << report;
#endif
}

// The case names become part of the test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, DebugImage, ::testing::ValuesIn(debug_cases()),
                         [](const ::testing::TestParamInfo<DebugCase>& info) { return std::string(info.param.name); });

TEST(DebugImageWriter, RefusesASlotThatDoesNotHoldTheImage)
{
    std::vector<unsigned char> input = bytes_of(build(debug_application(false, false)));
    std::vector<unsigned char> slot(0x30, kFill);
    std::string error;
    // The image is 0x34 bytes: .table ends beyond this one's 0x2c.
    ElfFile elf;
    ASSERT_TRUE(read_elf_file(input.data(), input.size(), "app.elf", nullptr, 0, &elf, &error)) << error;
    ElfDebugLayout layout;
    SealedSlot small = {slot.data(), slot.size(), slot.size() - 4, 0x08000000};
    EXPECT_FALSE(lay_out_elf_debug_image(&elf, &small, &layout, &error));
    EXPECT_NE(error.find("app.elf: section .table (0x08000020, 16 bytes) does not lie in the image"),
              std::string::npos)
        << error;
    SealedSlot elsewhere = {slot.data(), slot.size(), slot.size() - 4, 0x08001000};
    EXPECT_FALSE(lay_out_elf_debug_image(&elf, &elsewhere, &layout, &error));
    EXPECT_NE(error.find("section .text"), std::string::npos) << error;
}

TEST(DebugImageWriter, StopsWhenTheSinkRefuses)
{
    std::vector<unsigned char> input = bytes_of(build(debug_application(false, false)));
    std::vector<unsigned char> slot(0x40, kFill);
    SealedSlot sealed = {slot.data(), slot.size(), 0x34, 0x08000000};
    int calls = 0;
    ByteSink refusing = {[](void* context, const unsigned char*, size_t) { return ++*static_cast<int*>(context) < 3; },
                         &calls};
    std::string error;
    ElfFile elf;
    ElfDebugLayout layout;
    ASSERT_TRUE(read_elf_file(input.data(), input.size(), "in", nullptr, 0, &elf, &error) &&
                lay_out_elf_debug_image(&elf, &sealed, &layout, &error))
        << error;
    EXPECT_FALSE(write_elf_debug_image(&layout, &refusing));
    EXPECT_EQ(calls, 3);
}

struct LengthCase {
    const char* name;
    const char* symbol;
    size_t offset;           // expected, when error is ""
    const char* error = "";  // a part of the expected error
    std::vector<const char*> chosen = {};
    bool strip = false;         // without a symbol table
    bool second_table = false;  // with a second one, where image_length is global in .table
};

void PrintTo(const LengthCase& c, std::ostream* out) { *out << c.name; }

class LengthField : public ::testing::TestWithParam<std::tuple<LengthCase, int>> {};

TEST_P(LengthField, FoundByItsSymbol)
{
    const LengthCase& c = std::get<0>(GetParam());
    const int shape = std::get<1>(GetParam());
    Recipe recipe = debug_application(shape & 1, shape & 2);
    if (c.strip)
        recipe.sections.resize(kDebugBssIndex);
    if (c.second_table) {
        const Section& first = recipe.sections[kDebugBssIndex + 1];
        std::string symbols = std::string(first.entsize, '\0') + symbol(recipe, 1, 0x08000024, 4, kDebugTableIndex);
        recipe.sections.push_back({".symtab2", kSymtab, 0, 0, symbols, 0, first.link, 1, first.entsize});
    }
    std::vector<unsigned char> input = bytes_of(build(recipe));
    SealedSlot slot = {nullptr, 0x100, 0x34, 0x08000000};
    size_t offset = 0;
    std::string error;
    ElfFile elf;
    bool found = read_elf_file(input.data(), input.size(), "app.elf", c.chosen.data(), c.chosen.size(), &elf, &error) &&
                 find_elf_length_field(&elf, c.symbol, &slot, &offset, &error);
    if (*c.error == '\0') {
        ASSERT_TRUE(found) << error;
        EXPECT_EQ(offset, c.offset);
    } else {
        EXPECT_FALSE(found);
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        EXPECT_NE(error.find(c.strip ? "image_length" : c.symbol), std::string::npos) << error;
    }
}

std::string length_case_name(const ::testing::TestParamInfo<LengthField::ParamType>& info)
{
    static const char* const shapes[] = {"Elf32Little", "Elf64Little", "Elf32Big", "Elf64Big"};
    return std::string(std::get<0>(info.param).name) + shapes[std::get<1>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LengthField,
    ::testing::Combine(
        ::testing::Values(
            // The global one, not the local one of another size before it.
            LengthCase{"InAHeaderSection", "image_length", 8},
            // The weak global one, not the local one before it.
            LengthCase{"InDataByItsLoadAddress", "initial", 0x30},
            LengthCase{"OneLocalAlone", "table_word", 0x28},
            LengthCase{"LocalNamesakes", "twice", 0,
                       "app.elf: symbol twice is ambiguous (--length-symbol): 2 local symbols have that name, at "
                       "0x08000008 in .header and 0x08000024 in .table, and no global one does"},
            LengthCase{"GlobalNamesakes", "image_length", 0,
                       "symbol image_length is ambiguous (--length-symbol): 2 global symbols have that name, at "
                       "0x08000008 in .header and 0x08000024 in .table; give",
                       {}, false, true},
            LengthCase{"Missing", "image_size", 0, "app.elf: has no symbol image_size"},
            LengthCase{"PrefixOfAnotherName", "image", 0, "has no symbol image"},
            LengthCase{"NotFourBytes", "wide", 0, "symbol wide is 8 bytes, not the 4"},
            LengthCase{"InBss", "counter", 0, "symbol counter is in section .bss, which has no bytes in the image"},
            LengthCase{"InASectionLeftOut", "initial", 0, "symbol initial is in section .data, which is not part",
                       {".text", ".header"}},
            LengthCase{"WithoutSymbolTable", "image_length", 0, "has no symbol table", {}, true}),
        ::testing::Values(0, 1, 2, 3)),
    length_case_name);

}  // namespace
