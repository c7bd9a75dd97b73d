// The pack engine in process: run_pack on files in a temporary folder, with
// PackOptions built directly. What a run writes for each kind of input
// (OUTPUT, and HEX, SREC and ELF read back by the formats' own readers),
// its report and success words; the length field and the ELF kept for a
// debugger; SREC's records for each width of slot; the manifest; the notes;
// and each failure by its kind and facts, with its words, and what it
// leaves: none of this run's or an earlier run's outputs, or, after a
// refusal, everything as it was. The command line and what only a process
// shows are pack_cli_test's.
#include "crc/soft_crc32.h"
#include "elf_builder.h"
#include "image/pack.h"
#include "image/pack_messages.h"
#include "pack_files.h"
#include "platform/sha256.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace elf_builder;

// A change to a run's options, with a number as the command line would
// write it, for the words.
using Option = std::function<void(const TempDir&, PackOptions*, PackSpelling*)>;

Option pad_to(unsigned long long value, const std::string& written)
{
    return [=](const TempDir&, PackOptions* o, PackSpelling* s) {
        o->pad_to = value;
        s->pad_to = written;
    };
}

Option max_size(unsigned long long value, const std::string& written)
{
    return [=](const TempDir&, PackOptions* o, PackSpelling* s) {
        o->max_size = value;
        s->max_size = written;
    };
}

Option fill(unsigned long long value, const std::string& written)
{
    return [=](const TempDir&, PackOptions* o, PackSpelling* s) {
        o->fill = value;
        s->fill = written;
    };
}

Option address(unsigned long long value, bool relocate = false)
{
    return [=](const TempDir&, PackOptions* o, PackSpelling*) {
        o->address = value;
        o->relocate = relocate;
    };
}

Option input_type(PackInputType type)
{
    return [=](const TempDir&, PackOptions* o, PackSpelling*) { o->input_type = type; };
}

Option section(const std::string& name)
{
    return [=](const TempDir&, PackOptions* o, PackSpelling*) { o->sections.push_back(name); };
}

Option length_symbol(const std::string& name)
{
    return [=](const TempDir&, PackOptions* o, PackSpelling*) { o->length_symbol = name; };
}

const Option kQuiet = [](const TempDir&, PackOptions* o, PackSpelling*) { o->quiet = true; };

// The words spelt for the Python module's keywords.
const Option kKeywords = [](const TempDir&, PackOptions*, PackSpelling* s) { s->keywords = true; };

// OUTPUT, HEX, ELF and SREC by their names in the folder (empty: none).
Option outputs(const std::string& output, const std::string& hex, const std::string& elf, const std::string& srec)
{
    return [=](const TempDir& d, PackOptions* o, PackSpelling*) {
        o->output = d / output;
        const struct {
            std::optional<std::string>* path;
            const std::string& name;
        } named[] = {{&o->hex, hex}, {&o->elf, elf}, {&o->srec, srec}};
        for (const auto& n : named)
            *n.path = n.name.empty() ? std::nullopt : std::optional<std::string>(d / n.name);
    };
}

// Every output, as earlier_run_names() names them: OUTPUT, HEX, ELF, SREC
// and, with SHA-256, the manifest.
const Option kEveryOutput = [](const TempDir& d, PackOptions* o, PackSpelling* s) {
    outputs("out.sealed", "out.hex", "out.elf", "out.srec")(d, o, s);
    if (kHasSha256)
        o->manifest = d / "out.json";
};

long long size_of(const std::string& path)
{
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    return error ? -1 : static_cast<long long>(size);
}

struct PackRun {
    PackOptions options;
    PackSpelling spelling;
    PackReport report;
};

// A run of dir/in into dir/out.sealed, with the options.
PackRun run_in(const TempDir& dir, const std::vector<Option>& options)
{
    PackRun run;
    run.options.input = dir / "in";
    run.options.output = dir / "out.sealed";
    for (const Option& option : options)
        option(dir, &run.options, &run.spelling);
    soft_crc32_init();
    run.report = run_pack(run.options, run.spelling);
    return run;
}

std::string words_of(const PackRun& run)
{
    return pack_failure_words(run.report.failure, run.report.facts, run.spelling);
}

const std::string kText = "TEXT-bytes-0123";

// What a run writes for each kind of input.
struct SealCase {
    const char* name;
    std::string input;
    std::vector<Option> options;
    std::string image;         // what OUTPUT holds before its trailer
    unsigned long long address;
    unsigned long long entry;  // of the ELF written
    unsigned short machine;
    size_t image_size = 0;     // the image's bytes, if not all of image
    std::string share = "";    // the success words' share of the slot
};

std::vector<SealCase> seal_cases()
{
    const std::string app = build(arm_application());
    const std::string app64 = build(arm_application(true, true));
    const std::string gap = hex_lines({":020000040800F2", ":0400000001020304F2", ":0100080011E6",
                                       ":0400000508000009E6", ":00000001FF"},
                                      "\n");
    const std::string gap_crlf = hex_lines({":020000040800F2", ":0400000001020304F2", ":0100080011E6",
                                            ":00000001FF"},
                                           "\r\n");
    const std::string hex_image = std::string("\x01\x02\x03\x04\xff\xff\xff\xff\x11", 9);
    // The same bytes as S1 records with a count and a start address, as S2
    // records without a start address (as srec_cat writes when there is
    // none), and as S3 records after a header.
    const std::string s1 = hex_lines({srec_record(1, 0x1000, "\x01\x02\x03\x04"), srec_record(1, 0x1008, "\x11"),
                                      srec_record(5, 2, ""), srec_record(9, 0x1004, "")},
                                     "\n");
    const std::string s2_crlf = hex_lines({srec_record(2, 0x20000, "\x01\x02\x03\x04"),
                                           srec_record(2, 0x20008, "\x11")},
                                          "\r\n");
    const std::string s3 = hex_lines({srec_record(0, 0, "app.s37"), srec_record(3, 0x08000008, "\x11"),
                                      srec_record(3, 0x08000000, "\x01\x02\x03\x04"), srec_record(7, 0x08000009, "")},
                                     "\n");
    return {
        {"ElfDataAfterText", app, {}, kText + "DATA", 0x08000000, 0x08000009, 40},
        {"Elf64BigEndian", app64, {}, kText + "DATA", 0x08000000, 0x08000009, 40},
        {"ElfPaddedWithZeros", app, {pad_to(0x40, "0x40"), fill(0, "0")},
         kText + "DATA" + std::string(64 - 4 - 19, '\0'), 0x08000000, 0x08000009, 40, 19, ", 29.7% of the slot"},
        {"ElfPaddedToMaxSize", app, {pad_to(64, "64"), max_size(0x40, "0x40")},
         kText + "DATA" + std::string(64 - 4 - 19, '\xff'), 0x08000000, 0x08000009, 40, 19, ", 29.7% of the slot"},
        {"ElfUnderMaxSize", app, {max_size(200, "200")}, kText + "DATA", 0x08000000, 0x08000009, 40, 0,
         ", 9.5% of --max-size"},
        {"ElfSectionChosen", app, {section(".data")}, "DATA", 0x0800000f, 0x08000009, 40},
        {"HexWithGapLf", gap, {}, hex_image, 0x08000000, 0x08000009, 0},
        {"HexWithGapCrLf", gap_crlf, {input_type(PackInputType::hex)}, hex_image, 0x08000000, 0x08000000, 0},
        {"SrecS1CountAndStart", s1, {}, hex_image, 0x1000, 0x1004, 0},
        {"SrecS2CrLfNoStart", s2_crlf, {input_type(PackInputType::srec)}, hex_image, 0x20000, 0x20000, 0},
        {"SrecS3AfterHeader", s3, {}, hex_image, 0x08000000, 0x08000009, 0},
        {"RawAtAddress", "raw bytes", {address(0x1000)}, "raw bytes", 0x1000, 0x1000, 0},
        {"ElfRelocated", app, {address(0x08040000, true)}, kText + "DATA", 0x08040000, 0x08000009, 40},
        // Raw input of 17 MiB is sealed as it is, its size no gap.
        {"RawOf17MiB", std::string(17u << 20, '\xff'), {input_type(PackInputType::raw)},
         std::string(17u << 20, '\xff'), 0, 0, 0},
    };
}

void PrintTo(const SealCase& c, std::ostream* os) { *os << c.name; }

class PackSeals : public ::testing::TestWithParam<SealCase> {};

