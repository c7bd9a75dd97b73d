// The one placement of a reader's pieces: their order, overlaps, the span
// and gap limits and the piece where each fault shows; an image's bytes
// copied from any stretch; and the pieces that the HEX, S-record and UF2
// readers hand over, whose gaps cost no memory, with the errors that name
// the lines and blocks of each fault.
#include "formats/intel_hex.h"
#include "formats/loaded_image.h"
#include "formats/srec.h"
#include "formats/uf2.h"
#include "image_files.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using image_files::Piece;

const unsigned char kBytes[64] = {};

struct Span {
    unsigned long long address;
    size_t size;
};

struct PlacementCase {
    const char* name;
    std::vector<Span> pieces;  // in the order a reader hands them over
    unsigned long long span_limit;
    unsigned long long gap_limit;
    PlacementFault fault;
    size_t at;                  // where the fault shows, in address order
    unsigned long long size;    // of the image from its first piece to its last's end
};

TEST(Placement, FindsEachFaultWhereItShows)
{
    const unsigned long long top = ~0ULL;
    const PlacementCase cases[] = {
        {"in order", {{0x100, 4}, {0x108, 4}}, 16, 0, PlacementFault::none, 0, 12},
        {"out of order", {{0x108, 4}, {0x100, 4}, {0x104, 2}}, 16, 0, PlacementFault::none, 0, 12},
        {"overlap", {{0x100, 4}, {0x103, 4}}, 16, 0, PlacementFault::overlap, 1, 7},
        {"overlap at one address, the later one named", {{0x100, 4}, {0x100, 2}}, 16, 0, PlacementFault::overlap, 1,
         4},
        {"up to the span limit", {{0, 4}, {12, 4}}, 16, 0, PlacementFault::none, 0, 16},
        {"one byte beyond it", {{0, 4}, {12, 4}}, 15, 0, PlacementFault::beyond_limit, 1, 16},
        {"the first piece beyond, the size of all", {{20, 4}, {0, 20}}, 16, 0, PlacementFault::beyond_limit, 0, 24},
        {"a gap just below the gap limit", {{0, 4}, {19, 1}}, 64, 16, PlacementFault::none, 0, 20},
        {"a gap at the gap limit", {{0, 4}, {20, 1}}, 64, 16, PlacementFault::gap, 1, 21},
        {"gaps of any size without a gap limit", {{0, 4}, {1ULL << 40, 1}}, top, 0, PlacementFault::none, 0,
         (1ULL << 40) + 1},
        {"the last address of 64 bits", {{top - 3, 4}}, 4, 0, PlacementFault::none, 0, 4},
        {"an overlap before a piece beyond the limit", {{0, 4}, {2, 4}, {40, 4}}, 16, 0, PlacementFault::overlap, 1,
         44},
        {"a piece beyond the limit before an overlap", {{0, 4}, {20, 4}, {22, 4}}, 16, 0,
         PlacementFault::beyond_limit, 1, 26},
    };
    for (const PlacementCase& c : cases) {
        SCOPED_TRACE(c.name);
        LoadedImage image = {};
        for (size_t i = 0; i < c.pieces.size(); i++)
            image.pieces.push_back(ImagePiece{c.pieces[i].address, kBytes, c.pieces[i].size, i});
        const ImageLayout layout = {0x5A, c.span_limit, "the limit", c.gap_limit};
        size_t at = 99;
        EXPECT_EQ(place_pieces(&layout, &image, &at), c.fault == PlacementFault::none);
        EXPECT_EQ(image.fault, c.fault);
        if (c.fault != PlacementFault::none) {
            EXPECT_EQ(at, c.at);
        }
        EXPECT_EQ(image.size, c.size);
        EXPECT_EQ(image.fill, 0x5A);
        unsigned long long lowest = ~0ULL;
        for (const Span& s : c.pieces)
            lowest = std::min(lowest, s.address);
        EXPECT_EQ(image.address, lowest);
        for (size_t i = 1; i < image.pieces.size(); i++) {
            EXPECT_LE(image.pieces[i - 1].address, image.pieces[i].address) << "piece " << i;
            if (image.pieces[i - 1].address == image.pieces[i].address) {
                EXPECT_LT(image.pieces[i - 1].origin, image.pieces[i].origin) << "piece " << i;
            }
        }
    }
}

// Every stretch of an image copied from its pieces is that stretch of the
// image with its gaps filled.
TEST(Placement, CopiesAnyStretchOfTheImage)
{
    const std::string abc = "abc", de = "de", f = "f";
    LoadedImage image = {};
    for (const auto& p : {std::make_pair(12ULL, &f), std::make_pair(3ULL, &abc), std::make_pair(10ULL, &de)})
        image.pieces.push_back(
            ImagePiece{p.first, reinterpret_cast<const unsigned char*>(p.second->data()), p.second->size(), 0});
    const ImageLayout layout = {'.', 100, "the limit", 0};
    size_t at;
    ASSERT_TRUE(place_pieces(&layout, &image, &at));
    const std::string whole = "abc....def";
    ASSERT_EQ(image.size, whole.size());
    for (size_t from = 0; from <= whole.size(); from++) {
        for (size_t n = 0; from + n <= whole.size(); n++) {
            std::string out(n, '?');
            copy_image_bytes(&image, from, reinterpret_cast<unsigned char*>(&out[0]), n);
            EXPECT_EQ(out, whole.substr(from, n)) << from << " + " << n;
        }
    }
}

