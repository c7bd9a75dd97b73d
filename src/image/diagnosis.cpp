#include "image/diagnosis.h"
#include "files/file_crc.h"
#include "platform/file_helpers.h"
#include "crc/block_bytes.h"
#include "crc/byte_order.h"
#include "crc/soft_crc32.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

constexpr unsigned int kAllOnes = 0xFFFFFFFFu;

// Blocks as file_crc reads them (kBlockBytes): still in the cache for the
// three CRCs that follow the read.
// The three CRCs take longer than the copy from the page cache, so more
// pieces at once pay here than for the check: up to 8, of 8 MiB or more.
constexpr int kMaxParts = 8;
constexpr unsigned long long kMinPartBytes = 8ULL << 20;

// An image may itself end in bytes equal to the fill: this many are tried.
constexpr unsigned long long kFillInImage = 64;

}  // namespace

int read_image_bytes(const ImageBytes& bytes, unsigned long long offset, unsigned char* out, size_t n)
{
    if (bytes.data != nullptr) {
        std::memcpy(out, bytes.data + offset, n);
        return 0;
    }
    if (bytes.image != nullptr) {
        copy_image_bytes(bytes.image, offset, out, n);
        return 0;
    }
    long long got = read_fully(bytes.fd, out, n, static_cast<long long>(bytes.from + offset));
    if (got < 0)
        return errno;
    return got == static_cast<long long>(n) ? 0 : ESTALE;
}

