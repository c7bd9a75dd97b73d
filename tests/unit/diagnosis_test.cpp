// What the check decides of a file's bytes, in process, as one table: each
// known cause of a failure built from a small image, with the fields that
// name it (its code, the trailer's byte order, the image inside and the
// fill after it, the words); the image inside a HEX, S-record, ELF, UF2 or
// DFU-suffixed file; files too short; failures that no cause explains. The
// causes of a raw file are also asked of diagnose_image directly, from
// memory and from a file read again from an offset, in one piece and in two.
#include "crc/soft_crc32.h"
#include "image/check.h"
#include "image/check_fields.h"
#include "image/diagnosis.h"
#include "image_files.h"
#include "platform/file_helpers.h"
#include "sealed_images.h"
#include "test_util.h"
#include "uf2_builder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using image_files::elf_of;
using image_files::hex_of;
using image_files::Piece;
using image_files::srec_of;
using image_files::uf2_of;

// What the check must decide of a file: the fields check_fields gives. The
// image checked (the file's bytes, the image a format's file holds, or the
// first bytes that --length asks for) gives the size, the trailer and the
// CRC it should hold.
struct Decision {
    std::string name;
    std::string file;
    bool sealed;
    const char* code;     // null: none
    std::string message;  // whole
    std::string image;
    CheckOptions options = default_check_options();
    bool judged = true;   // false: no trailer read (a reader's error, a file shorter than --length)
    const char* format = "raw";
    bool has_address = false;
    unsigned long long address = 0;
    const char* byte_order = nullptr;
    bool has_length = false;  // the image inside, fill excluded
    unsigned long long length = 0;
    bool has_fill = false;
    unsigned fill = 0;
    unsigned long long fill_length = 0;
    int checks_with_fill = -1;

    Decision msb(bool most_significant_first) const
    {
        Decision d = *this;
        d.byte_order = most_significant_first ? "most-significant-first" : "least-significant-first";
        return d;
    }
    Decision inside(unsigned long long image_length) const
    {
        Decision d = *this;
        d.has_length = true;
        d.length = image_length;
        return d;
    }
    Decision inside(unsigned long long image_length, unsigned char fill_byte, unsigned long long count) const
    {
        Decision d = inside(image_length);
        d.has_fill = true;
        d.fill = fill_byte;
        d.fill_length = count;
        return d;
    }
    Decision in(const char* format_name, unsigned long long first_address, const std::string& held) const
    {
        Decision d = *this;
        d.format = format_name;
        d.has_address = std::strcmp(format_name, "dfu") != 0;
        d.address = first_address;
        d.image = held;
        return d;
    }
    Decision with(const CheckOptions& o, const std::string& checked) const
    {
        Decision d = *this;
        d.options = o;
        d.image = checked;
        return d;
    }
    Decision unjudged() const
    {
        Decision d = *this;
        d.judged = false;
        return d;
    }
    Decision checks_with(unsigned char fill_byte) const
    {
        Decision d = *this;
        d.checks_with_fill = fill_byte;
        return d;
    }
};

Decision fails(const std::string& name, const std::string& file, const char* code, const std::string& message)
{
    return Decision{name, file, false, code, message, file};
}

Decision passes(const std::string& name, const std::string& file) { return Decision{name, file, true, nullptr, "", file}; }

CheckOptions raw_options()
{
    CheckOptions o = default_check_options();
    o.raw = true;
    return o;
}

CheckOptions length_options(unsigned long long length)
{
    CheckOptions o = default_check_options();
    o.has_length = true;
    o.length = length;
    return o;
}

const std::string kBody = pattern(100, 3);
const std::string kErased =
    "every byte is 0xFF, as erased flash reads: nothing was programmed; program the sealed image";

std::string padded_after_seal(unsigned long long length, unsigned long long fill_length)
{
    return "a sealed image of " + std::to_string(length) + " bytes followed by " + std::to_string(fill_length) +
           " fill bytes 0xFF: pad before sealing (tailsum-pack --pad-to, or PAD_TO of tailsum_seal); for a readback "
           "of flash, check the image's bytes alone (tailsum-check --length " + std::to_string(length) + ")";
}