enum class Reader { hex, srec, uf2 };

bool read_as(Reader reader, const std::string& file, const ImageLayout* layout, LoadedImage* image,
             std::string* error)
{
    const unsigned char* data = reinterpret_cast<const unsigned char*>(file.data());
    if (reader == Reader::hex)
        return read_intel_hex(data, file.size(), "in", layout, image, error);
    if (reader == Reader::srec)
        return read_srec(data, file.size(), "in", layout, image, nullptr, error);
    return read_uf2(data, file.size(), "in", layout, image, error);
}

// Two pieces 1 GiB apart: the image spans the gap, its pieces hold only the
// data (HEX and S-record decoded into the image's own bytes, UF2 in the
// file's), and the gap reads as fill.
TEST(Placement, ReadersHandOverPiecesAndNoGap)
{
    const std::string first = "first piece", last = "the last one";
    const unsigned far = (1u << 30) - static_cast<unsigned>(last.size());
    const std::vector<Piece> pieces = {{far, last}, {0x10, first}};
    const struct {
        Reader reader;
        std::string file;
    } cases[] = {
        {Reader::hex, image_files::hex_of(pieces)},
        {Reader::srec, image_files::srec_of(pieces)},
        {Reader::uf2, image_files::uf2_of(pieces)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.reader));
        const ImageLayout layout = {0xFF, 1ULL << 30, "1 GiB", 0};
        LoadedImage image;
        std::string error;
        ASSERT_TRUE(read_as(c.reader, c.file, &layout, &image, &error)) << error;
        EXPECT_EQ(image.address, 0x10u);
        EXPECT_EQ(image.size, (1ULL << 30) - 0x10);
        ASSERT_EQ(image.pieces.size(), 2u);
        EXPECT_EQ(image.pieces[0].address, 0x10u);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(image.pieces[0].bytes), image.pieces[0].size), first);
        EXPECT_EQ(image.pieces[1].address, far);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(image.pieces[1].bytes), image.pieces[1].size), last);
        if (c.reader == Reader::uf2) {
            EXPECT_TRUE(image.decoded.empty());
            EXPECT_EQ(image.pieces[1].bytes, reinterpret_cast<const unsigned char*>(c.file.data()) + 32);
        } else {
            EXPECT_EQ(image.decoded.size(), first.size() + last.size());
        }
        unsigned char gap[3];
        copy_image_bytes(&image, 1ULL << 29, gap, sizeof gap);
        EXPECT_EQ(std::string(gap, gap + 3), "\xff\xff\xff");
    }
}

// The errors of the faults of an image of records name their lines: both
// pieces of a gap, and the first piece beyond the limit with the last one
// and the size of all.
TEST(Placement, RecordErrorsNameTheLines)
{
    const std::vector<Piece> pieces = {{0x100, std::string(16, 'a')}, {0x110, std::string(16, 'b')},
                                           {0x120, std::string(4, 'c')}, {0x1000124, std::string(4, 'd')}};
    const struct {
        Reader reader;
        ImageLayout layout;
        std::string error;
    } cases[] = {
        {Reader::hex, {0xFF, 1ULL << 30, "1 GiB", 16ULL << 20},
         "in:8: data at 0x01000124-0x01000127 lies 16777216 bytes after that of line 6 (0x00000120-0x00000123): "
         "the image from 0x00000100 to its end would be 16777256 bytes, almost all of them fill (data for RAM, "
         "from a section linked without a load address? give it one in flash, e.g. AT> FLASH in the linker "
         "script)"},
        {Reader::srec, {0xFF, 1ULL << 30, "1 GiB", 16ULL << 20},
         "in:4: data at 0x01000124-0x01000127 lies 16777216 bytes after that of line 3 (0x00000120-0x00000123): "
         "the image from 0x00000100 to its end would be 16777256 bytes, almost all of them fill (data for RAM, "
         "from a section linked without a load address? give it one in flash, e.g. AT> FLASH in the linker "
         "script)"},
        {Reader::hex, {0xFF, 1ULL << 30, "1 GiB", (16ULL << 20) + 1}, ""},
        {Reader::srec, {0xFF, 0x18, "24 bytes", 0},
         "in:2: data at 0x00000110-0x0000011f lies beyond the slot, as does the data after it, up to "
         "0x01000124-0x01000127 on line 4: the image from 0x00000100 to its end would be 16777256 bytes, more "
         "than 24 bytes"},
        {Reader::hex, {0xFF, 0x24, "36 bytes", 0},
         "in:8: data at 0x01000124-0x01000127 lies beyond the slot: the image from 0x00000100 to it would be "
         "16777256 bytes, more than 36 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        const std::string file = c.reader == Reader::hex ? image_files::hex_of(pieces) : image_files::srec_of(pieces);
        LoadedImage image;
        std::string error;
        EXPECT_EQ(read_as(c.reader, file, &c.layout, &image, &error), c.error.empty());
        EXPECT_EQ(error, c.error);
    }
}

}  // namespace