namespace {

// What one read of the body gives: the other CRCs (raw registers), and how
// many bytes 0x00 and 0xFF end it, for the padding cases; with only_mpeg2,
// the CRC-32/MPEG-2 alone.
struct BodyFacts {
    bool only_mpeg2;
    unsigned int mpeg2;
    unsigned int mpeg2_words;  // of the whole words
    unsigned int crc32c;
    unsigned long long run[2];  // of 0x00, of 0xFF
    bool all_fill[2];           // every byte is that value
};

constexpr unsigned char kFills[2] = {0x00, 0xFF};

// How many bytes equal to b end the n bytes at p, 8 at a time where it can.
size_t trailing_run(const unsigned char* p, size_t n, unsigned char b)
{
    const uint64_t pattern = 0x0101010101010101ULL * b;
    size_t i = n;
    for (uint64_t w; i >= 8; i -= 8) {
        std::memcpy(&w, p + i - 8, 8);
        if (w != pattern)
            break;
    }
    while (i > 0 && p[i - 1] == b)
        i--;
    return n - i;
}

void update(BodyFacts* f, const unsigned char* p, size_t n)
{
    const int len = static_cast<int>(n);
    f->mpeg2 = crc32_mpeg2(p, len, f->mpeg2);
    if (f->only_mpeg2)
        return;
    f->mpeg2_words = crc32_mpeg2_words(p, len, f->mpeg2_words);
    f->crc32c = crc32c(p, len, f->crc32c);
    for (int k = 0; k < 2; k++) {
        const size_t run = trailing_run(p, n, kFills[k]);
        f->run[k] = run == n ? f->run[k] + n : run;
        f->all_fill[k] = f->all_fill[k] && run == n;
    }
}

void update_with_block(void* facts, const unsigned char* block, size_t size)
{
    update(static_cast<BodyFacts*>(facts), block, size);
}

// A stretch of the body read by one thread, from registers of 0 (the first
// from 0xFFFFFFFF), in blocks of whole words; an image's pieces through a
// block of its own (kBlockBytes at block).
struct BodyPiece {
    const ImageBytes* bytes;
    unsigned long long offset;
    unsigned long long length;
    BodyFacts facts;
    int error;
    unsigned char* block;
};

void* read_body_piece(void* argument)
{
    BodyPiece* piece = static_cast<BodyPiece*>(argument);
    const ImageBytes& bytes = *piece->bytes;
    if (bytes.data != nullptr) {
        for (unsigned long long at = 0; at < piece->length; at += kBlockBytes)
            update(&piece->facts, bytes.data + piece->offset + at,
                   static_cast<size_t>(std::min<unsigned long long>(kBlockBytes, piece->length - at)));
        return nullptr;
    }
    if (bytes.image != nullptr) {
        for (unsigned long long at = 0; at < piece->length; at += kBlockBytes) {
            const size_t n = static_cast<size_t>(std::min<unsigned long long>(kBlockBytes, piece->length - at));
            copy_image_bytes(bytes.image, piece->offset + at, piece->block, n);
            update(&piece->facts, piece->block, n);
        }
        return nullptr;
    }
    // Full blocks, whole words but for the last: a read that ends early
    // means the file changed.
    unsigned long long read = 0;
    piece->error = read_in_blocks(bytes.fd, static_cast<long long>(bytes.from + piece->offset), piece->length,
                                  update_with_block, &piece->facts, &read);
    if (piece->error == 0 && read != piece->length)
        piece->error = ESTALE;
    return nullptr;
}

// Reads the first `length` bytes in up to `parts` pieces of whole words at
// once and joins what each found: the CRCs from 0xFFFFFFFF, and the runs,
// through the pieces that are all fill (with only_mpeg2, that CRC alone).
int read_body(const ImageBytes& bytes, unsigned long long length, int parts, bool only_mpeg2, BodyFacts* facts)
{
    parts = std::max(1, std::min(parts, kMaxParts));
    unsigned char* blocks = nullptr;
    if (bytes.image != nullptr) {
        blocks = static_cast<unsigned char*>(std::malloc(kBlockBytes * static_cast<size_t>(parts)));
        if (blocks == nullptr)
            return ENOMEM;
    }
    BodyPiece pieces[kMaxParts];
    const unsigned long long each = length / static_cast<unsigned long long>(parts) / 4 * 4;
    for (int i = 0; i < parts; i++) {
        const unsigned long long offset = each * static_cast<unsigned long long>(i);
        const unsigned int start = i == 0 ? kAllOnes : 0;
        pieces[i] = BodyPiece{&bytes, offset, i == parts - 1 ? length - offset : each,
                          BodyFacts{only_mpeg2, start, start, start, {0, 0}, {true, true}}, 0,
                          blocks != nullptr ? blocks + kBlockBytes * static_cast<size_t>(i) : nullptr};
    }
    run_at_once(read_body_piece, pieces, sizeof pieces[0], parts);
    std::free(blocks);
    for (int i = 0; i < parts; i++)
        if (pieces[i].error != 0)
            return pieces[i].error;
    *facts = pieces[0].facts;
    for (int i = 1; i < parts; i++) {
        const BodyPiece& piece = pieces[i];
        // The words of a piece that ends in a partial word stop before it,
        // so the words' shift counts whole words only.
        const unsigned long long words_length = i == parts - 1 ? piece.length / 4 * 4 : piece.length;
        facts->mpeg2 = crc32_mpeg2_shift(facts->mpeg2, piece.length) ^ piece.facts.mpeg2;
        facts->mpeg2_words = crc32_mpeg2_shift(facts->mpeg2_words, words_length) ^ piece.facts.mpeg2_words;
        facts->crc32c = crc32c_shift(facts->crc32c, piece.length) ^ piece.facts.crc32c;
        for (int k = 0; k < 2; k++) {
            facts->run[k] = piece.facts.all_fill[k] ? facts->run[k] + piece.length : piece.facts.run[k];
            facts->all_fill[k] = facts->all_fill[k] && piece.facts.all_fill[k];
        }
    }
    return 0;
}

bool is_fill(unsigned char b) { return b == 0x00 || b == 0xFF; }

struct Trailer {
    unsigned int least_first;  // as tailsum stores it
    unsigned int most_first;
};

// Whether value is the trailer in either byte order; sets the order found.
bool matches(unsigned int value, const Trailer& t, Diagnosis* d, const char* code)
{
    if (value != t.least_first && value != t.most_first)
        return false;
    *d = Diagnosis{code, true, value != t.least_first, false, 0, 0, 0};
    return true;
}

// The variants of tailsum's CRC: initial register and final XOR are linear,
// so each follows from the CRC of the body, with no pass over the bytes.
bool diagnose_variants(unsigned int body_crc, unsigned long long body, const Trailer& t, Diagnosis* d)
{
    const unsigned int from_ones = soft_crc32_shift(kAllOnes, body) ^ body_crc;
    if (body_crc == t.most_first) {
        *d = Diagnosis{"byte-order", true, true, false, 0, 0, 0};
        return true;
    }
    return matches(from_ones ^ kAllOnes, t, d, "crc32-iso-hdlc") || matches(from_ones, t, d, "crc32-jamcrc") ||
           matches(body_crc ^ kAllOnes, t, d, "inverted");
}

bool diagnose_other_crcs(const BodyFacts& c, unsigned long long body, const Trailer& t, Diagnosis* d)
{
    return matches(c.mpeg2, t, d, "crc32-mpeg-2") ||
           (body % 4 == 0 && matches(c.mpeg2_words, t, d, "crc32-mpeg-2-words")) ||
           matches(c.mpeg2 ^ kAllOnes, t, d, "crc32-bzip2") || matches(c.crc32c ^ kAllOnes, t, d, "crc32-iscsi");
}

// The first `end` bytes, whose CRC is end_crc, end in `run` bytes `fill`.
// Looks for the image inside: the shortest prefix, from where the run
// starts to kFillInImage bytes into it, whose CRC is one of the wanted
// values (want_sealed: 0; else the trailer in either order), with at least
// one fill byte after it.
bool find_image_before_fill(unsigned long long end, unsigned int end_crc, unsigned char fill,
                            unsigned long long run, bool want_sealed, const Trailer& t,
                            unsigned long long min_length, const char* code, Diagnosis* d)
{
    if (!is_fill(fill))
        return false;
    // The CRC of the bytes before the run: the run fed after them gives end_crc.
    unsigned int crc = soft_crc32_unshift(end_crc ^ soft_crc32_repeated(fill, run, 0), run);
    for (unsigned long long i = 0; i < run && i <= kFillInImage; i++) {
        const unsigned long long length = end - run + i;
        if (length >= min_length) {
            const bool found = want_sealed ? crc == 0 : (crc == t.least_first || crc == t.most_first);
            if (found) {
                *d = Diagnosis{code, !want_sealed, !want_sealed && crc != t.least_first, true, length,
                               end - length, fill};
                return true;
            }
        }
        crc = soft_crc32_by_table(&fill, 1, crc);
    }
    return false;
}

// A sealed image followed by fill: the fill runs through the trailer into
// the body, where body_run bytes of it end the body, when all four trailer
// bytes are fill.
bool diagnose_padded_after_seal(unsigned long long length, unsigned int crc, const unsigned char* trailer,
                                unsigned long long body_run, const Trailer& t, Diagnosis* d)
{
    const unsigned char last = trailer[3];
    const unsigned long long in_trailer = trailing_run(trailer, 4, last);
    const unsigned long long run = in_trailer < 4 || !is_fill(last) ? in_trailer : 4 + body_run;
    return find_image_before_fill(length, crc, last, run, true, t, 5, "padded-after-seal", d);
}

}  // namespace

