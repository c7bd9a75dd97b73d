#include "image/check.h"
#include "files/file_crc.h"
#include "platform/file_helpers.h"
#include "crc/byte_order.h"
#include "crc/block_bytes.h"
#include "crc/soft_crc32.h"
#include "formats/dfu_suffix.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// A decoded image may span up to this many bytes from its lowest address.
constexpr unsigned long long kMostDecodedBytes = 1ULL << 30;


// The register after size bytes in memory, of any size, are fed into crc.
unsigned int crc_of_memory(const unsigned char* data, unsigned long long size, unsigned int crc = 0)
{
    constexpr unsigned long long kStep = 1ULL << 30;
    for (unsigned long long at = 0; at < size; at += kStep)
        crc = soft_crc32(data + at, static_cast<int>(std::min(kStep, size - at)), crc);
    return crc;
}

// The CRC from 0 of the first length bytes of an image (at most its size),
// its gaps holding fill: the pieces' bytes, and the fill between them from
// its length alone.
unsigned int crc_of_image(const LoadedImage* image, unsigned long long length, unsigned char fill)
{
    unsigned int crc = 0;
    unsigned long long at = 0;
    for (const ImagePiece& p : image->pieces) {
        const unsigned long long offset = std::min(p.address - image->address, length);
        crc = soft_crc32_repeated(fill, offset - at, crc);
        at = offset;
        const unsigned long long n = std::min<unsigned long long>(p.size, length - at);
        crc = crc_of_memory(p.bytes, n, crc);
        at += n;
    }
    return crc;
}

// The CRC from 0 of the first length bytes of what bytes holds in memory.
unsigned int crc_of_bytes(const ImageBytes& bytes, unsigned long long length)
{
    return bytes.image != nullptr ? crc_of_image(bytes.image, length, bytes.image->fill)
                                  : crc_of_memory(bytes.data, length);
}

// Whether a file of size bytes, whose CRC from 0 is file_crc and whose last
// 16 bytes are last16, ends in a DFU suffix with its CRC right; if so,
// *image_crc gets the CRC from 0 of the image before the suffix. Both CRCs
// follow from file_crc, with no more reading: the suffix's is the CRC of
// the bytes before its CRC field from 0xFFFFFFFF.
bool check_dfu_suffix(const unsigned char* last16, unsigned long long size, unsigned int file_crc,
                      unsigned int* image_crc)
{
    DfuSuffix suffix;
    if (size <= kDfuSuffixBytes || !read_dfu_suffix(last16, &suffix))
        return false;
    const unsigned long long before_crc = size - 4;
    const unsigned int crc_before = soft_crc32_unshift(file_crc, 4) ^ load_le32(last16 + 12);
    if ((soft_crc32_shift(0xFFFFFFFFu, before_crc) ^ crc_before) != suffix.crc)
        return false;
    *image_crc = soft_crc32_unshift(crc_before ^ soft_crc32_by_table(last16, 12, 0), 12);
    return true;
}

// Reads the image of the file in data, of a format with a reader.
bool decode(ImageFormat format, const unsigned char* data, size_t size, const char* name, unsigned char fill,
            LoadedImage* image, std::string* error)
{
    const ImageLayout layout = {fill, kMostDecodedBytes, "the 1 GiB that tailsum-check decodes", 0};
    return image_format_info(format)->read(data, size, name, &layout, image, error);
}

// What a file's bytes hold, as the check takes them.
struct TakenImage {
    ImageFormat format;         // what the image was found in (raw for its own bytes, but for DFU)
    size_t decoded_size;        // of the file's bytes that the image was decoded from; 0: its own bytes
    unsigned long long length;  // of its own bytes: all of them, or those before a DFU suffix
    unsigned int crc;           // the CRC from 0 of those
};