// OUTPUT is the image sealed; the HEX, the SREC and the ELF hold exactly
// OUTPUT at the address, the SREC and the ELF with the same start address;
// the report gives OUTPUT's facts and the files in order; nothing else is
// left in the folder.
TEST_P(PackSeals, OutputHexSrecAndElf)
{
    const SealCase& c = GetParam();
    TempDir dir;
    write_file(dir / "in", c.input);
    std::vector<Option> options = c.options;
    options.push_back(outputs("out.sealed", "out.hex", "out.elf", "out.srec"));
    const PackRun run = run_in(dir, options);
    const PackReport& r = run.report;
    ASSERT_EQ(r.failure, PackFailure::none) << words_of(run);
    EXPECT_TRUE(r.notes.empty());
    const std::string expected = sealed_of(c.image);
    EXPECT_TRUE(read_file(dir / "out.sealed") == expected);
    EXPECT_EQ(r.size, expected.size());
    EXPECT_EQ(r.address, c.address);
    EXPECT_EQ(r.crc, tailsum_crc(c.image));
    EXPECT_EQ(r.image_size, c.image_size != 0 ? c.image_size : c.image.size());
    EXPECT_EQ(pack_success_words(run.options, r, run.spelling) + "\n",
              success_line(dir / "out.sealed", expected, c.address, c.image_size, c.share));
    ASSERT_EQ(r.outputs.size(), 4u);
    const PackRole roles[] = {PackRole::output, PackRole::hex, PackRole::elf, PackRole::srec};
    const char* names[] = {"out.sealed", "out.hex", "out.elf", "out.srec"};
    for (size_t i = 0; i < 4; i++) {
        EXPECT_EQ(r.outputs[i].role, roles[i]);
        EXPECT_EQ(r.outputs[i].path, dir / names[i]);
    }
    const FlatImage hex = decoded(dir / "out.hex", false);
    EXPECT_TRUE(bytes_of_image(hex) == expected);
    EXPECT_EQ(hex.address, c.address);
    ElfTarget target;
    const FlatImage elf = decoded(dir / "out.elf", true, &target);
    EXPECT_TRUE(bytes_of_image(elf) == expected);
    EXPECT_EQ(elf.address, c.address);
    EXPECT_EQ(elf.entry, c.entry);
    EXPECT_EQ(target.machine, c.machine);
    SrecNotes notes;
    const FlatImage srec = decoded_srec(dir / "out.srec", &notes);
    EXPECT_TRUE(bytes_of_image(srec) == expected);
    EXPECT_EQ(srec.address, c.address);
    EXPECT_EQ(srec.entry, c.entry);
    EXPECT_EQ(notes.header, "out.srec");
    EXPECT_TRUE(notes.has_count);
    EXPECT_EQ(directory_entries(dir.path),
              (std::vector<std::string>{"in", "out.elf", "out.hex", "out.sealed", "out.srec"}));
}

INSTANTIATE_TEST_SUITE_P(Inputs, PackSeals, ::testing::ValuesIn(seal_cases()),
                         [](const ::testing::TestParamInfo<SealCase>& info) { return info.param.name; });

// Pieces 16 MiB apart (HEX, ELF) pass with the slot's size given, and just
// below 16 MiB without.
TEST(PackGaps, Of16MiBTakeTheSlotsSize)
{
    const std::string gap = ":0400000001020304F2\n:020000040100F9\n:0400040005060708DE\n:00000001FF\n";
    const std::string below = ":0400000001020304F2\n:020000040100F9\n:0400030005060708DF\n:00000001FF\n";
    Recipe elf_gap = arm_application();
    elf_gap.sections = {{".text", kProgbits, kAlloc | kExec, 0x08000000, "code"},
                        {".data", kProgbits, kAlloc | kWrite, 0x09000004, "data"}};
    elf_gap.segments = {};
    const struct {
        const char* name;
        std::string input;
        std::vector<Option> options;
        unsigned long long size;
    } cases[] = {
        {"gap with max_size", gap, {max_size(0x1000010, "0x1000010")}, 0x100000C},
        {"gap with pad_to", gap, {pad_to(0x1000010, "0x1000010")}, 0x1000010},
        {"ELF gap with max_size", build(elf_gap), {max_size(0x1000010, "0x1000010")}, 0x100000C},
        {"gap just below 16 MiB", below, {}, 0x100000B},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        write_file(dir / "in", c.input);
        const PackRun run = run_in(dir, c.options);
        EXPECT_EQ(run.report.failure, PackFailure::none) << words_of(run);
        EXPECT_EQ(run.report.size, c.size);
        EXPECT_EQ(read_file(dir / "out.sealed").size(), c.size);
    }
}

// The folders of the outputs that are missing are made.
TEST(PackOutputs, FoldersMadeAsNeeded)
{
    TempDir dir;
    write_file(dir / "in", "raw");
    const PackRun run = run_in(dir, {outputs("new/folders/out.sealed", "other/deeper/out.hex", "", "")});
    ASSERT_EQ(run.report.failure, PackFailure::none) << words_of(run);
    EXPECT_EQ(read_file(dir / "new/folders/out.sealed"), sealed_of("raw"));
    EXPECT_TRUE(bytes_of_image(decoded(dir / "other/deeper/out.hex", false)) == sealed_of("raw"));
}

// The facts that a failure must give: each one that is set.
struct Facts {
    std::optional<PackRole> role;
    std::string path;  // in the folder; "" not compared
    std::optional<PackRole> other_role;
    std::string other_path;
    std::optional<PackOption> option;
    std::optional<unsigned long long> size, limit, value, address, load_address;
    std::optional<ImageFormat> format, found;
    std::optional<bool> archive;
    std::string text;
    std::string detail;  // a part of it
    std::optional<int> error_number;

    Facts of(PackRole r, const std::string& name) const
    {
        Facts f = *this;
        f.role = r;
        f.path = name;
        return f;
    }
    Facts input() const { return of(PackRole::input, "in"); }
    Facts besides(PackRole r, const std::string& name) const
    {
        Facts f = *this;
        f.other_role = r;
        f.other_path = name;
        return f;
    }
    Facts too_large(unsigned long long bytes, PackOption by, unsigned long long room) const
    {
        Facts f = *this;
        f.size = bytes;
        f.option = by;
        f.limit = room;
        return f;
    }
    Facts at(unsigned long long where, std::optional<unsigned long long> bytes = std::nullopt) const
    {
        Facts f = *this;
        f.address = where;
        f.size = bytes;
        return f;
    }
    Facts read_as(ImageFormat what, std::optional<ImageFormat> holds = std::nullopt, bool is_archive = false) const
    {
        Facts f = *this;
        f.format = what;
        f.found = holds;
        if (holds || is_archive)
            f.archive = is_archive;
        return f;
    }
    Facts says(const std::string& part) const
    {
        Facts f = *this;
        f.detail = part;
        return f;
    }
    Facts naming(const std::string& given) const
    {
        Facts f = *this;
        f.text = given;
        return f;
    }
};

void expect_facts(const PackFacts& got, const Facts& want, const TempDir& dir)
{
    if (want.role) {
        EXPECT_EQ(got.role, *want.role);
        EXPECT_EQ(got.path, dir / want.path);
    }
    if (want.other_role) {
        EXPECT_EQ(got.other_role, *want.other_role);
        EXPECT_EQ(got.other_path, dir / want.other_path);
    }
    if (want.option) {
        EXPECT_EQ(got.option, *want.option);
    }
    const struct {
        const char* name;
        const std::optional<unsigned long long>& want;
        unsigned long long got;
    } numbers[] = {{"size", want.size, got.size},    {"limit", want.limit, got.limit},
                   {"value", want.value, got.value}, {"address", want.address, got.address},
                   {"load_address", want.load_address, got.load_address}};
    for (const auto& n : numbers)
        if (n.want) {
            EXPECT_EQ(n.got, *n.want) << n.name;
        }
    if (want.format) {
        EXPECT_EQ(got.format, *want.format);
    }
    if (want.found) {
        EXPECT_EQ(got.found, *want.found);
    }
    if (want.archive) {
        EXPECT_EQ(got.archive, *want.archive);
    }
    if (!want.text.empty()) {
        EXPECT_EQ(got.text, want.text);
    }
    EXPECT_NE(got.detail.find(want.detail), std::string::npos) << got.detail;
    if (want.error_number) {
        EXPECT_EQ(got.error_number, *want.error_number);
    }
}

// What a failure leaves of the folder, where an earlier run left its
// outputs: none of this run's outputs, nor the earlier run's temporary file
// of OUTPUT, all else as it was; or, after a refusal and after a usage
// error (tailsum-pack's status 2), everything as it was.
enum class Leaves { no_output, all_refused, all_usage };

