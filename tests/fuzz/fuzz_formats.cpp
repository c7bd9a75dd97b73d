// libFuzzer target: the ELF, Intel HEX and S-record readers on any bytes,
// and, for what they accept, the writers read back to the same image; for
// an ELF file, also the ELF file for a debugger (its sections read back as
// the slot) and the search for a length field.
//
// Input layout: 1 byte choosing the reader (modulo 3: 0 ELF, 1 HEX, 2
// S-record), then the file's bytes.
#include "formats/elf_debug_image.h"
#include "formats/elf_image.h"
#include "formats/intel_hex.h"
#include "formats/srec.h"
#include "flat_image.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

void require(bool ok)
{
    if (!ok)
        std::abort();
}

// Small, so that a file placing bytes far apart is refused, not allocated.
const ImageLayout kLayout = {0xFF, 1 << 20, "the fuzzer's limit", 0};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size)
{
    if (size < 1)
        return 0;
    // Exactly sized, so that a read past the end is caught.
    std::vector<unsigned char> file(input + 1, input + size);
    LoadedImage image;
    ElfFile elf_file;
    ElfTarget target = plain_elf_target();
    std::string error;
    bool read = false;
    switch (input[0] % 3) {
    case 0:
        read = read_elf_file(file.data(), file.size(), "in", nullptr, 0, &elf_file, &error) &&
               read_elf_image(&elf_file, &kLayout, &image, &error);
        if (read)
            target = elf_file.target;
        break;
    case 1:
        read = read_intel_hex(file.data(), file.size(), "in", &kLayout, &image, &error);
        break;
    default:
        read = read_srec(file.data(), file.size(), "in", &kLayout, &image, nullptr, &error);
        require(!read || looks_like_srec(file.data(), file.size()) || file[0] == '\n' || file[0] == '\r');
        break;
    }
    if (!read) {
        require(!error.empty());
        return 0;
    }
    const FlatImage got = flat(image);
    require(!got.bytes.empty() && got.bytes.size() <= kLayout.span_limit);

    LoadedImage back;
    if (intel_hex_can_hold(got.address, got.bytes.size())) {
        std::vector<unsigned char> hex;
        ByteSink sink = vector_sink(&hex);
        require(write_intel_hex(got.address, got.bytes.data(), got.bytes.size(), &sink));
        require(read_intel_hex(hex.data(), hex.size(), "out", &kLayout, &back, &error));
        require(back.address == got.address && flat(back).bytes == got.bytes);
    }
    if (srec_can_hold(got.address, got.bytes.size())) {
        std::vector<unsigned char> srec;
        ByteSink sink = vector_sink(&srec);
        const unsigned long long entry = got.has_entry ? got.entry & 0xFFFFFFFF : 0;
        require(write_srec("fuzz", entry, got.address, got.bytes.data(), got.bytes.size(), &sink));
        SrecNotes notes;
        require(read_srec(srec.data(), srec.size(), "out", &kLayout, &back, &notes, &error));
        require(back.address == got.address && flat(back).bytes == got.bytes);
        require(back.has_entry && back.entry == entry && notes.header == "fuzz" && srec_termination_matches(&notes));
    }
    ElfFile back_elf;
    if (elf_can_hold(&target, got.address, got.bytes.size())) {
        std::vector<unsigned char> elf;
        ByteSink sink = vector_sink(&elf);
        require(write_elf_image(&target, got.entry, got.address, got.bytes.data(), got.bytes.size(), &sink));
        require(read_elf_file(elf.data(), elf.size(), "out", nullptr, 0, &back_elf, &error) &&
                read_elf_image(&back_elf, &kLayout, &back, &error));
        require(back.address == got.address && flat(back).bytes == got.bytes);
        require(back_elf.target.machine == target.machine && back_elf.target.elf_class == target.elf_class);
    }
    if (input[0] % 3 == 0) {
        // The slot: the image, 3 bytes of padding and a trailer.
        std::vector<unsigned char> slot = got.bytes;
        slot.resize(slot.size() + 3, kLayout.fill);
        slot.insert(slot.end(), {0x12, 0x34, 0x56, 0x78});
        SealedSlot sealed = {slot.data(), slot.size(), got.bytes.size(), got.address};
        std::vector<unsigned char> elf;
        ByteSink sink = vector_sink(&elf);
        ElfDebugLayout layout;
        error.clear();
        if (lay_out_elf_debug_image(&elf_file, &sealed, &layout, &error)) {
            require(write_elf_debug_image(&layout, &sink));
            const ImageLayout wide = {0xFF, (1 << 20) + 8, "the fuzzer's limit", 0};
            require(read_elf_file(elf.data(), elf.size(), "out", nullptr, 0, &back_elf, &error) &&
                    read_elf_image(&back_elf, &wide, &back, &error));
            require(back.address == got.address && flat(back).bytes == slot);
        } else {
            require(!error.empty());
        }
        size_t offset = 0;
        error.clear();
        if (find_elf_length_field(&elf_file, "length", &sealed, &offset, &error))
            require(offset + 4 <= got.bytes.size());
        else
            require(!error.empty());
    }
    return 0;
}