// The image of the file in data, of format, whose CRC from 0 is file_crc:
// decoded into *image, its gaps holding fill (a file_sealed file, sealed
// as raw bytes, ends in a trailer that its format does not hold: then the
// bytes before it, when only those decode), else the file's own bytes, less
// a DFU suffix whose CRC is right. False, with *error, for a file that
// neither decodes nor is file_sealed (then its own bytes are its image).
bool take_image(const unsigned char* data, size_t size, const char* name, ImageFormat format, unsigned int file_crc,
                bool file_sealed, unsigned char fill, LoadedImage* image, TakenImage* taken, std::string* error)
{
    *taken = TakenImage{ImageFormat::raw, 0, size, file_crc};
    if (format == ImageFormat::dfu) {
        unsigned int image_crc;
        if (check_dfu_suffix(data + size - kDfuSuffixBytes, size, file_crc, &image_crc))
            *taken = TakenImage{format, 0, size - kDfuSuffixBytes, image_crc};
        return true;
    }
    if (format == ImageFormat::raw)
        return true;
    if (decode(format, data, size, name, fill, image, error))
        taken->decoded_size = size;
    else if (file_sealed && decode(format, data, size - 4, name, fill, image, error))
        taken->decoded_size = size - 4;
    if (taken->decoded_size != 0 || !file_sealed)
        taken->format = format;
    return taken->decoded_size != 0 || file_sealed;
}

// The usual fills of the gaps between an image's pieces: erased flash, and
// zeros.
constexpr unsigned char kUsualFills[2] = {0xFF, 0x00};

// Whether the image (its first --length bytes, with that option) is sealed
// with its gaps as a usual fill other than the one asked for; *fill gets
// that fill. An image without gaps is the same with any fill, so only one
// with gaps can be.
bool sealed_with_other_fill(const LoadedImage* image, const CheckOptions& o, unsigned char* fill)
{
    for (unsigned char other : kUsualFills) {
        const unsigned long long length = o.has_length ? o.length : image->size;
        if (other != o.fill && length >= kMinImageBytes && crc_of_image(image, length, other) == 0) {
            *fill = other;
            return true;
        }
    }
    return false;
}

void set_problem(const char* code, const std::string& text, CheckResult* r)
{
    r->verdict = CheckVerdict::not_sealed;
    r->diagnosis.code = code;
    r->problem = text;
}

// A file shorter than --length asks for.
void report_short(unsigned long long length, const CheckOptions& o, CheckResult* r)
{
    r->length = length;
    r->has_last8 = false;
    set_problem("shorter-than-length",
                format_text("the image holds %llu bytes, fewer than the %llu of --length", length, o.length), r);
}

void start_result(CheckResult* r)
{
    *r = CheckResult{CheckVerdict::unreadable, 0, ImageFormat::raw, false, 0, 0, 0, {}, false,
                     Diagnosis{nullptr, false, false, false, 0, 0, 0}, std::string(), false, false, 0, false, 0};
}

void set_unreadable(int error, CheckResult* r)
{
    start_result(r);
    r->error = error;
}

// The verdict on the image of length bytes whose CRC from 0 is crc.
void set_verdict(unsigned long long length, unsigned int crc, CheckResult* r)
{
    r->length = length;
    r->crc = crc;
    r->verdict = length >= kMinImageBytes && crc == 0 ? CheckVerdict::sealed : CheckVerdict::not_sealed;
}

// The verdict on the image at bytes, whose CRC from 0 is crc and whose last
// bytes are in r->last8, and its diagnosis (reading it again in up to
// `parts` pieces) unless none is wanted.
void judge(const ImageBytes& bytes, unsigned int crc, int parts, const CheckOptions& o, CheckResult* r)
{
    set_verdict(bytes.length, crc, r);
    if (!o.diagnose || bytes.length < kMinImageBytes)
        return;
    if (r->verdict == CheckVerdict::sealed) {
        if (r->has_last8)
            diagnose_sealed_twice(r->last8, r->length, &r->diagnosis);
    } else if (const int error = diagnose_image(bytes, crc, parts, &r->diagnosis)) {
        if (error == ENOMEM)
            return set_unreadable(ENOMEM, r);
        r->diagnosis.code = nullptr;
        return;
    }
    r->diagnosed = true;
}

// With options.mpeg2, the CRC-32/MPEG-2 of the bytes judged, read again in
// up to `parts` pieces; none when they cannot be read again (a stream) or
// the read fails.
void add_mpeg2(const ImageBytes& bytes, int parts, const CheckOptions& o, CheckResult* r)
{
    unsigned int mpeg2;
    const bool readable = bytes.data != nullptr || bytes.image != nullptr || bytes.fd >= 0;
    if (o.mpeg2 && readable && r->verdict != CheckVerdict::unreadable && image_bytes_mpeg2(bytes, parts, &mpeg2) == 0) {
        r->has_mpeg2 = true;
        r->mpeg2 = mpeg2;
    }
}