struct FailCase {
    const char* name;
    std::string input;
    std::vector<Option> options;  // beyond INPUT and OUTPUT (dir/in, dir/out.sealed)
    PackFailure failure;
    Facts facts;
    std::vector<std::string> words;  // parts of the failure's words
    Leaves leaves = Leaves::no_output;
    std::function<void(const TempDir&)> arrange = nullptr;  // more files before the run
    bool has_input = true;
    const char* absent = nullptr;  // words that are not there
};

std::vector<FailCase> fail_cases()
{
    const std::string app = build(arm_application());
    Recipe far = arm_application();
    far.segments.pop_back();  // .data linked for RAM without a load address
    Recipe beyond = far;
    beyond.sections[1].addr = 0x88000000;
    Recipe two_sections = arm_application();
    two_sections.sections = {{".text", kProgbits, kAlloc | kExec, 0x08000000, std::string(306, 't')},
                             {".data", kProgbits, kAlloc | kWrite, 0x08000132, std::string(12, 'd')}};
    two_sections.segments = {};
    Recipe avr_eeprom_only = arm_application();
    avr_eeprom_only.machine = kElfMachineAvr;
    avr_eeprom_only.sections = {{".eeprom", kProgbits, kAlloc, 0x810000, "ee"}};
    avr_eeprom_only.segments = {};
    // .data 16 bytes into a segment 8 bytes below 2^64: loaded at 0x8 if
    // the address wrapped.
    Recipe wraps = arm_application(true);
    wraps.sections = {{".text", kProgbits, kAlloc | kExec, 0x1000, std::string(16, 't')},
                      {".data", kProgbits, kAlloc | kWrite, 0x1010, "DATA"}};
    wraps.segments = {{0x1000, 0xFFFFFFFFFFFFFFF8ULL, 0, 2}};
    Recipe high_entry = arm_application(true);
    high_entry.entry = 0x100000000ULL;
    Recipe no_section_headers = arm_application();
    no_section_headers.section_headers = false;
    const std::string raw(100, 'r');
    const std::string s1 = srec_record(1, 0x1000, "\x01\x02\x03\x04");
    std::string bad_sum = s1, bad_count = s1;
    bad_sum[bad_sum.size() - 1] ^= 1;
    bad_count[3] ^= 1;  // 07 becomes 06
    const std::string header = srec_record(0, 0, "HDR") + "\n";
    const std::string end = srec_record(9, 0, "") + "\n";
    const std::string hex = ":0400000001020304F2\n:00000001FF\n";
    const Facts in = Facts().input();
    const std::string nothing = "Nothing was written or removed";
    // A link or a folder made before the run.
#ifndef _WIN32
    auto symbolic = [](const char* target, const char* name) {
        return [=](const TempDir& d) { ASSERT_EQ(symlink(target, (d / name).c_str()), 0); };
    };
    auto hard = [](const char* target, const char* name) {
        return [=](const TempDir& d) { ASSERT_EQ(link((d / target).c_str(), (d / name).c_str()), 0); };
    };
#endif
    auto folder = [](const TempDir& d) { ASSERT_TRUE(make_directory(d / "folder")); };
    std::vector<FailCase> cases = {
        // 19 bytes fit the slot but for the trailer, which needs its last 4.
        {"PadToTooSmall", app, {kEveryOutput, pad_to(20, "20")}, PackFailure::image_too_large,
         in.too_large(19, PackOption::pad_to, 20),
         {"the image is 19 bytes; sealed, 23 bytes, more than the 20 bytes of --pad-to 20; the 4-byte trailer "
          "needs the slot's last 4 bytes: link the image into at most 16 bytes (in the linker script, e.g. "
          "LENGTH = 0x14 - 4)"}},
        {"PadToTooSmallForRaw", raw, {kEveryOutput, pad_to(100, "100")}, PackFailure::image_too_large,
         in.too_large(100, PackOption::pad_to, 100),
         {"the image is 100 bytes; sealed, 104 bytes, more than the 100 bytes of --pad-to 100"}},
        {"MaxSizeTooSmall", raw, {kEveryOutput, max_size(0x40, "0x40")}, PackFailure::image_too_large,
         in.too_large(100, PackOption::max_size, 64),
         {"the image is 100 bytes; sealed, 104 bytes, more than the 64 bytes of --max-size 0x40"}},
        {"PadToBelowMaxSize", raw, {kEveryOutput, pad_to(0x40, "0x40"), max_size(0x80, "0x80")},
         PackFailure::image_too_large, in.too_large(100, PackOption::pad_to, 64),
         {"the image is 100 bytes; sealed, 104 bytes, more than the 64 bytes of --pad-to 0x40"}},
        // An image that fits the slot only without its trailer is told so,
        // whatever the input; one that does not fit with it either is not.
        {"OneKiBSlotTooSmallForItsTrailer", std::string(1022, 'x'), {kEveryOutput, pad_to(1024, "1024")},
         PackFailure::image_too_large, in.too_large(1022, PackOption::pad_to, 1024),
         {": the image is 1022 bytes; sealed, 1026 bytes, more than the 1024 bytes of --pad-to 1024; the 4-byte "
          "trailer needs the slot's last 4 bytes: link the image into at most 1020 bytes (in the linker script, "
          "e.g. LENGTH = 1K - 4)"}},
        {"HexSlotTooSmallForItsTrailer", ":100000000102030405060708090A0B0C0D0E0F1068\n:00000001FF\n",
         {kEveryOutput, pad_to(18, "18")}, PackFailure::image_too_large, in.too_large(16, PackOption::pad_to, 18),
         {"e.g. LENGTH = 0x12 - 4)"}},
        {"MaxSizeTooSmallForTheTrailer", ":100000000102030405060708090A0B0C0D0E0F1068\n:00000001FF\n",
         {kEveryOutput, max_size(17, "17")}, PackFailure::image_too_large,
         in.too_large(16, PackOption::max_size, 17), {"more than the 17 bytes of --max-size 17; the 4-byte trailer"}},
        {"SlotTooSmallWithTheTrailerToo", std::string(1022, 'x'), {kEveryOutput, pad_to(1020, "1020")},
         PackFailure::image_too_large, in.too_large(1022, PackOption::pad_to, 1020),
         {"more than the 1020 bytes of --pad-to 1020"}, Leaves::no_output, nullptr, true, "trailer"},
        {"RamSectionFarFromSlot", build(far), {kEveryOutput, pad_to(0x10000, "0x10000")},
         PackFailure::image_beyond_slot, in, {"section .data (0x20000000-0x20000003) lies beyond the slot", "AT> FLASH"}},
        {"SpanOverTwoGiB", build(beyond), {kEveryOutput}, PackFailure::image_beyond_slot, in,
         {"section .data (0x88000000-0x88000003) lies beyond the slot"}},
        // The same RAM section and no slot's size: 384 MiB of fill refused.
        {"RamSectionWithoutSlotSize", build(far), {kEveryOutput}, PackFailure::image_gap, in,
         {"section .data (0x20000000-0x20000003) lies 402653169 bytes after section .text (0x08000000-0x0800000e): "
          "the image from 0x08000000 to its end would be 402653188 bytes, almost all of them fill (a section for RAM "
          "linked without a load address? give it one in flash, e.g. AT> FLASH in the linker script, or choose "
          "sections with --section); give --max-size (or --pad-to) to seal an image that holds such a gap"}},
        // Spelt for the keywords, the ELF reader's words name the keywords
        // too, and no option of the command line.
        {"RamSectionWithoutSlotSizeAsKeywords", build(far), {kEveryOutput, kKeywords}, PackFailure::image_gap, in,
         {"or choose sections with the keyword sections); give max_size (or pad_to) to seal an image"},
         Leaves::no_output, nullptr, true, "--"},
        {"RamSectionFarFromSlotAsKeywords", build(far), {kEveryOutput, pad_to(0x10000, "0x10000"), kKeywords},
         PackFailure::image_beyond_slot, in,
         {"more than the 65532 bytes that pad_to=65536 leaves for it (a section for RAM linked without a load "
          "address? give it one in flash, e.g. AT> FLASH in the linker script, or choose sections with the keyword "
          "sections)"},
         Leaves::no_output, nullptr, true, "--"},
        {"MissingSectionAsKeywords", app, {kEveryOutput, section(".eeprom"), kKeywords},
         PackFailure::input_not_valid, in, {"no section named .eeprom (the keyword sections)"}, Leaves::no_output,
         nullptr, true, "--"},
        {"SectionOfNoSectionHeadersAsKeywords", build(no_section_headers), {kEveryOutput, section(".text"), kKeywords},
         PackFailure::input_not_valid, in, {"has no section headers, so the keyword sections cannot choose from it"},
         Leaves::no_output, nullptr, true, "--"},
        {"LengthSymbolLocalNamesakesAsKeywords", build(debug_application()),
         {kEveryOutput, length_symbol("twice"), kKeywords}, PackFailure::length_field_unusable, in.naming("twice"),
         {"symbol twice is ambiguous (length_symbol): 2 local symbols have that name"}, Leaves::no_output, nullptr,
         true, "--"},
        {"LengthSymbolMissingAsKeywords", build(debug_application()),
         {kEveryOutput, length_symbol("image_size"), kKeywords}, PackFailure::length_field_unusable,
         in.naming("image_size"), {"has no symbol image_size (length_symbol)"}, Leaves::no_output, nullptr, true,
         "--"},
        {"SlotTooSmallForTwoSections", build(two_sections), {kEveryOutput, pad_to(0x100, "0x100")},
         PackFailure::image_beyond_slot, in,
         {"section .text (0x08000000-0x08000131) ends beyond the slot, and section .data (0x08000132-0x0800013d) "
          "lies beyond it: the image from 0x08000000 to its end would be 318 bytes, more than the 252 bytes that "
          "--pad-to 0x100 leaves for it"}},
        {"MissingInput", "", {kEveryOutput}, PackFailure::input_not_opened, in,
         {"cannot open INPUT", "No such file or directory"}, Leaves::no_output, nullptr, false},
        {"EmptyInput", "", {kEveryOutput, input_type(PackInputType::raw)}, PackFailure::input_empty, in,
         {"is empty; there is nothing to seal"}},
        {"BadHexChecksum", ":0400000001020304F2\n:0100080011E7\n:00000001FF\n", {kEveryOutput},
         PackFailure::input_not_valid, in.says("in:2: bad checksum 0xe7, the record's bytes need 0xe6"),
         {"in:2: bad checksum 0xe7, the record's bytes need 0xe6"}},
        {"HexOverlap", ":0400000001020304F2\n:0400000001020304F2\n:00000001FF\n", {kEveryOutput},
         PackFailure::input_not_valid, in, {"in:2: data at", "line 1"}},
        // Data 16 MiB after the data before it, and no slot's size given.
        {"HexGapOf16MiB", ":0400000001020304F2\n:020000040100F9\n:0400040005060708DE\n:00000001FF\n", {kEveryOutput},
         PackFailure::image_gap, in,
         {"/in:3: data at 0x01000004-0x01000007 lies 16777216 bytes after that of line 1 "
          "(0x00000000-0x00000003): the image from 0x00000000 to its end would be 16777224 bytes, almost all of "
          "them fill (data for RAM, from a section linked without a load address? give it one in flash, e.g. AT> "
          "FLASH in the linker script); give --max-size (or --pad-to) to seal an image that holds such a gap"}},
        {"SrecGapOf16MiB",
         header + srec_record(3, 0x20000000, "\x01\x02") + "\n" + srec_record(3, 0x21000002, "\x03") + "\n" +
             srec_record(7, 0, "") + "\n",
         {kEveryOutput}, PackFailure::image_gap, in,
         {"/in:3: data at 0x21000002-0x21000002 lies 16777216 bytes after that of line 2", "AT> FLASH"}},
        {"SlotTooSmallForAllTheRecords",
         ":10000000000102030405060708090A0B0C0D0E0F78\n:10001000101112131415161718191A1B1C1D1E1F68\n"
         ":10002000202122232425262728292A2B2C2D2E2F58\n:00000001FF\n",
         {kEveryOutput, pad_to(20, "20")}, PackFailure::image_beyond_slot, in,
         {"/in:2: data at 0x00000010-0x0000001f lies beyond the slot, as does the data after it, up to "
          "0x00000020-0x0000002f on line 3: the image from 0x00000000 to its end would be 48 bytes, more than the "
          "16 bytes that --pad-to 20 leaves for it"}},
        {"AddressNotTheElfs", app, {kEveryOutput, address(0x08001000)}, PackFailure::address_not_input_address,
         [&] {
             Facts f = in.at(0x08001000);
             f.load_address = 0x08000000;
             return f;
         }(),
         {"--address 0x08001000 is not where INPUT", "0x08000000", "--relocate"}},
        {"BadSrecChecksum", header + bad_sum + "\n" + end, {kEveryOutput}, PackFailure::input_not_valid, in,
         {"in:2: bad checksum 0xdd, the record's bytes need 0xde"}},
        {"SrecBadByteCount", header + bad_count + "\n" + end, {kEveryOutput}, PackFailure::input_not_valid, in,
         {"in:2: the record's byte count says 6 bytes but it holds 7"}},
        {"SrecOverlap", header + s1 + "\n" + srec_record(1, 0x1002, "\x05\x06") + "\n" + end, {kEveryOutput},
         PackFailure::input_not_valid, in,
         {"in:3: data at 0x00001002-0x00001003 overlaps that of line 2 (0x00001000-0x00001003)"}},
        {"SrecRecordAfterTermination", header + s1 + "\n" + end + s1 + "\n", {kEveryOutput},
         PackFailure::input_not_valid, in, {"in:4: a record after the termination record of line 3"}},
        {"SrecWantedHexGiven", hex, {kEveryOutput, input_type(PackInputType::srec)}, PackFailure::input_not_its_type,
         in.read_as(ImageFormat::srec, ImageFormat::intel_hex), {"is an Intel HEX file, not S-records"}},
        {"HexWantedSrecGiven", header + s1 + "\n", {kEveryOutput, input_type(PackInputType::hex)},
         PackFailure::input_not_its_type, in.read_as(ImageFormat::intel_hex, ImageFormat::srec),
         {"is an S-record file, not Intel HEX"}},
        {"ElfWantedArchiveGiven", "!<arch>\nlibrary", {kEveryOutput, input_type(PackInputType::elf)},
         PackFailure::input_not_its_type, in.read_as(ImageFormat::elf, ImageFormat::raw, true),
         {"an ar archive (a static library"}},
        {"HexWantedElfGiven", app, {kEveryOutput, input_type(PackInputType::hex)}, PackFailure::input_not_its_type,
         in.read_as(ImageFormat::intel_hex, ImageFormat::elf), {"is an ELF file, not Intel HEX"}},
        {"HexPastFourGiB", raw, {kEveryOutput, address(0xFFFFFFF0)}, PackFailure::output_beyond_4gib,
         Facts().of(PackRole::hex, "out.hex").at(0xFFFFFFF0, 104),
         {"reach past 4 GiB, which Intel HEX cannot address"}},
        {"HexRecordCrossesFourGiB",
         ":02000004FFFFFC\n:14FFF800000102030405060708090A0B0C0D0E0F1011121337\n:00000001FF\n", {kEveryOutput},
         PackFailure::input_not_valid, in, {"in:2: data at 0xfffffff8-0x10000000b runs past 0xffffffff"}},
        {"ElfLoadAddressWraps", build(wraps), {kEveryOutput}, PackFailure::input_not_valid, in,
         {"section .data lies 0x10 bytes into segment 0", "ELF64"}},
        {"PastTheAddressSpace", raw, {kEveryOutput, address(0xFFFFFFFFFFFFFFF0ULL)},
         PackFailure::address_space_overflow, Facts().of(PackRole::output, "out.sealed").at(0xFFFFFFFFFFFFFFF0ULL, 104), {"past the end of the address space"}},
        {"SectionOfRawInput", raw, {kEveryOutput, section(".text")}, PackFailure::sections_not_elf,
         in.read_as(ImageFormat::raw), {"--section chooses sections of an ELF input"}},
        {"NoFlashBytesInAvrElf", build(avr_eeprom_only), {kEveryOutput}, PackFailure::input_not_valid, in,
         {"has no loadable bytes", "in flash"}},
        {"LengthSymbolMissing", build(debug_application()), {kEveryOutput, length_symbol("image_size")},
         PackFailure::length_field_unusable, in.naming("image_size"),
         {"INPUT ", "has no symbol image_size (--length-symbol)"}},
        {"LengthSymbolNotFourBytes", build(debug_application()), {kEveryOutput, length_symbol("wide")},
         PackFailure::length_field_unusable, in.naming("wide"), {"symbol wide is 8 bytes, not the 4 of a length field"}},
        {"LengthSymbolInBss", build(debug_application()), {kEveryOutput, length_symbol("counter")},
         PackFailure::length_field_unusable, in.naming("counter"),
         {"symbol counter is in section .bss, which has no bytes in the image"}},
        {"LengthSymbolLocalNamesakes", build(debug_application()), {kEveryOutput, length_symbol("twice")},
         PackFailure::length_field_unusable, in.naming("twice"),
         {"symbol twice is ambiguous (--length-symbol): 2 local symbols have that name, at 0x08000008 in .header "
          "and 0x08000024 in .table, and no global one does; give the length field a name of its own, or make it "
          "global (not static)"}},
        {"LengthSymbolWithoutSymbols", app, {kEveryOutput, length_symbol("image_length")},
         PackFailure::length_field_unusable, in.naming("image_length"),
         {"has no symbol table to find image_length in"}},
        // What S-records cannot hold: a slot reaching past 4 GiB, an entry
        // point above it (an ELF64's).
        {"SrecPastFourGiB", "raw", {outputs("out.sealed", "", "", "out.srec"), address(0xFFFFFFFD)},
         PackFailure::output_beyond_4gib, Facts().of(PackRole::srec, "out.srec").at(0xFFFFFFFD, 7),
         {"SREC ", "reach past 4 GiB, which S-records cannot address"}, Leaves::no_output,
         [](const TempDir& d) { write_file(d / "out.srec", "earlier"); }},
        {"SrecEntryPastFourGiB", build(high_entry), {outputs("out.sealed", "", "", "out.srec")},
         PackFailure::srec_entry_beyond_4gib, Facts().of(PackRole::srec, "out.srec").at(0x100000000ULL),
         {"the entry point 0x100000000 lies past 4 GiB"}, Leaves::no_output,
         [](const TempDir& d) { write_file(d / "out.srec", "earlier"); }},
        // A folder that cannot be made: the run fails as it writes.
        {"CannotMakeTheFolder", "raw", {outputs("file/out.sealed", "", "", "")}, PackFailure::output_not_written,
         Facts().of(PackRole::output, "file/out.sealed"), {"cannot make the folder"}, Leaves::no_output,
         [](const TempDir& d) { write_file(d / "file", "a file, not a folder"); }},

        // The usage errors of the values: nothing touched.
        {"PadToAboveMaxSize", "raw", {kEveryOutput, pad_to(0x200, "0x200"), max_size(0x100, "0x100")},
         PackFailure::pad_to_above_max_size,
         [] {
             Facts f;
             f.option = PackOption::pad_to;
             f.value = 0x200;
             f.limit = 0x100;
             return f;
         }(),
         {"--pad-to 0x200 makes every sealed image larger than --max-size 0x100"}, Leaves::all_usage},
        {"PadToLeavesNoRoom", "raw", {kEveryOutput, pad_to(4, "4")}, PackFailure::pad_to_out_of_range,
         [] {
             Facts f;
             f.option = PackOption::pad_to;
             f.value = 4;
             return f;
         }(),
         {"--pad-to 4 must leave room for the image and its 4-byte trailer, and stay below 2^31 bytes"}, Leaves::all_usage},
        {"PadToOf2GiB", "raw", {kEveryOutput, pad_to(0x80000000, "0x80000000")}, PackFailure::pad_to_out_of_range,
         Facts(), {"--pad-to 0x80000000 must leave room"}, Leaves::all_usage},
        {"FillNotAByte", "raw", {kEveryOutput, fill(256, "256")}, PackFailure::fill_not_a_byte,
         [] {
             Facts f;
             f.option = PackOption::fill;
             f.value = 256;
             return f;
         }(),
         {"--fill takes a byte, 0 to 0xFF, not '256'"}, Leaves::all_usage},
        {"LengthSymbolEmpty", "raw", {kEveryOutput, length_symbol("")}, PackFailure::length_symbol_empty, Facts(),
         {"--length-symbol needs a symbol name"}, Leaves::all_usage},
        {"FileNameEmpty", "raw", {kEveryOutput, outputs("out.sealed", "out.hex", "out.elf", "out.srec"),
                                  [](const TempDir&, PackOptions* o, PackSpelling*) { o->elf = ""; }},
         PackFailure::file_name_empty, Facts(), {"a file name is empty"}, Leaves::all_usage},
        // --length-symbol names a symbol of an ELF: with a HEX input it is a
        // usage error.
        {"LengthSymbolOfHex", hex, {kEveryOutput, length_symbol("image_length")}, PackFailure::length_symbol_not_elf,
         in.naming("image_length").read_as(ImageFormat::intel_hex),
         {"--length-symbol image_length names a symbol of an ELF input, and INPUT", "is read as Intel HEX"}, Leaves::all_usage},

        // A same-file or folder output: refused before anything is written,
        // and nothing removed, not even the files of an earlier run.
        {"OutputIsInput", app, {kEveryOutput, outputs("in", "out.hex", "out.elf", "out.srec")},
         PackFailure::output_is_input, Facts().of(PackRole::output, "in").besides(PackRole::input, "in"),
         {"OUTPUT ", nothing}, Leaves::all_refused},
        {"HexIsOutput", app, {kEveryOutput, outputs("out.sealed", "out.sealed", "out.elf", "out.srec")},
         PackFailure::outputs_are_one_file,
         Facts().of(PackRole::output, "out.sealed").besides(PackRole::hex, "out.sealed"),
         {"are the same file", nothing}, Leaves::all_refused},
        {"SrecIsHex", app, {kEveryOutput, outputs("out.sealed", "out.hex", "out.elf", "out.hex")},
         PackFailure::outputs_are_one_file, Facts().of(PackRole::hex, "out.hex").besides(PackRole::srec, "out.hex"),
         {"are the same file", nothing}, Leaves::all_refused},
        {"SrecIsInput", app, {kEveryOutput, outputs("out.sealed", "out.hex", "out.elf", "in")},
         PackFailure::output_is_input, Facts().of(PackRole::srec, "in").besides(PackRole::input, "in"),
         {"SREC ", nothing}, Leaves::all_refused},
        {"SrecIsFolder", app, {kEveryOutput, outputs("out.sealed", "out.hex", "out.elf", "folder")},
         PackFailure::output_is_folder, Facts().of(PackRole::srec, "folder"), {"is a folder", nothing}, Leaves::all_refused, folder},
        {"OutputIsFolder", app, {kEveryOutput, outputs("folder", "out.hex", "out.elf", "out.srec")},
         PackFailure::output_is_folder, Facts().of(PackRole::output, "folder"), {"is a folder", nothing}, Leaves::all_refused,
         folder},
#ifdef _WIN32
        {"ElfIsHexInAnotherCase", app, {kEveryOutput, outputs("out.sealed", "out.hex", "OUT.HEX", "out.srec")},
         PackFailure::outputs_are_one_file, Facts().of(PackRole::hex, "out.hex").besides(PackRole::elf, "OUT.HEX"),
         {"are the same file", nothing}, Leaves::all_refused},
#else
        // Links.
        {"OutputSymlinkToInput", app, {kEveryOutput, outputs("link", "out.hex", "out.elf", "out.srec")},
         PackFailure::output_is_input, Facts().of(PackRole::output, "link").besides(PackRole::input, "in"),
         {"is the INPUT file", nothing}, Leaves::all_refused, symbolic("in", "link")},
        {"HexHardLinkToInput", app, {kEveryOutput, outputs("out.sealed", "hard", "out.elf", "out.srec")},
         PackFailure::output_is_input, Facts().of(PackRole::hex, "hard").besides(PackRole::input, "in"),
         {"HEX ", nothing}, Leaves::all_refused, hard("in", "hard")},
        {"ElfIsInputThroughFolderLink", app, {kEveryOutput, outputs("out.sealed", "out.hex", "here/in", "out.srec")},
         PackFailure::output_is_input, Facts().of(PackRole::elf, "here/in").besides(PackRole::input, "in"),
         {"ELF ", nothing}, Leaves::all_refused, symbolic(".", "here")},
        {"ElfLinksToHex", app, {kEveryOutput, outputs("out.sealed", "out.hex", "hex_link", "out.srec")},
         PackFailure::outputs_are_one_file, Facts().of(PackRole::hex, "out.hex").besides(PackRole::elf, "hex_link"),
         {"are the same file", nothing}, Leaves::all_refused, symbolic("out.hex", "hex_link")},
        {"SrecHardLinkToInput", app, {kEveryOutput, outputs("out.sealed", "out.hex", "out.elf", "hard")},
         PackFailure::output_is_input, Facts().of(PackRole::srec, "hard").besides(PackRole::input, "in"),
         {"SREC ", nothing}, Leaves::all_refused, hard("in", "hard")},
#endif
    };
    // A raw input larger than the image may be, refused by its size against
    // each limit: a sparse file of 6 GiB.
    const unsigned long long six_gib = 6ULL << 30;
    const auto sparse = [=](const TempDir& d) { std::filesystem::resize_file(d / "in", six_gib); };
    const struct {
        const char* name;
        Option option;
        PackOption by;
        unsigned long long room;
        const char* words;
    } limits[] = {
        {"RawOf6GiBOverMaxSize", max_size(0x1000, "0x1000"), PackOption::max_size, 0x1000,
         "more than the 4096 bytes of --max-size 0x1000"},
        {"RawOf6GiBOverPadTo", pad_to(0x1000, "0x1000"), PackOption::pad_to, 0x1000,
         "more than the 4096 bytes of --pad-to 0x1000"},
        {"RawOf6GiBOver2GiB", input_type(PackInputType::raw), PackOption::none, 0, "not below 2^31 bytes"},
    };
    for (const auto& l : limits) {
        Facts facts = in.too_large(six_gib, l.by, l.room);
        if (l.by == PackOption::none)
            facts.limit = std::nullopt;
        cases.push_back({l.name, "raw bytes, then a hole", {kEveryOutput, l.option}, PackFailure::image_too_large,
                         facts, {"the image is " + std::to_string(six_gib) + " bytes", l.words}, Leaves::no_output, sparse});
    }
    if (!kHasSha256) {
        cases.push_back({"ManifestWithoutSha256", "raw",
                         {kEveryOutput, [](const TempDir& d, PackOptions* o, PackSpelling*) { o->manifest = d / "out.json"; }},
                         PackFailure::manifest_without_sha256, Facts().of(PackRole::manifest, "out.json"),
                         {"this tailsum-pack was built without SHA-256", nothing}, Leaves::all_refused});
    }
    return cases;
}

