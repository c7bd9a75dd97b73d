// The check of a slot of a target's memory (see remote_check.h): the file
// to compare with placed over the slot, the server's qCRC tested on a
// sample before it is trusted, the slot read and judged as a file's bytes,
// and the words for what went wrong.
#include "image/remote_check.h"

#include "crc/soft_crc32.h"
#include "image/check_fields.h"
#include "image/diagnosis.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <new>
#include <stdexcept>
#include <vector>

namespace {

// The file's image over the slot: its pieces as far as they lie in the
// slot, at their addresses (a file's own bytes from the slot's first
// address on), the fill elsewhere; and whether it has bytes below the slot
// or past its end.
struct SlotView {
    LoadedImage image;               // address and size the slot's
    bool before = false;             // the image starts below the slot, at start
    unsigned long long start = 0;
    bool beyond = false;             // the image goes on past the slot's end
};

void place_over_slot(const FileImage& file, const RemoteCheckOptions& o, SlotView* view)
{
    view->image.address = o.address;
    view->image.size = o.length;
    view->image.fill = o.fill;
    for (const ImagePiece& p : file.image.pieces) {
        // Offsets from the slot's first address: no sum can pass 2^64.
        const unsigned long long at = file.has_address ? p.address : o.address + p.address;
        unsigned long long skip = 0;
        if (at < o.address) {
            if (!view->before)
                view->start = at;
            view->before = true;
            skip = o.address - at;
            if (skip >= p.size)
                continue;
        }
        const unsigned long long offset = at + skip - o.address;
        if (offset >= o.length) {
            view->beyond = true;
            continue;
        }
        const unsigned long long size = std::min<unsigned long long>(p.size - skip, o.length - offset);
        view->beyond = view->beyond || size < p.size - skip;
        view->image.pieces.push_back(
            ImagePiece{o.address + offset, p.bytes + skip, static_cast<size_t>(size), p.origin});
    }
}

// The first offset where the slot's bytes differ from what the view holds
// there; o.length when none does. *in_fill: the view has only fill there.
unsigned long long first_difference_of(const unsigned char* slot, const LoadedImage& view, bool* in_fill)
{
    unsigned long long at = 0;
    for (const ImagePiece& p : view.pieces) {
        const unsigned long long offset = p.address - view.address;
        for (; at < offset; at++)
            if (slot[at] != view.fill) {
                *in_fill = true;
                return at;
            }
        const std::pair<const unsigned char*, const unsigned char*> mismatch =
            std::mismatch(p.bytes, p.bytes + p.size, slot + offset);
        if (mismatch.first != p.bytes + p.size) {
            *in_fill = false;
            return offset + static_cast<unsigned long long>(mismatch.first - p.bytes);
        }
        at = offset + p.size;
    }
    for (; at < view.size; at++)
        if (slot[at] != view.fill) {
            *in_fill = true;
            return at;
        }
    return view.size;
}

// Compares the slot read whole with the view, lowest address first.
void compare_with_view(const unsigned char* slot, const SlotView& view, const RemoteCheckOptions& o,
                       ExpectComparison* e)
{
    e->verdict = ExpectVerdict::different;
    if (view.before) {
        e->difference = DifferenceKind::before_slot;
        e->first_difference = view.start;
        return;
    }
    bool in_fill = false;
    const unsigned long long at = first_difference_of(slot, view.image, &in_fill);
    if (at < o.length) {
        unsigned char expected;
        copy_image_bytes(&view.image, at, &expected, 1);
        e->difference = DifferenceKind::byte;
        e->first_difference = o.address + at;
        e->device_byte = slot[at];
        e->expected_byte = expected;
        e->expected_fill = in_fill;
    } else if (view.beyond) {
        e->difference = DifferenceKind::beyond_slot;
        e->first_difference = o.address + o.length;
    } else {
        e->verdict = ExpectVerdict::same;
    }
}

CheckOptions judging_options(const RemoteCheckOptions& o)
{
    CheckOptions check = default_check_options();
    check.raw = true;
    check.diagnose = o.diagnose;
    check.mpeg2 = true;
    return check;
}

void set_unreadable_slot(int error, RemoteCheckResult* r)
{
    r->slot = CheckResult{};
    r->slot.verdict = CheckVerdict::unreadable;
    r->slot.error = error;
}

// Reads length bytes at address into out, counting them. False with
// r->error set.
bool read_slot(RemoteClient* client, unsigned long long address, size_t length, unsigned char* out,
               RemoteCheckResult* r)
{
    if (!remote_read_memory(client, address, length, out, &r->error)) {
        r->bytes_read += r->error.address - address;
        set_unreadable_slot(0, r);
        return false;
    }
    r->bytes_read += length;
    return true;
}

// Whether the server's qCRC says that the slot holds the view: after its
// CRC of the slot's first kCrcSampleBytes agreed with a read of them (kept
// in *slot), its CRC of the whole slot is the view's. False to read the
// slot instead, or with r->error set when the connection failed.
bool same_by_crc(RemoteClient* client, const SlotView& view, const RemoteCheckOptions& o,
                 std::vector<unsigned char>* slot, RemoteCheckResult* r)
{
    const size_t sample = static_cast<size_t>(kCrcSampleBytes);
    slot->resize(sample);
    if (!read_slot(client, o.address, sample, slot->data(), r))
        return false;
    unsigned int crc = 0;
    bool supported = false;
    RemoteError error;
    for (unsigned long long length : {kCrcSampleBytes, o.length}) {
        if (!remote_crc(client, o.address, length, &crc, &supported, &error)) {
            // An answer that is no CRC leaves the slot to be read; a
            // connection that ended, timed out or failed ends the check.
            if (error.kind == RemoteErrorKind::timed_out || error.kind == RemoteErrorKind::closed ||
                error.kind == RemoteErrorKind::io_failed) {
                r->error = error;
                set_unreadable_slot(0, r);
            } else {
                r->crc = CrcUse::refused;
            }
            return false;
        }
        if (!supported) {
            r->crc = CrcUse::unsupported;
            return false;
        }
        if (length == kCrcSampleBytes) {
            if (crc != crc32_mpeg2(slot->data(), static_cast<int>(sample), 0xFFFFFFFFu)) {
                r->crc = CrcUse::disagreed;
                return false;
            }
            r->crc = CrcUse::trusted;
        }
    }
    unsigned int expected = 0;
    if (image_bytes_mpeg2(ImageBytes{nullptr, -1, 0, o.length, &view.image}, 1, &expected) != 0 || crc != expected)
        return false;
    r->expect.verdict = ExpectVerdict::same;
    r->expect.by_crc = true;
    return true;
}

void check_slot(RemoteClient* client, const FileImage* file, const RemoteCheckOptions& o, RemoteCheckResult* r)
{
    SlotView view;
    if (file != nullptr)
        place_over_slot(*file, o, &view);
    const CheckOptions judging = judging_options(o);
    std::vector<unsigned char> slot;
    try {
        // The slot read through qCRC: what the device holds is the view's bytes.
        if (file != nullptr && !view.before && !view.beyond && o.length > kCrcSampleBytes &&
            same_by_crc(client, view, o, &slot, r))
            return check_memory_image(ImageBytes{nullptr, -1, 0, o.length, &view.image}, o.address, judging,
                                      &r->slot);
        if (r->error.kind != RemoteErrorKind::none)
            return;
        if (o.length > SIZE_MAX)
            return set_unreadable_slot(ENOMEM, r);
        const size_t have = slot.size();
        slot.resize(static_cast<size_t>(o.length));
        if (!read_slot(client, o.address + have, slot.size() - have, slot.data() + have, r))
            return;
        check_memory_image(ImageBytes{slot.data(), -1, 0, o.length, nullptr}, o.address, judging, &r->slot);
        if (file != nullptr)
            compare_with_view(slot.data(), view, o, &r->expect);
    } catch (const std::bad_alloc&) {
        set_unreadable_slot(ENOMEM, r);
    } catch (const std::length_error&) {
        set_unreadable_slot(ENOMEM, r);
    }
}

// Reads the file to compare with into *file; false with r set when it
// cannot be read or decoded.
bool read_expected(const RemoteCheckOptions& o, FileImage* file, RemoteCheckResult* r)
{
    const int error = read_file_image(o.expect, o.fill, file, &r->expect.problem);
    r->expect.format = file->format;
    if (error == 0)
        return true;
    r->expect.verdict = ExpectVerdict::unreadable;
    r->expect.error = error > 0 ? error : 0;
    set_unreadable_slot(0, r);
    return false;
}

void start_remote_result(RemoteCheckResult* r)
{
    *r = RemoteCheckResult{};
    set_unreadable_slot(0, r);
}

std::string address_text(unsigned long long address)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%08llX", address);
    return text;
}