// With --raw, a file that fails and ends in a valid DFU suffix is said to:
// the suffix's CRC would otherwise read as a CRC mistake (JAMCRC).
void diagnose_dfu_suffix(const unsigned char* last16, const CheckOptions& o, CheckResult* r)
{
    unsigned int image_crc;
    if (o.diagnose && r->verdict == CheckVerdict::not_sealed &&
        check_dfu_suffix(last16, r->length, r->crc, &image_crc))
        r->diagnosis = Diagnosis{"dfu-suffix", false, false, true, r->length - kDfuSuffixBytes, 0, 0};
}

// The last up to 8 of the first length bytes of what bytes holds in memory.
void keep_last8(const ImageBytes& bytes, unsigned long long length, CheckResult* r)
{
    const size_t n = static_cast<size_t>(std::min<unsigned long long>(8, length));
    std::memset(r->last8, 0, 8);
    read_image_bytes(bytes, length - n, r->last8 + 8 - n, n);
    r->has_last8 = true;
}

// A regular file of size bytes, from its start.
void check_regular_file(int fd, unsigned long long size, const char* name, const CheckOptions& o, CheckResult* r)
{
    unsigned char head[kImageFormatHeadBytes];
    unsigned char last16[kDfuSuffixBytes];
    const size_t head_size = static_cast<size_t>(std::min<unsigned long long>(sizeof head, size));
    const bool has_last16 = size > kDfuSuffixBytes;
    const long long got_head = read_fully(fd, head, head_size, 0);
    const long long got_last16 =
        has_last16 ? read_fully(fd, last16, sizeof last16, static_cast<long long>(size - kDfuSuffixBytes)) : 0;
    if (got_head < 0 || got_last16 < 0)
        return set_unreadable(errno, r);
    if (got_head != static_cast<long long>(head_size) || (has_last16 && got_last16 != kDfuSuffixBytes))
        return set_unreadable(ESTALE, r);
    const ImageFormat format =
        o.raw ? ImageFormat::raw : image_format_of(head, head_size, has_last16 ? last16 : nullptr, size);
    if (format != ImageFormat::raw && format != ImageFormat::dfu) {
        // A file to decode: read whole, up to 4 GiB (or half the address
        // space), which no image of 1 GiB needs.
        if (size > std::min<unsigned long long>(kMostDecodedBytes * 4, SIZE_MAX / 2))
            return set_unreadable(EFBIG, r);
        std::vector<unsigned char> bytes;
        try {
            bytes.resize(static_cast<size_t>(size));
        } catch (const std::bad_alloc&) {
            return set_unreadable(ENOMEM, r);
        }
        const long long got = read_fully(fd, bytes.data(), bytes.size(), 0);
        if (got < 0)
            return set_unreadable(errno, r);
        return check_image_bytes(bytes.data(), static_cast<size_t>(got), name, o, r);
    }
    // The image: the whole file, or without a DFU suffix whose CRC, which
    // needs the whole file read, is right; then its first --length bytes.
    unsigned long long length = size;
    unsigned int crc = 0;
    const bool whole_read = format == ImageFormat::dfu || !o.has_length;
    if (whole_read) {
        if (int error = crc_of_regular_file(fd, size, crc_parts_for(size), &length, &crc))
            return set_unreadable(error, r);
        unsigned int image_crc;
        if (format == ImageFormat::dfu && length == size && check_dfu_suffix(last16, length, crc, &image_crc)) {
            r->format = ImageFormat::dfu;
            length -= kDfuSuffixBytes;
            crc = image_crc;
        }
    }
    if (o.has_length) {
        if (length < o.length)
            return report_short(length, o, r);
        if (!whole_read || length > o.length) {
            if (int error = crc_of_file_start(fd, o.length, crc_parts_for(o.length), &length, &crc))
                return set_unreadable(error, r);
            if (length < o.length)
                return report_short(length, o, r);
        }
    }
    const size_t n = static_cast<size_t>(std::min<unsigned long long>(8, length));
    std::memset(r->last8, 0, 8);
    r->has_last8 = read_fully(fd, r->last8 + 8 - n, n, static_cast<long long>(length - n)) ==
                   static_cast<long long>(n);
    const ImageBytes bytes = {nullptr, fd, 0, length, nullptr};
    judge(bytes, crc, diagnosis_parts_for(length), o, r);
    if (o.raw && has_last16 && length == size)
        diagnose_dfu_suffix(last16, o, r);
    add_mpeg2(bytes, diagnosis_parts_for(length), o, r);
}