std::string trailer_erased(unsigned long long length)
{
    return "the trailer is FFFFFFFF, as erased flash reads, after " + std::to_string(length) +
           " bytes that are not a sealed image: programmed without its trailer (from the unsealed ELF or HEX?); "
           "program the sealed image";
}

// The CRCs that a trailer holds by mistake, in either byte order: the code,
// the trailer's value of a body, and the words around the order.
struct OtherCrc {
    const char* code;
    uint32_t (*of)(const std::string& body);
    const char* what;  // before the order
    const char* then;  // after it
};

const OtherCrc kOtherCrcs[] = {
    {"crc32-iso-hdlc", usual_crc,
     "the trailer is the usual CRC-32 (as zlib, register from 0xFFFFFFFF, final XOR 0xFFFFFFFF), ",
     ": sealed by a usual CRC-32 tool; seal with tailsum"},
    {"crc32-jamcrc", [](const std::string& b) { return usual_crc(b) ^ 0xFFFFFFFFu; },
     "the trailer is the CRC with the register from 0xFFFFFFFF and no final XOR (CRC-32/JAMCRC), ",
     ": start the register from 0; seal with tailsum"},
    {"inverted", [](const std::string& b) { return tailsum_crc(b) ^ 0xFFFFFFFFu; },
     "the trailer is the CRC with a final XOR of 0xFFFFFFFF, ", ": store the CRC as it is; seal with tailsum"},
    {"crc32-mpeg-2", mpeg2_crc,
     "the trailer is the CRC-32/MPEG-2 of the bytes (0x04C11DB7 not reflected, register from 0xFFFFFFFF), ",
     ": another CRC; seal with tailsum"},
    {"crc32-mpeg-2-words", mpeg2_words_crc,
     "the trailer is the CRC-32/MPEG-2 of the image read as 32-bit little-endian words, as a microcontroller's CRC "
     "unit computes it, ",
     ": another CRC; seal with tailsum and check with its CRC on the device"},
    {"crc32-bzip2", [](const std::string& b) { return mpeg2_crc(b) ^ 0xFFFFFFFFu; },
     "the trailer is the CRC-32/BZIP2 (0x04C11DB7 not reflected, register from 0xFFFFFFFF, final XOR 0xFFFFFFFF), ",
     ": another CRC; seal with tailsum"},
    {"crc32-iscsi", iscsi_crc, "the trailer is the CRC-32C (Castagnoli, as iSCSI), ",
     ": another CRC; seal with tailsum"},
};

// The slot that tailsum-pack --pad-to 1024 seals from 600 bytes, at
// kSlotAddress, and a small image with a gap, as the CLI suite makes them.
constexpr unsigned kSlotAddress = 0x08004000;
const std::string kApp = pattern(600, 9);
const std::string kSlot = sealed_of(kApp + std::string(1024 - 600 - 4, '\xff'));

// A sealed image of 28 bytes at 0x1000 whose bytes 4 to 19 are zeros, as
// two pieces without them, and that image as the check reads it, with
// erased flash in the gap.
const std::string kGapped = sealed_of(std::string("abcd") + std::string(16, '\0') + "efgh");
const std::vector<Piece> kGappedPieces = {{0x1000, kGapped.substr(0, 4)}, {0x1014, kGapped.substr(20)}};
const std::string kGappedAsRead = kGapped.substr(0, 4) + std::string(16, '\xff') + kGapped.substr(20);

std::string sealed_as_raw(const std::string& words)
{
    return "the file's own bytes are sealed as raw bytes (as tailsum seals a file), but not the " + words +
           " image it holds: a programmer loading it as " + words + " writes no trailer; seal the image with "
           "tailsum-pack";
}