// What the client asked for, as the messages name it.
std::string request_words(const RemoteError& e)
{
    const std::string range = std::to_string(e.length) + " bytes at " + address_text(e.address);
    switch (e.request) {
    case RemoteRequest::none: return "connecting";
    case RemoteRequest::supported: return "its first request (qSupported)";
    case RemoteRequest::no_ack_mode: return "the request to leave out acknowledgements (QStartNoAckMode)";
    case RemoteRequest::stop_reason: return "the question why the target stopped (?)";
    case RemoteRequest::read_memory: return "the read of " + range;
    case RemoteRequest::crc: return "the CRC of " + range + " (qCRC)";
    case RemoteRequest::detach: return "the detach (D)";
    }
    return "a request";
}

// What a failed connection could not do, and to what.
std::string connect_words(const RemoteError& e, const char* target)
{
    const std::string name = target;
    switch (e.system.step) {
    case ConnectionStep::resolve: return "cannot find the host of " + name + ": " + e.system.words;
    case ConnectionStep::open_device: return "cannot open the serial device " + name + ": " + e.system.words;
    case ConnectionStep::set_up_device: return "cannot set up " + name + " as a serial line: " + e.system.words;
    default: return "cannot connect to " + name + ": " + e.system.words;
    }
}

}  // namespace