// Any other file, as a stream from where it stands: from, when a regular
// file, is that offset, to read it again for a diagnosis.
void check_stream(int fd, bool regular, unsigned long long from, const char* name, const CheckOptions& o,
                  CheckResult* r)
{
    unsigned char* kept = nullptr;
    unsigned long long length = 0;
    unsigned int crc = 0;
    if (int error = crc_of_stream_kept(fd, kKeptStreamBytes, &kept, r->last8, &length, &crc))
        return set_unreadable(error, r);
    if (kept != nullptr) {
        check_image_bytes(kept, static_cast<size_t>(length), name, o, r);
        std::free(kept);
        return;
    }
    // Too long to keep: the raw bytes, read again from the file if they
    // can be.
    r->has_last8 = true;
    if (o.has_length)
        return set_unreadable(EFBIG, r);
    if (regular) {
        const ImageBytes bytes = {nullptr, fd, from, length, nullptr};
        judge(bytes, crc, diagnosis_parts_for(length), o, r);
        add_mpeg2(bytes, diagnosis_parts_for(length), o, r);
    } else {
        CheckOptions without_cause = o;
        without_cause.diagnose = false;
        judge(ImageBytes{nullptr, -1, 0, length, nullptr}, crc, 1, without_cause, r);
    }
}

// check_image_bytes, whose allocations may fail: a decoded image is its
// pieces, the gaps costing no memory.
void check_bytes_in_memory(const unsigned char* data, size_t size, const char* name, const CheckOptions& o,
                           CheckResult* r)
{
    start_result(r);
    const ImageFormat format =
        o.raw ? ImageFormat::raw
              : image_format_of(data, std::min(size, kImageFormatHeadBytes),
                                size > kDfuSuffixBytes ? data + size - kDfuSuffixBytes : nullptr, size);
    const unsigned int file_crc = crc_of_memory(data, size);
    const bool file_sealed = !o.has_length && size >= kMinImageBytes && file_crc == 0;
    LoadedImage image = {};
    TakenImage taken;
    std::string error;
    const char* words = image_format_info(format)->words;
    if (!take_image(data, size, name, format, file_crc, file_sealed, o.fill, &image, &taken, &error)) {
        r->format = format;
        r->length = size;
        return set_problem("malformed", std::string("not a valid ") + words + " file: " + error, r);
    }
    r->format = taken.format;
    const size_t decoded_size = taken.decoded_size;
    ImageBytes bytes = {data, -1, 0, taken.length, nullptr};
    unsigned int crc = taken.crc;
    int parts = 1;
    if (decoded_size != 0) {
        r->has_address = true;
        r->address = image.address;
        bytes = ImageBytes{nullptr, -1, 0, image.size, &image};
        crc = crc_of_image(&image, image.size, image.fill);
        parts = diagnosis_parts_for(image.size);
    }
    if (o.has_length) {
        if (bytes.length < o.length)
            return report_short(bytes.length, o, r);
        bytes.length = o.length;
        crc = crc_of_bytes(bytes, bytes.length);
    }
    keep_last8(bytes, bytes.length, r);
    set_verdict(bytes.length, crc, r);
    add_mpeg2(bytes, parts, o, r);
    if (decoded_size != 0 && r->verdict == CheckVerdict::not_sealed && o.diagnose) {
        // Before any mix-up of the image's bytes: gaps sealed with another
        // fill than the one asked for, or the file's own bytes sealed instead
        // of its image.
        unsigned char fill;
        if (sealed_with_other_fill(&image, o, &fill)) {
            r->has_checks_with_fill = true;
            r->checks_with_fill = fill;
            r->diagnosed = true;
            return;
        }
        if (file_sealed) {
            set_problem("sealed-as-raw",
                        std::string("the file's own bytes are sealed as raw bytes (as tailsum seals a file), but "
                                    "not the ") +
                            words + " image it holds: a programmer loading it as " + words +
                            " writes no trailer; seal the image with tailsum-pack",
                        r);
            r->diagnosed = true;
            return;
        }
    }
    judge(bytes, crc, parts, o, r);
    if (o.raw && bytes.length == size && size > kDfuSuffixBytes)
        diagnose_dfu_suffix(data + size - kDfuSuffixBytes, o, r);
}

}  // namespace

CheckOptions default_check_options() { return CheckOptions{false, 0xFF, false, 0, true, false}; }