int diagnose_image(const ImageBytes& bytes, unsigned int crc, int parts, Diagnosis* d)
{
    *d = Diagnosis{nullptr, false, false, false, 0, 0, 0};
    const unsigned long long body = bytes.length - 4;
    unsigned char tail[5];  // the body's last byte and the trailer
    if (int error = read_image_bytes(bytes, body - 1, tail, 5))
        return error == ESTALE ? 0 : error;
    const unsigned char* trailer = tail + 1;
    const unsigned char reversed[4] = {trailer[3], trailer[2], trailer[1], trailer[0]};
    const Trailer t = {load_le32(trailer), load_le32(reversed)};
    // The whole file's CRC is the body's CRC with the trailer added and four
    // zero bytes fed.
    const unsigned int body_crc = soft_crc32_unshift(crc, 4) ^ t.least_first;
    BodyFacts facts;
    // An erased trailer (all 0xFF; all 0x00 after a sealed image leaves one
    // sealed) is what the bench sees most: erased flash, a sealed image
    // padded after sealing, an image programmed without its trailer. These
    // come before any CRC, whose match on FFFFFFFF would be a coincidence.
    const bool trailer_erased = t.least_first == kAllOnes;
    if (trailer_erased) {
        if (int error = read_body(bytes, body, parts, false, &facts))
            return error == ESTALE ? 0 : error;
        if (facts.all_fill[1]) {
            *d = Diagnosis{"erased", false, false, false, 0, 0, 0};
            return 0;
        }
        if (diagnose_padded_after_seal(bytes.length, crc, trailer, facts.run[1], t, d))
            return 0;
        *d = Diagnosis{"trailer-erased", false, false, true, body, 0, 0};
        return 0;
    }
    // Fill that ends in the trailer needs no read of the body. (A trailer
    // of 00000000 after a sealed image and zeros would leave the file sealed,
    // so the zeros of the body do not matter there.)
    if (diagnose_padded_after_seal(bytes.length, crc, trailer, 0, t, d))
        return 0;
    if (diagnose_variants(body_crc, body, t, d))
        return 0;
    if (int error = read_body(bytes, body, parts, false, &facts))
        return error == ESTALE ? 0 : error;
    if (diagnose_other_crcs(facts, body, t, d))
        return 0;
    find_image_before_fill(body, body_crc, tail[0], facts.run[tail[0] == 0xFF], false, t, 1, "crc-before-padding",
                           d);
    return 0;
}

int image_bytes_mpeg2(const ImageBytes& bytes, int parts, unsigned int* mpeg2)
{
    const LoadedImage* image = bytes.image;
    if (image == nullptr) {
        BodyFacts facts;
        const int error = read_body(bytes, bytes.length, parts, true, &facts);
        *mpeg2 = facts.mpeg2;
        return error;
    }
    // The pieces' bytes, and the fill between them from its length alone.
    unsigned int crc = kAllOnes;
    unsigned long long at = 0;
    for (const ImagePiece& p : image->pieces) {
        const unsigned long long offset = std::min(p.address - image->address, bytes.length);
        crc = crc32_mpeg2_repeated(image->fill, offset - at, crc);
        const unsigned long long n = std::min<unsigned long long>(p.size, bytes.length - offset);
        for (unsigned long long done = 0; done < n; done += kBlockBytes)
            crc = crc32_mpeg2(p.bytes + done, static_cast<int>(std::min<unsigned long long>(kBlockBytes, n - done)),
                              crc);
        at = offset + n;
    }
    *mpeg2 = crc32_mpeg2_repeated(image->fill, bytes.length - at, crc);
    return 0;
}