void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }

class PackFails : public ::testing::TestWithParam<FailCase> {};

// The failure's kind, its facts and its words; the folder as the kind
// leaves it; the input as it was.
TEST_P(PackFails, KindFactsAndWhatIsLeft)
{
    const FailCase& c = GetParam();
    TempDir dir;
    if (c.has_input)
        write_file(dir / "in", c.input);
    leave_an_earlier_run(dir);
    if (c.arrange)
        c.arrange(dir);
    if (HasFatalFailure())
        return;
    const std::vector<std::string> before = directory_entries(dir.path);
    const long long input_size = c.has_input ? size_of(dir / "in") : -1;
    const PackRun run = run_in(dir, c.options);
    const PackReport& r = run.report;
    EXPECT_EQ(r.failure, c.failure) << words_of(run);
    EXPECT_EQ(pack_failure_is_usage(r.failure), c.leaves == Leaves::all_usage);
    EXPECT_EQ(r.later.failure, PackFailure::none);
    EXPECT_TRUE(r.outputs.empty());
    EXPECT_TRUE(r.left_in_place.empty());
    expect_facts(r.facts, c.facts, dir);
    const std::string words = words_of(run);
    for (const std::string& part : c.words)
        EXPECT_NE(words.find(part), std::string::npos) << words;
    if (c.absent != nullptr) {
        EXPECT_EQ(words.find(c.absent), std::string::npos) << words;
    }

    std::vector<std::string> expected = before;
    if (c.leaves == Leaves::no_output) {
        // The outputs of this run, and the earlier run's temporary file of
        // OUTPUT, where they are in the folder.
        std::vector<std::string> gone = {run.options.output, run.options.hex.value_or(""),
                                         run.options.elf.value_or(""), run.options.srec.value_or(""),
                                         run.options.manifest.value_or("")};
        if (run.options.output == dir / "out.sealed")
            gone.push_back(dir / ".out.sealed.Killed1.sealing");
        for (const std::string& path : gone)
            if (path.rfind(dir.path + "/", 0) == 0)
                expected.erase(std::remove(expected.begin(), expected.end(), path.substr(dir.path.size() + 1)),
                               expected.end());
    }
    EXPECT_EQ(directory_entries(dir.path), expected);
    if (c.leaves != Leaves::no_output) {
        for (const std::string& name : earlier_run_names())
            EXPECT_EQ(read_file(dir / name), "earlier") << name;
    }
    if (c.has_input) {
        EXPECT_EQ(size_of(dir / "in"), input_size);
        if (input_size < (1 << 20)) {
            EXPECT_TRUE(read_file(dir / "in") == c.input) << "INPUT changed";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Runs, PackFails, ::testing::ValuesIn(fail_cases()),
                         [](const ::testing::TestParamInfo<FailCase>& info) { return info.param.name; });

// The notes and the warning of a run, each with its words, and which of
// them quiet leaves out: every note, but not the warning.
TEST(PackNotes, KindsWordsAndQuiet)
{
    Recipe avr;
    avr.machine = kElfMachineAvr;
    avr.sections = {{".text", kProgbits, kAlloc | kExec, 0, kText},
                    {".data", kProgbits, kAlloc | kWrite, 0x800100, "DATA"},
                    {".eeprom", kProgbits, kAlloc, 0x810000, "ee"},
                    {".fuse", kProgbits, kAlloc, 0x820000, "f"}};
    // .data stored after .text in flash, run from data memory.
    avr.segments = {{0, 0, 0, 1}, {0x800100, 15, 1, 1}, {0x810000, 0x810000, 2, 1}, {0x820000, 0x820000, 3, 1}};
    const std::string app = build(arm_application());
    const std::string text = "=0100 01 02 03\n=0108 11\n";
    const std::string narrow_termination = hex_lines({srec_record(2, 0x10000, "ab"), srec_record(9, 0x1234, "")}, "\n");
    const std::string several_widths =
        hex_lines({srec_record(1, 0xFFFE, "ab"), srec_record(2, 0x10000, "cd"), srec_record(9, 0x1234, "")}, "\n");
    const struct {
        const char* name;
        std::string input;
        std::vector<Option> options;
        std::string image;                  // OUTPUT before its trailer
        std::optional<PackNoteKind> kind;   // the one note, or none
        std::string words;                  // its words after "INPUT {in}"
        bool warning = false;               // quiet keeps it
    } cases[] = {
        {"AvrMemoriesLeftOut", build(avr), {}, kText + "DATA", PackNoteKind::sections_left_out,
         ": left out .eeprom (0x00810000-0x00810001), .fuse (0x00820000-0x00820000): AVR memories other than flash "
         "(EEPROM, fuses, lock bits, signature); choose sections with --section to take others"},
        {"ElfSealedRaw", app, {input_type(PackInputType::raw)}, app, PackNoteKind::elf_sealed_raw,
         " is an ELF file; it is sealed as it is (--raw), headers and all, which no device starts. To seal the "
         "program's binary image, give its executable target as TARGET <target> instead of INPUT (tailsum_seal), or "
         "drop --raw.",
         true},
        // Text neither HEX nor S-record: sealed as raw, with a note unless
        // the input is raw by the options.
        {"TextOfAnotherFormat", text, {}, text, PackNoteKind::text_input,
         " looks like text of another format (lines of printable characters), neither an ELF, an Intel HEX nor an "
         "S-record file; it is sealed as raw bytes, as it is. Give --raw if that is meant"},
        {"TextGivenAsRaw", text, {input_type(PackInputType::raw)}, text, std::nullopt, ""},
        // A termination record of none of the data records' widths is taken,
        // with a note; one of several widths' (as srec_cat writes) without.
        {"TerminationOfAnotherWidth", narrow_termination, {}, "ab", PackNoteKind::termination_record,
         ": its termination record is S9, which goes with S1 data records, not its S2 ones; its start address "
         "0x00001234 is taken as it is"},
        {"TerminationOfOneOfTheWidths", several_widths, {}, "abcd", std::nullopt, ""},
        {"AlreadySealed", sealed_of("firmware"), {}, sealed_of("firmware"), PackNoteKind::already_sealed,
         " is already a sealed image (its CRC-32 is 0); it is sealed again, with a second trailer"},
    };
    for (const auto& c : cases) {
        for (bool quiet : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (quiet ? ", quiet" : ""));
            TempDir dir;
            write_file(dir / "in", c.input);
            std::vector<Option> options = c.options;
            options.push_back(outputs("out.sealed", "", "out.elf", ""));
            if (quiet)
                options.push_back(kQuiet);
            const PackRun run = run_in(dir, options);
            ASSERT_EQ(run.report.failure, PackFailure::none) << words_of(run);
            EXPECT_TRUE(read_file(dir / "out.sealed") == sealed_of(c.image));
            const bool noted = c.kind && (!quiet || c.warning);
            ASSERT_EQ(run.report.notes.size(), noted ? 1u : 0u);
            if (!noted)
                continue;
            const PackNote& note = run.report.notes[0];
            EXPECT_EQ(note.kind, *c.kind);
            EXPECT_EQ(note.input, dir / "in");
            EXPECT_EQ(pack_note_words(note, run.spelling),
                      std::string(c.warning ? "warning" : "note") + ": INPUT " + dir / "in" + c.words);
            if (note.kind == PackNoteKind::sections_left_out) {
                EXPECT_EQ(note.left_out, (std::vector<std::string>{".eeprom (0x00810000-0x00810001)",
                                                                   ".fuse (0x00820000-0x00820000)"}));
            }
            if (note.kind == PackNoteKind::termination_record) {
                EXPECT_EQ(note.termination, 9u);
                EXPECT_EQ(note.data_types, 1u << 2);
                EXPECT_EQ(note.entry, 0x1234u);
                EXPECT_EQ(decoded(dir / "out.elf", true).entry, 0x1234u);
            }
        }
    }
}

// From an ELF input, the ELF output keeps the input whole around the slot:
// its sections under their names and addresses, the slot in its loadable
// sections; the length symbol gets the sealed size into its field first,
// in the ELF's byte order, in every output. Relocated, the ELF is one
// segment at the new address.
TEST(PackDebugElf, KeepsTheInputAndFillsTheLengthField)
{
    for (int shape = 0; shape < 4; shape++) {
        SCOPED_TRACE(shape);
        Recipe recipe = debug_application(shape & 1, shape & 2);
        const std::string input = build(recipe);
        for (bool padded : {true, false}) {
            TempDir dir;
            write_file(dir / "in", input);
            std::vector<Option> options = {length_symbol("image_length"),
                                           outputs("out.sealed", "out.hex", "out.elf", "")};
            if (padded)
                options.push_back(pad_to(0x100, "0x100"));
            const PackRun run = run_in(dir, options);
            ASSERT_EQ(run.report.failure, PackFailure::none) << words_of(run);
            const std::string slot = read_file(dir / "out.sealed");
            ASSERT_EQ(slot.size(), padded ? 0x100u : 0x38u);
            EXPECT_EQ(tailsum_crc(slot), 0u);
            EXPECT_EQ(run.report.image_size, 0x34u);
            const unsigned char* field = bytes_of(slot) + 8;
            EXPECT_EQ(elf_field(field, 4, recipe.big_endian), slot.size());
            EXPECT_EQ(pack_success_words(run.options, run.report, run.spelling) + "\n",
                      success_line(dir / "out.sealed", slot, 0x08000000, 0x34, padded ? ", 20.3% of the slot" : ""));
            EXPECT_TRUE(bytes_of_image(decoded(dir / "out.hex", false)) == slot);
            EXPECT_TRUE(bytes_of_image(decoded(dir / "out.elf", true)) == slot);
            ElfFile in_elf, out_elf;
            std::string error, out_file = read_file(dir / "out.elf");
            ASSERT_TRUE(read_elf_file(bytes_of(input), input.size(), "in", nullptr, 0, &in_elf, &error));
            ASSERT_TRUE(read_elf_file(bytes_of(out_file), out_file.size(), "out", nullptr, 0, &out_elf, &error));
            const std::vector<ElfSection>& in_sections = in_elf.sections;
            const std::vector<ElfSection>& out_sections = out_elf.sections;
            ASSERT_GT(out_sections.size(), in_sections.size());
            for (size_t i = 1; i < in_sections.size(); i++) {
                EXPECT_EQ(out_sections[i].name, in_sections[i].name);
                EXPECT_EQ(out_sections[i].addr, in_sections[i].addr);
                EXPECT_EQ(out_sections[i].load_address, in_sections[i].load_address);
            }
            EXPECT_EQ(out_sections.back().name, ".trailer");
        }
    }
    TempDir dir;
    write_file(dir / "in", build(debug_application()));
    const PackRun run = run_in(dir, {address(0x08040000, true), outputs("out.sealed", "", "out.elf", "")});
    ASSERT_EQ(run.report.failure, PackFailure::none) << words_of(run);
    ElfFile out_elf;
    std::string error, out_file = read_file(dir / "out.elf");
    ASSERT_TRUE(read_elf_file(bytes_of(out_file), out_file.size(), "out", nullptr, 0, &out_elf, &error));
    ASSERT_EQ(out_elf.sections.size(), 3u);
    EXPECT_EQ(out_elf.sections[1].name, ".image");
}

// One record of an S-record file as this test reads it.
struct SrecLine {
    unsigned type;
    unsigned long long address;
    size_t count;  // data bytes
};

// The records of text, each checked on its own: 'S', a type, uppercase
// digits, the byte count and checksum right, a CRLF line end.
std::vector<SrecLine> srec_lines(const std::string& text)
{
    static const unsigned kAddressBytes[10] = {2, 2, 3, 4, 0, 2, 3, 4, 3, 2};
    std::vector<SrecLine> lines;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find("\r\n", at);
        EXPECT_NE(end, std::string::npos) << "a line without CRLF at byte " << at;
        if (end == std::string::npos)
            break;
        const std::string line = text.substr(at, end - at);
        at = end + 2;
        EXPECT_TRUE(line.size() >= 10 && line[0] == 'S' && line[1] >= '0' && line[1] <= '9' &&
                    line.find_first_not_of("0123456789ABCDEF", 1) == std::string::npos && line.size() % 2 == 0)
            << line;
        if (::testing::Test::HasFailure())
            break;
        std::vector<unsigned> bytes;
        for (size_t i = 2; i < line.size(); i += 2)
            bytes.push_back(static_cast<unsigned>(std::stoul(line.substr(i, 2), nullptr, 16)));
        unsigned sum = 0;
        for (unsigned b : bytes)
            sum += b;
        EXPECT_EQ(bytes[0] + 1, bytes.size()) << line;
        EXPECT_EQ(sum & 0xFF, 0xFFu) << line;
        SrecLine record = {static_cast<unsigned>(line[1] - '0'), 0, 0};
        const unsigned width = kAddressBytes[record.type];
        for (unsigned i = 0; i < width; i++)
            record.address = record.address << 8 | bytes[1 + i];
        record.count = bytes.size() - 2 - width;
        lines.push_back(record);
    }
    return lines;
}