void check_remote_with(RemoteClient* client, const RemoteCheckOptions& options, RemoteCheckResult* result)
{
    start_remote_result(result);
    FileImage file;
    if (options.expect != nullptr && !read_expected(options, &file, result))
        return;
    check_slot(client, options.expect != nullptr ? &file : nullptr, options, result);
}

void check_remote(const RemoteCheckOptions& options, RemoteCheckResult* result)
{
    start_remote_result(result);
    FileImage file;
    if (options.expect != nullptr && !read_expected(options, &file, result))
        return;
    RemoteClient* client = open_remote(RemoteOptions{options.target, options.timeout_ms}, &result->error);
    if (client == nullptr)
        return;
    check_slot(client, options.expect != nullptr ? &file : nullptr, options, result);
    result->detach = close_remote(client);
}

bool remote_check_passed(const RemoteCheckResult& r)
{
    return r.slot.verdict == CheckVerdict::sealed &&
           (r.expect.verdict == ExpectVerdict::none || r.expect.verdict == ExpectVerdict::same);
}

std::string remote_error_message(const RemoteError& e, const RemoteCheckOptions& o)
{
    const std::string request = request_words(e);
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%g", o.timeout_ms / 1000.0);
    switch (e.kind) {
    case RemoteErrorKind::none: return std::string();
    case RemoteErrorKind::connect_failed: return connect_words(e, o.target);
    case RemoteErrorKind::io_failed:
        return "the connection to " + std::string(o.target) + " failed during " + request + ": " + e.system.words;
    case RemoteErrorKind::timed_out:
        return "the server did not answer " + request + " within " + seconds + " s (" + o.timeout_name + ")";
    case RemoteErrorKind::closed: return "the server closed the connection during " + request;
    case RemoteErrorKind::error_reply: {
        char code[16] = "an error";
        if (e.reply_code >= 0)
            std::snprintf(code, sizeof code, "E%02X", e.reply_code);
        std::string words = "the server answered " + std::string(code) + " to " + request;
        if (e.request == RemoteRequest::read_memory)
            words += ": it cannot read memory there (is " + address_text(e.address) + " mapped on this target?)";
        return words;
    }
    case RemoteErrorKind::bad_checksum:
        return "the server's answers to " + request +
               " failed their checksum again and again (a noisy line, or the serial device's speed?)";
    case RemoteErrorKind::refused: return "the server refused " + request + " again and again";
    case RemoteErrorKind::unexpected_reply:
        return "the server answered '" + e.reply + "' to " + request +
               ", which is no answer to it";
    }
    return std::string();
}

std::string expect_message(const RemoteCheckResult& r, const RemoteCheckOptions& o)
{
    const ExpectComparison& e = r.expect;
    const std::string file = o.expect != nullptr ? o.expect : "";
    if (e.verdict == ExpectVerdict::unreadable)
        return file + ": " + (e.error != 0 ? std::string(unreadable_reason(e.error)) : e.problem);
    if (e.verdict != ExpectVerdict::different)
        return std::string();
    const std::string at = address_text(e.first_difference);
    char bytes[160];
    switch (e.difference) {
    case DifferenceKind::byte:
        std::snprintf(bytes, sizeof bytes, "the device holds 0x%02X where the image %s 0x%02X", e.device_byte,
                      e.expected_fill ? "has no byte, only the fill" : "holds", e.expected_byte);
        return "the slot differs from the image of " + file + " first at " + at + ": " + bytes;
    case DifferenceKind::before_slot:
        return "the image of " + file + " starts at " + at + ", below the slot at " + address_text(o.address) +
               " (--address)";
    case DifferenceKind::beyond_slot:
        return "the image of " + file + " goes on past the slot's end at " + at + ": it is larger than the " +
               std::to_string(o.length) + " bytes of the slot (--length)";
    }
    return std::string();
}