std::vector<Decision> decisions()
{
    std::vector<Decision> out = {
        fails("Erased", std::string(104, '\xff'), "erased", kErased),
        fails("TrailerErased", kBody + std::string(4, '\xff'), "trailer-erased", trailer_erased(100)).inside(100),
        fails("ByteOrder", kBody + be32(tailsum_crc(kBody)), "byte-order",
              "the trailer is the CRC stored most significant byte first: store it least significant byte first")
            .msb(true),
        fails("PaddedAfterSeal", sealed_of(kBody) + std::string(20, '\xff'), "padded-after-seal",
              padded_after_seal(104, 20))
            .inside(104, 0xFF, 20),
        // A sealed image whose trailer ends in 0xFF, then 0xFF fill: the
        // image ends inside the run of fill. The body's last 4 bytes force
        // its CRC.
        [] {
            std::string body = pattern(96, 3);
            const uint32_t target = 0xFF123456u;
            body += le32(soft_crc32_unshift(target, 4) ^ tailsum_crc(body));
            return fails("FillRunsIntoTheSealedImage", body + le32(target) + std::string(30, '\xff'),
                         "padded-after-seal", padded_after_seal(104, 30))
                .inside(104, 0xFF, 30);
        }(),
        fails("CrcBeforePadding", kBody + std::string(12, '\0') + le32(tailsum_crc(kBody)), "crc-before-padding",
              "an image of 100 bytes followed by 12 fill bytes 0x00, then the CRC of the image without the fill, "
              "least significant byte first: the CRC must cover the padding; pad before sealing")
            .msb(false)
            .inside(100, 0x00, 12),
        fails("CrcBeforeErasedPadding", kBody + std::string(12, '\xff') + be32(tailsum_crc(kBody)),
              "crc-before-padding",
              "an image of 100 bytes followed by 12 fill bytes 0xFF, then the CRC of the image without the fill, "
              "most significant byte first: the CRC must cover the padding; pad before sealing")
            .msb(true)
            .inside(100, 0xFF, 12),
        Decision{"SealedTwice", sealed_of(sealed_of(kBody)), true, "sealed-twice",
                 "the trailer is 00000000 after a sealed image of 104 bytes: sealed twice; seal once",
                 sealed_of(sealed_of(kBody))}
            .inside(104),
        // The words case reads whole words only: a body of 101 bytes with
        // the CRC of its first 100 as words is no known cause.
        fails("WordsCaseNeedsWholeWords", pattern(101, 3) + le32(mpeg2_words_crc(pattern(101, 3))), nullptr,
              unexplained(pattern(101, 3) + le32(mpeg2_words_crc(pattern(101, 3))))),
        passes("FiveZeroBytes", std::string(5, '\0')),

        // The image inside a file as a programmer writes it.
        fails("UnsealedHex", hex_of({{kSlotAddress, kSlot.substr(0, 1020) + std::string(4, '\xff')}}),
              "trailer-erased", trailer_erased(1020))
            .in("intel-hex", kSlotAddress, kSlot.substr(0, 1020) + std::string(4, '\xff'))
            .inside(1020),
        fails("HexWithAFlippedBit", hex_of({{kSlotAddress, flipped(kSlot, 100)}}), nullptr,
              unexplained(flipped(kSlot, 100)))
            .in("intel-hex", kSlotAddress, flipped(kSlot, 100)),
        passes("SealedUf2InAnyBlockOrder", uf2_builder::of_image(kSlotAddress, kSlot, true))
            .in("uf2", kSlotAddress, kSlot),
        passes("SealedWithDfuSuffix", with_dfu_suffix(kSlot)).in("dfu", 0, kSlot),
        // With --raw, a file that ends in a valid DFU suffix is said to.
        fails("DfuSuffixWithRaw", with_dfu_suffix(kSlot), "dfu-suffix",
              "the file ends in a DFU suffix (16 bytes with a CRC of its own) after an image of 1024 bytes: check it "
              "without --raw")
            .with(raw_options(), with_dfu_suffix(kSlot))
            .inside(1024),
        // Last bytes that read as a DFU suffix whose CRC is wrong: raw
        // bytes, of which --length takes the first.
        passes("LengthBeforeADfuSuffixWithABadCrc",
               flipped(with_dfu_suffix(kSlot + std::string(100, '\xff')), 1024 + 100 + 15))
            .with(length_options(1024), kSlot),
        fails("ShorterThanLength", kSlot.substr(0, 1000), "shorter-than-length",
              "the image holds 1000 bytes, fewer than the 1024 of --length")
            .with(length_options(1024), kSlot.substr(0, 1000))
            .unjudged(),
        // Sealed as raw bytes, the image inside sealed too: the image is
        // judged; sealed raw bytes that only look like a format are its own.
        passes("SealedHexSealedAgainAsRaw", sealed_of(hex_of({{kSlotAddress, kSlot}})))
            .in("intel-hex", kSlotAddress, kSlot),
        passes("SealedAsRawNotValidHex", sealed_of(":0123456789 is not a record\n")),
        passes("SealedAsRawWithRaw", sealed_of(elf_of({{kSlotAddress, kApp}})))
            .with(raw_options(), sealed_of(elf_of({{kSlotAddress, kApp}}))),
    };
    // Each other CRC in either byte order.
    for (const OtherCrc& crc : kOtherCrcs) {
        for (bool most_first : {false, true}) {
            const uint32_t value = crc.of(kBody);
            std::string name = std::string(crc.code) + (most_first ? "_msb" : "_lsb");
            for (char& c : name)
                if (c == '-')
                    c = '_';
            out.push_back(fails(name, kBody + (most_first ? be32(value) : le32(value)), crc.code,
                                std::string(crc.what) + (most_first ? "most" : "least") + " significant byte first" +
                                    crc.then)
                              .msb(most_first));
        }
    }
    // Fill after a sealed image, whether it ends in the trailer (1 to 3
    // bytes), makes the whole trailer (4, which reads as an inverted CRC of
    // the sealed image too) or runs into the body (5 and more).
    for (unsigned long long fill = 1; fill <= 9; fill++)
        out.push_back(fails("PaddedAfterSealBy" + std::to_string(fill), sealed_of(kBody) + std::string(fill, '\xff'),
                            "padded-after-seal", padded_after_seal(104, fill))
                          .inside(104, 0xFF, fill));
    // Bytes all of one fill value get no CRC's cause, whatever their
    // length: 0xFF is erased flash; 0x00 is a sealed image.
    for (size_t size : {5, 8, 9, 4096}) {
        out.push_back(fails("AllErased" + std::to_string(size), std::string(size, '\xff'), "erased", kErased));
        out.push_back(passes("AllZeros" + std::to_string(size), std::string(size, '\0')));
    }
    // Fewer than 5 bytes are never sealed.
    for (size_t size = 0; size <= 4; size++)
        out.push_back(fails("Short" + std::to_string(size), std::string(size, '\0'), nullptr, unexplained(std::string(size, '\0'))));
    // A gap sealed as 0x00 in each format with gaps: only --fill 0 gives that
    // image, which the failure says; a file of a format sealed as raw bytes:
    // what it loads has no trailer.
    const struct {
        const char* name;
        const char* format;
        const char* words;
        std::string (*writer)(const std::vector<Piece>&);
    } formats[] = {{"Srec", "s-record", "S-record", srec_of}, {"Elf", "elf", "ELF", elf_of}, {"Uf2", "uf2", "UF2", uf2_of}};
    for (const auto& f : formats) {
        out.push_back(fails(std::string(f.name) + "GapIsErasedFlash", f.writer(kGappedPieces), nullptr,
                            "the image is sealed with 0x00 in its gaps: check it with --fill 0x00")
                          .in(f.format, 0x1000, kGappedAsRead)
                          .checks_with(0x00));
        out.push_back(fails(std::string(f.name) + "SealedAsRaw", sealed_of(f.writer({{kSlotAddress, kApp}})),
                            "sealed-as-raw", sealed_as_raw(f.words))
                          .in(f.format, kSlotAddress, kApp));
    }
    return out;
}