class PackSrecWidths : public ::testing::TestWithParam<SrecWidthCase> {};

// SREC: a header naming the file, data records of the narrowest type that
// holds the slot's last address, in order and covering OUTPUT, a count of
// them, and the matching termination holding the start address; the same
// line ends as the HEX.
TEST_P(PackSrecWidths, RecordsAsTheSlotNeeds)
{
    const SrecWidthCase& c = GetParam();
    TempDir dir;
    write_file(dir / "in", "raw");
    const PackRun run = run_in(dir, {address(c.address), pad_to(c.pad_to, ""),
                                     outputs("out.sealed", "slot.hex", "", "slot.s19")});
    ASSERT_EQ(run.report.failure, PackFailure::none) << words_of(run);
    const std::string text = read_file(dir / "slot.s19");
    std::vector<SrecLine> lines = srec_lines(text);
    ASSERT_FALSE(HasFailure());
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines.front().type, 0u);
    EXPECT_EQ(text.substr(8, 16), "736C6F742E733139") << "the header holds slot.s19";
    unsigned long long next = c.address;
    size_t data_records = 0;
    for (size_t i = 1; i + 2 < lines.size(); i++) {
        EXPECT_EQ(lines[i].type, c.data_type) << "record " << i;
        EXPECT_EQ(lines[i].address, next) << "record " << i;
        next += lines[i].count;
        data_records++;
    }
    EXPECT_EQ(next, c.address + c.pad_to);
    EXPECT_EQ(lines[lines.size() - 2].type, c.count_type);
    EXPECT_EQ(lines[lines.size() - 2].address, data_records);
    EXPECT_EQ(lines.back().type, 10 - c.data_type);
    EXPECT_EQ(lines.back().address, c.address);
    EXPECT_NE(read_file(dir / "slot.hex").find("\r\n"), std::string::npos);
    EXPECT_TRUE(bytes_of_image(decoded_srec(dir / "slot.s19")) == read_file(dir / "out.sealed"));
}