void check_image_bytes(const unsigned char* data, size_t size, const char* name, const CheckOptions& o,
                       CheckResult* r)
{
    try {
        check_bytes_in_memory(data, size, name, o, r);
    } catch (const std::bad_alloc&) {
        set_unreadable(ENOMEM, r);
    } catch (const std::length_error&) {
        // A vector asked for more than this host can address.
        set_unreadable(ENOMEM, r);
    }
}

void check_image_descriptor(int fd, const char* name, const CheckOptions& o, CheckResult* r)
{
    start_result(r);
    FileStatus st;
    const bool regular = status_of_descriptor(fd, &st) && S_ISREG(st.st_mode);
    const off_t at = regular ? lseek(fd, 0, SEEK_CUR) : -1;
    if (regular && at == 0)
        return check_regular_file(fd, static_cast<unsigned long long>(st.st_size), name, o, r);
    check_stream(fd, regular && at > 0, static_cast<unsigned long long>(std::max<off_t>(at, 0)), name, o, r);
}

void check_image_path(const char* path, const CheckOptions& o, CheckResult* r)
{
    const int fd = open_file(path, O_RDONLY);
    if (fd < 0)
        return set_unreadable(errno, r);
    check_image_descriptor(fd, path, o, r);
    close(fd);
}

void check_memory_image(const ImageBytes& bytes, unsigned long long address, const CheckOptions& o, CheckResult* r)
{
    start_result(r);
    r->has_address = true;
    r->address = address;
    keep_last8(bytes, bytes.length, r);
    const int parts = diagnosis_parts_for(bytes.length);
    judge(bytes, crc_of_bytes(bytes, bytes.length), parts, o, r);
    add_mpeg2(bytes, parts, o, r);
}

namespace {

// Reads fd from where it stands to its end into *bytes, up to the 4 GiB
// that read_file_image takes.
int read_to_end(int fd, std::vector<unsigned char>* bytes)
{
    constexpr unsigned long long kMostBytes = std::min<unsigned long long>(kMostDecodedBytes * 4, SIZE_MAX / 2);
    FileStatus st;
    if (status_of_descriptor(fd, &st) && S_ISREG(st.st_mode) && st.st_size > 0) {
        if (static_cast<unsigned long long>(st.st_size) > kMostBytes)
            return EFBIG;
        bytes->reserve(static_cast<size_t>(st.st_size) + kBlockBytes);
    }
    for (;;) {
        const size_t at = bytes->size();
        if (at > kMostBytes)
            return EFBIG;
        bytes->resize(at + kBlockBytes);
        const long long got = read_from(fd, bytes->data() + at, kBlockBytes, -1);
        bytes->resize(at + static_cast<size_t>(std::max(got, 0LL)));
        if (got < 0)
            return errno;
        if (got == 0)
            return 0;
    }
}

}  // namespace

int read_file_image(const char* path, unsigned char fill, FileImage* out, std::string* problem)
{
    out->format = ImageFormat::raw;
    out->file.clear();
    out->has_address = false;
    out->image = LoadedImage{};
    const int fd = open_file(path, O_RDONLY);
    if (fd < 0)
        return errno;
    int error;
    try {
        error = read_to_end(fd, &out->file);
    } catch (const std::bad_alloc&) {
        error = ENOMEM;
    } catch (const std::length_error&) {
        error = ENOMEM;
    }
    close(fd);
    if (error != 0)
        return error;
    const unsigned char* data = out->file.data();
    const size_t size = out->file.size();
    const ImageFormat format = image_format_of(data, std::min(size, kImageFormatHeadBytes),
                                               size > kDfuSuffixBytes ? data + size - kDfuSuffixBytes : nullptr, size);
    const unsigned int file_crc = crc_of_memory(data, size);
    TakenImage taken;
    try {
        if (!take_image(data, size, path, format, file_crc, size >= kMinImageBytes && file_crc == 0, fill,
                        &out->image, &taken, problem)) {
            out->format = format;
            *problem = std::string("not a valid ") + image_format_info(format)->words + " file: " + *problem;
            return -1;
        }
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
    out->format = taken.format;
    out->has_address = taken.decoded_size != 0;
    if (!out->has_address) {
        out->image = LoadedImage{};
        if (taken.length > 0)
            out->image.pieces.push_back(ImagePiece{0, data, static_cast<size_t>(taken.length), 0});
        out->image.size = taken.length;
    }
    out->image.fill = fill;
    return 0;
}
