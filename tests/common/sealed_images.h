// Images as bytes for the tests of the check: a pattern of bytes, a trailer
// in either byte order, tailsum's CRC and the CRCs that images are sealed
// with by mistake (from the independent references), a sealed image and a
// DFU suffix.
#ifndef TAILSUM_SEALED_IMAGES_H
#define TAILSUM_SEALED_IMAGES_H

#include "bitwise_crc32.h"
#include "bitwise_other_crcs.h"

#include <cstdint>
#include <cstdio>
#include <string>

// len bytes from a small generator seeded with seed.
inline std::string pattern(size_t len, unsigned seed)
{
    std::string bytes(len, '\0');
    for (char& b : bytes)
        b = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 16);
    return bytes;
}

inline std::string le32(uint32_t v)
{
    std::string out;
    for (int i = 0; i < 4; i++)
        out += static_cast<char>(v >> (8 * i));
    return out;
}

inline std::string be32(uint32_t v)
{
    std::string out = le32(v);
    return std::string(out.rbegin(), out.rend());
}

// The four bytes as tailsum reads a trailer, least significant first.
inline uint32_t value_of_le32(const std::string& four)
{
    uint32_t v = 0;
    for (int i = 3; i >= 0; i--)
        v = v << 8 | static_cast<unsigned char>(four[static_cast<size_t>(i)]);
    return v;
}

// As the messages print a 32-bit value: 0x and eight uppercase digits.
inline std::string hex32(uint32_t v)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", v);
    return text;
}

inline const unsigned char* bytes_of(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// tailsum's CRC (from 0, no final XOR), and the usual mistakes: the usual
// CRC-32, CRC-32/MPEG-2 of bytes and of 32-bit little-endian words, CRC-32C.
inline uint32_t tailsum_crc(const std::string& s) { return bytewise_crc32(bytes_of(s), s.size(), 0); }
inline uint32_t usual_crc(const std::string& s)
{
    return bytewise_crc32(bytes_of(s), s.size(), 0xFFFFFFFFu) ^ 0xFFFFFFFFu;
}
inline uint32_t mpeg2_crc(const std::string& s) { return bitwise_crc32_mpeg2(bytes_of(s), s.size(), 0xFFFFFFFFu); }
inline uint32_t mpeg2_words_crc(const std::string& s)
{
    return bitwise_crc32_mpeg2_words(bytes_of(s), s.size(), 0xFFFFFFFFu);
}
inline uint32_t iscsi_crc(const std::string& s)
{
    return bitwise_crc32c(bytes_of(s), s.size(), 0xFFFFFFFFu) ^ 0xFFFFFFFFu;
}

// body with tailsum's trailer, as tailsum seals it.
inline std::string sealed_of(const std::string& body) { return body + le32(tailsum_crc(body)); }

// A DFU suffix after bytes, as dfu-suffix -a adds it: device, product,
// vendor, DFU 1.0, "UFD", 16, and the CRC from 0xFFFFFFFF of all before it
// (one off where not right).
inline std::string with_dfu_suffix(const std::string& bytes, bool right = true)
{
    const std::string file = bytes + std::string("\x00\x01\x11\xdf\x83\x04\x00\x01UFD\x10", 12);
    return file + le32(bytewise_crc32(bytes_of(file), file.size(), 0xFFFFFFFFu) ^ (right ? 0u : 1u));
}

// What the check says of a failed image that no cause explains: its
// trailer and the CRC it should hold, or for fewer than 5 bytes, that.
inline std::string unexplained(const std::string& image)
{
    if (image.size() < 5)
        return std::to_string(image.size()) + " bytes: a sealed image has at least 5";
    return "the trailer " + hex32(value_of_le32(image.substr(image.size() - 4))) +
           " is not the CRC of the bytes before it (" + hex32(tailsum_crc(image.substr(0, image.size() - 4))) +
           "), and no known mix-up explains it";
}

// bytes with one bit of byte at flipped.
inline std::string flipped(std::string bytes, size_t at)
{
    bytes[at] = static_cast<char>(bytes[at] ^ 0x10);
    return bytes;
}

#endif