INSTANTIATE_TEST_SUITE_P(Slots, PackSrecWidths, ::testing::ValuesIn(kSrecWidths),
                         [](const ::testing::TestParamInfo<SrecWidthCase>& info) { return info.param.name; });

// The SHA-256 of a file's bytes, as lower-case hexadecimal digits.
std::string sha256_of_file(const std::string& path)
{
    const std::string bytes = read_file(path);
    unsigned char digest[kSha256Size];
    if (!sha256_digest(bytes_of(bytes), bytes.size(), digest))
        return "no SHA-256";
    std::string text;
    for (unsigned char byte : digest) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", byte);
        text += two;
    }
    return text;
}

// What the manifest says of an output: its name as a JSON string, its size
// and its SHA-256 as the bytes on the disk give them; null for each when it
// is not written (name null).
struct ListedOutput {
    std::string name, size, sha256;
};

ListedOutput listed_output(const TempDir& dir, const char* name, const std::string& json_name)
{
    if (name == nullptr)
        return {"null", "null", "null"};
    return {"\"" + json_name + "\"", std::to_string(read_file(dir / name).size()),
            "\"" + sha256_of_file(dir / name) + "\""};
}

// The manifest: every name relative to its folder (null for an output not
// asked for), the sizes as integers, address, fill, CRC and entry as 0x and
// capital hexadecimal digits (the entry null for raw bytes), and the size
// and SHA-256 of each output written, as the files on the disk have them.
TEST(PackManifest, FactsOfTheRelease)
{
    if (!kHasSha256)
        GTEST_SKIP() << "this build has no SHA-256: Runs/PackFails.KindFactsAndWhatIsLeft/ManifestWithoutSha256";
    struct Case {
        std::string input;
        std::vector<Option> options;
        const char* hex;
        const char* srec;
        std::string slot_size;
        size_t size, image_size;
        const char* address;
        const char* entry;
    };
    const std::string app = build(debug_application());
    const Option fill_5a = fill(0x5a, "0x5a");
    for (const Case& c : {Case{app, {pad_to(0x40, "0x40"), fill_5a}, "out.hex", "sub/out.srec", "64", 64, 52,
                               "0x08000000", "\"0x08000009\""},
                          Case{app, {fill_5a}, nullptr, nullptr, "null", 0x34 + 4, 52, "0x08000000", "\"0x08000009\""},
                          Case{"raw bytes", {fill_5a, input_type(PackInputType::raw)}, "out.hex", nullptr, "null", 13,
                               9, "0x00000000", "null"}}) {
        TempDir dir;
        write_file(dir / "in", c.input);
        // A name that JSON escapes, where the system allows it.
#ifdef _WIN32
        const std::string elf_name = "out.elf", elf_json = "out.elf";
#else
        const std::string elf_name = "out \"elf\"", elf_json = "out \\\"elf\\\"";
#endif
        std::vector<Option> options = c.options;
        options.push_back(outputs("out.sealed", c.hex != nullptr ? c.hex : "", elf_name, c.srec != nullptr ? c.srec : ""));
        options.push_back([](const TempDir& d, PackOptions* o, PackSpelling*) { o->manifest = d / "out.json"; });
        const PackRun run = run_in(dir, options);
        ASSERT_EQ(run.report.failure, PackFailure::none) << words_of(run);
        ASSERT_EQ(run.report.outputs.back().role, PackRole::manifest);
        const std::string slot = read_file(dir / "out.sealed");
        ASSERT_EQ(slot.size(), c.size);
        const ListedOutput sealed = listed_output(dir, "out.sealed", "out.sealed");
        const ListedOutput hex = listed_output(dir, c.hex, c.hex != nullptr ? c.hex : "");
        const ListedOutput elf = listed_output(dir, elf_name.c_str(), elf_json);
        const ListedOutput srec = listed_output(dir, c.srec, c.srec != nullptr ? c.srec : "");
        EXPECT_EQ(read_file(dir / "out.json"),
                  "{\"output\": " + sealed.name + ", \"hex\": " + hex.name + ", \"elf\": " + elf.name +
                      ", \"srec\": " + srec.name + ", \"input\": \"in\", \"size\": " + sealed.size +
                      ", \"image_size\": " + std::to_string(c.image_size) + ", \"slot_size\": " + c.slot_size +
                      ", \"address\": \"" + c.address + "\", \"fill\": \"0x5A\", \"crc\": \"" +
                      hex32(tailsum_crc(slot.substr(0, slot.size() - 4))) + "\", \"crc32_mpeg2\": \"" +
                      hex32(mpeg2_crc(slot)) + "\", \"sha256\": " + sealed.sha256 +
                      ", \"hex_size\": " + hex.size + ", \"hex_sha256\": " + hex.sha256 +
                      ", \"elf_size\": " + elf.size + ", \"elf_sha256\": " + elf.sha256 +
                      ", \"srec_size\": " + srec.size + ", \"srec_sha256\": " + srec.sha256 +
                      ", \"entry\": " + c.entry + ", \"tailsum_version\": \"" TAILSUM_VERSION "\"}\n");
    }
}