int diagnosis_parts_for(unsigned long long size)
{
    long parts = std::min<long>(kMaxParts, online_processors());
    if (size / kMinPartBytes < static_cast<unsigned long long>(parts))
        parts = static_cast<long>(size / kMinPartBytes);
    return static_cast<int>(std::max(1L, parts));
}

bool diagnose_sealed_twice(const unsigned char last8[8], unsigned long long length, Diagnosis* d)
{
    static const unsigned char zeros[4] = {0, 0, 0, 0};
    if (length < 9 || std::memcmp(last8 + 4, zeros, 4) != 0 || std::memcmp(last8, zeros, 4) == 0)
        return false;
    *d = Diagnosis{"sealed-twice", false, false, true, length - 4, 0, 0};
    return true;
}

std::string diagnosis_message(const Diagnosis& d)
{
    const std::string code = d.code;
    const std::string order = d.most_significant_first ? "most significant byte first" : "least significant byte first";
    char fill[128] = "";
    if (d.has_padding)
        std::snprintf(fill, sizeof fill, "%llu bytes followed by %llu fill bytes 0x%02X", d.length, d.fill_count,
                      d.fill);
    if (code == "erased")
        return "every byte is 0xFF, as erased flash reads: nothing was programmed; program the sealed image";
    if (code == "trailer-erased") {
        char length[32];
        std::snprintf(length, sizeof length, "%llu", d.length);
        return "the trailer is FFFFFFFF, as erased flash reads, after " + std::string(length) +
               " bytes that are not a sealed image: programmed without its trailer (from the unsealed ELF or "
               "HEX?); program the sealed image";
    }
    if (code == "dfu-suffix") {
        char length[32];
        std::snprintf(length, sizeof length, "%llu", d.length);
        return "the file ends in a DFU suffix (16 bytes with a CRC of its own) after an image of " +
               std::string(length) + " bytes: check it without --raw";
    }
    if (code == "byte-order")
        return "the trailer is the CRC stored most significant byte first: store it least significant byte first";
    if (code == "crc32-iso-hdlc")
        return "the trailer is the usual CRC-32 (as zlib, register from 0xFFFFFFFF, final XOR 0xFFFFFFFF), " +
               order + ": sealed by a usual CRC-32 tool; seal with tailsum";
    if (code == "crc32-jamcrc")
        return "the trailer is the CRC with the register from 0xFFFFFFFF and no final XOR (CRC-32/JAMCRC), " + order +
               ": start the register from 0; seal with tailsum";
    if (code == "inverted")
        return "the trailer is the CRC with a final XOR of 0xFFFFFFFF, " + order +
               ": store the CRC as it is; seal with tailsum";
    if (code == "crc32-mpeg-2")
        return "the trailer is the CRC-32/MPEG-2 of the bytes (0x04C11DB7 not reflected, register from 0xFFFFFFFF), " +
               order + ": another CRC; seal with tailsum";
    if (code == "crc32-mpeg-2-words")
        return "the trailer is the CRC-32/MPEG-2 of the image read as 32-bit little-endian words, as a "
               "microcontroller's CRC unit computes it, " +
               order + ": another CRC; seal with tailsum and check with its CRC on the device";
    if (code == "crc32-bzip2")
        return "the trailer is the CRC-32/BZIP2 (0x04C11DB7 not reflected, register from 0xFFFFFFFF, final XOR "
               "0xFFFFFFFF), " +
               order + ": another CRC; seal with tailsum";
    if (code == "crc32-iscsi")
        return "the trailer is the CRC-32C (Castagnoli, as iSCSI), " + order + ": another CRC; seal with tailsum";
    if (code == "padded-after-seal")
        return "a sealed image of " + std::string(fill) +
               ": pad before sealing (tailsum-pack --pad-to, or PAD_TO of tailsum_seal); for a readback of flash, "
               "check the image's bytes alone (tailsum-check --length " + std::to_string(d.length) + ")";
    if (code == "crc-before-padding")
        return "an image of " + std::string(fill) + ", then the CRC of the image without the fill, " + order +
               ": the CRC must cover the padding; pad before sealing";
    // sealed-twice
    char length[32];
    std::snprintf(length, sizeof length, "%llu", d.length);
    return "the trailer is 00000000 after a sealed image of " + std::string(length) +
           " bytes: sealed twice; seal once";
}
