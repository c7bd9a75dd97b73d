// Writes the ELF file for a debugger of a sealed slot, for the device
// scripts: the input ELF, the slot that tailsum-pack made of it, and the
// output; with a symbol name, first prints the slot offset of that length
// field.
//
// usage: seal_for_debugger INPUT.elf SLOT OUTPUT.elf [LENGTH-SYMBOL]
#include "formats/elf_debug_image.h"
#include "formats/elf_image.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

std::vector<unsigned char> read_whole(const char* path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool write_to_file(void* context, const unsigned char* data, size_t size)
{
    return std::fwrite(data, 1, size, static_cast<FILE*>(context)) == size;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 4 && argc != 5) {
        std::fprintf(stderr, "usage: seal_for_debugger INPUT.elf SLOT OUTPUT.elf [LENGTH-SYMBOL]\n");
        return 2;
    }
    std::vector<unsigned char> input = read_whole(argv[1]), slot = read_whole(argv[2]);
    const ImageLayout layout = {0xFF, slot.size(), "the slot"};
    LoadedImage image;
    ElfFacts facts;
    std::string error;
    if (!read_elf_image(input.data(), input.size(), argv[1], &layout, nullptr, 0, &image, &facts, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    SealedSlot sealed = {slot.data(), slot.size(), image.bytes.size(), image.address};
    if (argc == 5) {
        size_t offset = 0;
        if (!find_elf_length_field(input.data(), input.size(), argv[1], nullptr, 0, argv[4], &sealed, &offset,
                                   &error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 1;
        }
        std::printf("%zu\n", offset);
    }
    FILE* out = std::fopen(argv[3], "wb");
    ByteSink sink = {write_to_file, out};
    bool written = out != nullptr &&
                   write_elf_debug_image(input.data(), input.size(), argv[1], nullptr, 0, &sealed, &sink, &error);
    if (out == nullptr || std::fclose(out) != 0 || !written) {
        std::fprintf(stderr, "%s: not written%s%s\n", argv[3], error.empty() ? "" : ": ", error.c_str());
        return 1;
    }
    return 0;
}