// The value of a field of a JSON object on one line, as it is written (a
// string with its quotes); "" when it is missing.
std::string json_field(const std::string& object, const std::string& key)
{
    size_t at = object.find("\"" + key + "\": ");
    if (at == std::string::npos)
        return "";
    at += key.size() + 4;
    size_t end = object[at] == '"' ? object.find('"', at + 1) + 1 : object.find_first_of(",}", at);
    return object.substr(at, end - at);
}

// A name lies in the manifest's folder or below it by its folder's final
// path, however it is spelt (through "..", a symbolic link, relative to the
// current folder); any other name is absolute: as given, or made so.
TEST(PackManifest, NamesRelativeToItsFolder)
{
    if (!kHasSha256)
        GTEST_SKIP() << "this build has no SHA-256: Runs/PackFails.KindFactsAndWhatIsLeft/ManifestWithoutSha256";
    TempDir dir;
    ASSERT_TRUE(make_directory(dir / "rel"));
    write_file(dir / "in", "raw bytes");
    // The test's folder relative to the current one, where it has such a name.
    const std::string relative = std::filesystem::relative(dir.path).generic_string();
    struct Case {
        std::string manifest, output, hex, elf;
        const char *output_listed, *hex_listed, *elf_listed, *input_listed;  // null: as given
    };
    std::vector<Case> cases = {
        {dir / "rel/m.json", dir / "rel/o.sealed", dir / "rel/sub/o.hex", dir / "o.elf", "o.sealed", "sub/o.hex",
         nullptr, nullptr},
        {dir / "rel/m.json", dir / "rel/sub/../o.sealed", dir / "rel/../rel/sub/deeper/o.hex", dir / "rel/../o.elf",
         "o.sealed", "sub/deeper/o.hex", nullptr, nullptr},
        {dir / "m.json", dir / "rel/o.sealed", dir / "o.hex", dir / "o.elf", "rel/o.sealed", "o.hex", "o.elf", "in"},
    };
    if (!relative.empty())
        cases.push_back({relative + "/rel/m.json", relative + "/rel/o.sealed", dir / "rel/o.hex",
                         relative + "/rel/sub/o.elf", "o.sealed", "o.hex", "sub/o.elf", nullptr});
#ifndef _WIN32
    ASSERT_EQ(symlink("rel", (dir / "link").c_str()), 0);
    cases.push_back({dir / "link/m.json", dir / "rel/o.sealed", dir / "link/sub/o.hex", dir / "rel/../o.elf",
                     "o.sealed", "sub/o.hex", nullptr, nullptr});
#endif
    soft_crc32_init();
    for (const Case& c : cases) {
        PackOptions o;
        o.input = dir / "in";
        o.output = c.output;
        o.hex = c.hex;
        o.elf = c.elf;
        o.manifest = c.manifest;
        const PackReport r = run_pack(o);
        ASSERT_EQ(r.failure, PackFailure::none) << pack_failure_words(r.failure, r.facts, PackSpelling());
        const std::string manifest = read_file(c.manifest);
        EXPECT_EQ(json_field(manifest, "output"), "\"" + std::string(c.output_listed) + "\"") << manifest;
        EXPECT_EQ(json_field(manifest, "hex"), "\"" + std::string(c.hex_listed) + "\"") << manifest;
        EXPECT_EQ(json_field(manifest, "elf"), "\"" + (c.elf_listed != nullptr ? c.elf_listed : c.elf) + "\"")
            << manifest;
        EXPECT_EQ(json_field(manifest, "input"),
                  "\"" + (c.input_listed != nullptr ? std::string(c.input_listed) : dir / "in") + "\"")
            << manifest;
    }
    // INPUT and OUTPUT given relative to the current folder, outside the
    // manifest's: absolute names of the same files.
    if (!relative.empty()) {
        PackOptions o;
        o.input = relative + "/in";
        o.output = relative + "/o.sealed";
        o.manifest = dir / "rel/m.json";
        const PackReport r = run_pack(o);
        ASSERT_EQ(r.failure, PackFailure::none) << pack_failure_words(r.failure, r.facts, PackSpelling());
        const std::string manifest = read_file(dir / "rel/m.json");
        for (const char* key : {"input", "output"}) {
            std::string name = json_field(manifest, key);
            ASSERT_GE(name.size(), 2u) << manifest;
            name = name.substr(1, name.size() - 2);
            EXPECT_TRUE(std::filesystem::path(name).is_absolute()) << manifest;
            EXPECT_TRUE(std::filesystem::equivalent(name, dir / (key == std::string("input") ? "in" : "o.sealed")))
                << manifest;
        }
    }
}

}  // namespace
