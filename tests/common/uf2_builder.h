// Small UF2 files built from a list of blocks, for the tests of the UF2
// reader and of tailsum-check, without a UF2 tool.
#ifndef TAILSUM_UF2_BUILDER_H
#define TAILSUM_UF2_BUILDER_H

#include <string>
#include <vector>

namespace uf2_builder {

struct Block {
    unsigned address;
    std::string payload;  // up to 476 bytes
    unsigned flags = 0;
    unsigned magic_end = 0x0AB16F30;
};

inline void put32(std::string* out, size_t at, unsigned v)
{
    for (int i = 0; i < 4; i++)
        (*out)[at + static_cast<size_t>(i)] = static_cast<char>(v >> (8 * i));
}

// The blocks in the order given, numbered so, each 512 bytes.
inline std::string build(const std::vector<Block>& blocks)
{
    std::string file;
    for (size_t i = 0; i < blocks.size(); i++) {
        std::string block(512, '\0');
        put32(&block, 0, 0x0A324655);
        put32(&block, 4, 0x9E5D5157);
        put32(&block, 8, blocks[i].flags);
        put32(&block, 12, blocks[i].address);
        put32(&block, 16, static_cast<unsigned>(blocks[i].payload.size()));
        put32(&block, 20, static_cast<unsigned>(i));
        put32(&block, 24, static_cast<unsigned>(blocks.size()));
        put32(&block, 28, 0);
        block.replace(32, blocks[i].payload.size(), blocks[i].payload);
        put32(&block, 508, blocks[i].magic_end);
        file += block;
    }
    return file;
}

// image as 256-byte payloads from address, the blocks in reverse order when
// asked (a bootloader places each where it says).
inline std::string of_image(unsigned address, const std::string& image, bool reversed = false)
{
    std::vector<Block> blocks;
    for (size_t at = 0; at < image.size(); at += 256)
        blocks.push_back(Block{address + static_cast<unsigned>(at), image.substr(at, 256)});
    if (reversed)
        blocks = std::vector<Block>(blocks.rbegin(), blocks.rend());
    return build(blocks);
}

}  // namespace uf2_builder

#endif
