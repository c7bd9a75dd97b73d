// The manifest of a release (tailsum-pack's MANIFEST): one JSON object of
// the files' names, sizes and SHA-256, the slot's figures and the entry
// point; the names as they lead to the files from the manifest's folder;
// and the maker that counts and hashes an output's bytes as they are made.
#ifndef TAILSUM_IMAGE_MANIFEST_H
#define TAILSUM_IMAGE_MANIFEST_H

#include "files/replace_file.h"
#include "formats/byte_sink.h"

#include <optional>
#include <string>

// One output in the manifest.
struct ManifestFile {
    bool written = false;          // else its name, size and SHA-256 are null
    std::string name;              // as listed (manifest_listed_name)
    unsigned long long size = 0;
    std::string sha256;            // in lower-case hexadecimal digits
};

struct Manifest {
    ManifestFile output, hex, elf, srec;
    std::string input;             // as listed
    unsigned long long image_size = 0;
    std::optional<unsigned long long> slot_size;
    unsigned long long address = 0;
    unsigned fill = 0xFF;
    unsigned crc = 0;
    unsigned crc32_mpeg2 = 0;      // of the whole slot, trailer included: what a debugger's qCRC gives
    std::optional<unsigned long long> entry;
};

// The manifest as one line of JSON: the names as JSON strings (null for a
// file not written), the sizes as integers, address, fill, CRC, the slot's
// CRC-32/MPEG-2 and entry as 0x and capital hexadecimal digits; OUTPUT's size and SHA-256 as "size"
// and "sha256", those of HEX, ELF and SREC beside them; the version.
std::string manifest_json(const Manifest& manifest);

// The folder part and the last part of path, as split_path gives them,
// either slash separating them where a backslash separates folders.
void split_spelled_path(const std::string& path, std::string* folder, std::string* name);

// The folder that the manifest at manifest_path lies in, absolute and
// resolved; empty when it cannot be resolved.
std::string manifest_folder_of(const std::string& manifest_path);

// A name as the manifest in folder (manifest_folder_of's) lists it, so that
// it leads to the file from there: relative to that folder when the file
// lies in it or below it; else absolute, as given or, when given relative
// to the current folder, with its folder resolved.
std::string manifest_listed_name(const std::string& path, const std::string& folder);

// An output's bytes as make makes them from what, on their way to a sink,
// counted into *size and hashed into *sha256.
struct HashedOutput {
    MakeOutput make;
    const void* what;
    unsigned long long* size;
    std::string* sha256;
};

// A MakeOutput over a HashedOutput: makes its bytes into sink, and sets its
// size and SHA-256 (left empty when the system's library failed).
bool make_hashed(const void* what, const ByteSink* sink);

#endif