void PrintTo(const Decision& d, std::ostream* os) { *os << d.name; }

class CheckDecision : public ::testing::TestWithParam<Decision> {
protected:
    void SetUp() override { soft_crc32_init(); }
};

// The fields of the check, every one of them; for a failed raw file, the
// same cause from diagnose_image itself: from memory, and from a file read
// again from an offset, in one piece and in two at once.
TEST_P(CheckDecision, Decided)
{
    const Decision& d = GetParam();
    CheckResult r;
    check_image_bytes(bytes_of(d.file), d.file.size(), "f", d.options, &r);
    const CheckFields f = check_fields(r);
    EXPECT_EQ(f.sealed, d.sealed);
    EXPECT_STREQ(f.status, d.sealed ? "OK" : "FAILED");
    EXPECT_STREQ(f.code, d.code);
    EXPECT_EQ(f.message, d.message);
    EXPECT_STREQ(f.format, d.format);
    EXPECT_EQ(f.has_address, d.has_address);
    if (d.has_address) {
        EXPECT_EQ(f.address, d.address);
    }
    EXPECT_EQ(f.size, d.image.size());
    const bool has_trailer = d.judged && d.image.size() >= 4;
    EXPECT_EQ(f.has_trailer, has_trailer);
    if (has_trailer) {
        EXPECT_EQ(f.trailer, value_of_le32(d.image.substr(d.image.size() - 4)));
        EXPECT_EQ(f.crc, tailsum_crc(d.image.substr(0, d.image.size() - 4)));
    }
    EXPECT_STREQ(f.byte_order, d.byte_order);
    EXPECT_EQ(f.has_length, d.has_length);
    if (d.has_length) {
        EXPECT_EQ(f.length, d.length);
    }
    EXPECT_EQ(f.has_fill, d.has_fill);
    if (d.has_fill) {
        EXPECT_EQ(f.fill, d.fill);
        EXPECT_EQ(f.fill_length, d.fill_length);
    }
    EXPECT_EQ(f.has_checks_with_fill ? static_cast<int>(f.checks_with_fill) : -1, d.checks_with_fill);

    // What the check decides itself (a format's image, --raw, --length, a
    // sealed image) is not diagnose_image's.
    if (d.sealed || std::strcmp(d.format, "raw") != 0 || d.options.raw || d.options.has_length ||
        d.file.size() < kMinImageBytes)
        return;
    TempDir dir;
    write_file(dir / "f", "xyz" + d.file);
    const int fd = open_file((dir / "f").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    const struct {
        const char* way;
        ImageBytes bytes;
        int parts;
    } ways[] = {{"from memory", {bytes_of(d.file), -1, 0, d.file.size(), nullptr}, 1},
                {"from a file", {nullptr, fd, 3, d.file.size(), nullptr}, 1},
                {"from a file in two pieces", {nullptr, fd, 3, d.file.size(), nullptr}, 2}};
    for (const auto& way : ways) {
        SCOPED_TRACE(way.way);
        Diagnosis diagnosis;
        EXPECT_EQ(diagnose_image(way.bytes, tailsum_crc(d.file), way.parts, &diagnosis), 0);
        EXPECT_STREQ(diagnosis.code, d.code);
        if (d.code == nullptr)
            continue;
        EXPECT_EQ(diagnosis.has_byte_order, d.byte_order != nullptr);
        EXPECT_EQ(diagnosis.most_significant_first, d.byte_order != nullptr && d.byte_order[0] == 'm');
        EXPECT_EQ(diagnosis.has_padding, d.has_length);
        if (d.has_length) {
            EXPECT_EQ(diagnosis.length, d.length);
            EXPECT_EQ(diagnosis.fill_count, d.fill_length);
        }
        if (d.has_fill) {
            EXPECT_EQ(diagnosis.fill, d.fill);
        }
        EXPECT_EQ(diagnosis_message(diagnosis), d.message);
    }
    close(fd);
}

INSTANTIATE_TEST_SUITE_P(Files, CheckDecision, ::testing::ValuesIn(decisions()),
                         [](const ::testing::TestParamInfo<Decision>& info) { return info.param.name; });

// Any single flipped bit, anywhere in body or trailer, is found; no known
// cause explains it.
TEST(CheckDecisions, EveryFlippedBitFailsUnexplained)
{
    soft_crc32_init();
    const std::string image = sealed_of(pattern(40, 7));
    for (size_t bit = 0; bit < image.size() * 8; bit++) {
        SCOPED_TRACE(bit);
        std::string damaged = image;
        damaged[bit / 8] = static_cast<char>(damaged[bit / 8] ^ (1 << (bit % 8)));
        CheckResult r;
        check_image_bytes(bytes_of(damaged), damaged.size(), "f", default_check_options(), &r);
        const CheckFields f = check_fields(r);
        EXPECT_FALSE(f.sealed);
        EXPECT_STREQ(f.code, nullptr);
        EXPECT_EQ(f.message, unexplained(damaged));
    }
}

}  // namespace
