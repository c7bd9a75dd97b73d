// The constants of the mixed blocks of the avx512_gfni path, derived at
// compile time. Internal to the CRC module.
//
// On some processors the carry-less multiplier bounds the folds whatever the
// register width, and the Galois-field affine instruction (GFNI) runs beside
// it. So a mixed block hands part of the message to table lookups by affine
// transforms while the multiplier folds the rest: kMixedRowBytes of rows,
// then kMixedGroups groups of four 512-bit vectors, each group folded as in
// the plain loop, with a quarter of the rows beside it.
//
// The rows are 16 bytes each, column c holding the byte at 16 * row + c.
// Every byte of row j moves the register as T_j(byte), the register after
// that byte and 16 * (kRows - 1 - j) zero bytes: the same linear map for each
// column, so one affine transform serves a whole row. Byte plane q of T_j is
// a linear map of 8 bits to 8, one 8x8 bit matrix; four rows of a 512-bit
// load take one transform per plane. The sum of T_j over the rows, per
// column, is the register of that column's bytes at the end of the rows,
// short of the 15 - c bytes that follow it in its row; the columns are
// joined by one carry-less product each (kColumnFolds), into the register of
// the rows at the end of the block.
#ifndef TAILSUM_CRC_X86_CRC32_ROW_MATRICES_H
#define TAILSUM_CRC_X86_CRC32_ROW_MATRICES_H

#include "crc/x86/crc32_fold_constants.h"

#include <cstddef>
#include <cstdint>

namespace crc32_fold {

constexpr size_t kRowBytes = 16;
constexpr size_t kRows = 128;
constexpr size_t kMixedRowBytes = kRowBytes * kRows;
constexpr size_t kMixedGroups = 8;
constexpr size_t kMixedGroupBytes = kGroup * 64;
constexpr size_t kMixedBlockBytes = kMixedRowBytes + kMixedGroups * kMixedGroupBytes;
// Rows of each 64-byte load, and loads of rows beside each group.
constexpr size_t kRowsPerLoad = 64 / kRowBytes;
constexpr size_t kLoadsPerGroup = kRows / kRowsPerLoad / kMixedGroups;
static_assert(kLoadsPerGroup * kRowsPerLoad * kMixedGroups == kRows && kLoadsPerGroup % 2 == 0,
              "whole pairs of row loads beside each group");

using crc32_poly::multiply_reflected;

// The register after one byte fed into a zero register: the byte (its bit 0
// the coefficient of x^31) times x^8.
constexpr uint32_t byte_register(uint32_t byte) { return multiply_reflected(byte, 0x00800000u); }

// The matrix of byte plane `plane` of the map whose values on the eight
// single bits are `bit_images`: the affine instruction takes output bit i
// from the parity of the input ANDed with matrix byte 7 - i.
constexpr uint64_t plane_matrix(const uint32_t (&bit_images)[8], unsigned plane)
{
    uint64_t matrix = 0;
    for (unsigned i = 0; i < 8; i++) {
        uint64_t row = 0;
        for (unsigned m = 0; m < 8; m++)
            row |= uint64_t{(bit_images[m] >> (8 * plane + i)) & 1} << m;
        matrix |= row << (8 * (7 - i));
    }
    return matrix;
}

// m[load][plane]: the matrices of plane `plane` for the four rows of one
// 64-byte load, each twice (one per qword of the row's 128-bit lane).
struct RowMatrices {
    uint64_t m[kRows / kRowsPerLoad][4][8];
};

constexpr RowMatrices row_matrices()
{
    RowMatrices r{};
    const uint32_t x128 = static_cast<uint32_t>(reflect(xpow_mod(128), 32));  // 16 zero bytes
    uint32_t images[8] = {};
    for (unsigned m = 0; m < 8; m++)
        images[m] = byte_register(1u << m);  // the last row: no zero bytes after it
    for (size_t j = kRows; j-- > 0;) {
        for (unsigned plane = 0; plane < 4; plane++) {
            const uint64_t matrix = plane_matrix(images, plane);
            r.m[j / kRowsPerLoad][plane][2 * (j % kRowsPerLoad)] = matrix;
            r.m[j / kRowsPerLoad][plane][2 * (j % kRowsPerLoad) + 1] = matrix;
        }
        for (unsigned m = 0; m < 8; m++)
            images[m] = multiply_reflected(images[m], x128);
    }
    return r;
}

alignas(64) constexpr RowMatrices kRowMatrices = row_matrices();

// Column c's register stands as a message dword 15 - c bytes before the end
// of the rows; moved, as the low qword of a 16-byte lane, to the end of the
// block: by the groups after the rows, less the lane's 16 bytes, plus the
// 64 bits by which the lane products stop short (see kLaneFolds). The last
// multiplier moves the register carried from the blocks before, which stands
// at the start of this one.
struct ColumnFolds {
    uint64_t k[kRowBytes];
    uint64_t carried;
};

constexpr ColumnFolds column_folds()
{
    ColumnFolds f{};
    const size_t groups = kMixedGroups * kMixedGroupBytes;
    for (size_t c = 0; c < kRowBytes; c++)
        f.k[c] = fold_constant(static_cast<unsigned>(8 * (groups - 1 - c) + 96));
    f.carried = fold_constant(static_cast<unsigned>(8 * (kMixedBlockBytes - 16) + 96));
    return f;
}

alignas(64) constexpr ColumnFolds kColumnFolds = column_folds();

static_assert(byte_register(1) == 0x77073096u && byte_register(0x80) == 0xEDB88320u, "the byte table's entries");

}  // namespace crc32_fold

#endif
