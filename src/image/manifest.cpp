/*
 * Builds the JSON line that describes a release's outputs, and gathers the names, sizes and
 * digests that go into it. make_hashed puts a counting and hashing sink between an output's maker
 * and its real sink, and stores the results through the job's pointers, so they are ready for
 * manifest_json only after the output is made. manifest_folder_of resolves the folder against
 * which manifest_listed_name then compares each file's own.
 */
#include "image/manifest.h"

#include "formats/text_escapes.h"
#include "platform/paths.h"
#include "platform/program_platform.h"
#include "platform/sha256.h"

#include <algorithm>
#include <cstdio>

#ifndef TAILSUM_VERSION
#define TAILSUM_VERSION "unknown"
#endif

namespace {

// An output's name, size and SHA-256 in the manifest: the name as a JSON
// string, or null when it is not written (and then the size and the
// SHA-256 are null too).
std::string json_name(const ManifestFile& file) { return file.written ? json_string(file.name.c_str()) : "null"; }

std::string json_size(const ManifestFile& file) { return file.written ? std::to_string(file.size) : "null"; }

std::string json_sha256(const ManifestFile& file) { return file.written ? "\"" + file.sha256 + "\"" : "null"; }

struct HashingSink {
    const ByteSink* file;  // where the bytes go
    Sha256 hash;
    bool hashed;           // false once the library failed
    unsigned long long size;
};

// A failed hash does not stop the output: the && skips further hashing, while the bytes are still
// counted and passed on, and the sink's answer alone is returned.
bool hash_and_pass_on(void* context, const unsigned char* data, size_t size)
{
    HashingSink* sink = static_cast<HashingSink*>(context);
    sink->hashed = sink->hashed && sha256_add(&sink->hash, data, size);
    sink->size += size;
    return sink_put(sink->file, data, size);
}

}  // namespace

std::string manifest_json(const Manifest& m)
{
    // Large enough for the widest values, 20 decimal digits or 16 hexadecimal ones; the temporary
    // string behind slot_size lives until snprintf returns.
    char numbers[256];
    std::snprintf(numbers, sizeof numbers,
                  "\"image_size\": %llu, \"slot_size\": %s, \"address\": \"0x%08llX\", "
                  "\"fill\": \"0x%02X\", \"crc\": \"0x%08X\", \"crc32_mpeg2\": \"0x%08X\", ",
                  m.image_size, m.slot_size ? std::to_string(*m.slot_size).c_str() : "null", m.address, m.fill,
                  m.crc, m.crc32_mpeg2);
    char entry[32] = "null";
    if (m.entry)
        std::snprintf(entry, sizeof entry, "\"0x%08llX\"", *m.entry);
    return "{\"output\": " + json_name(m.output) + ", \"hex\": " + json_name(m.hex) + ", \"elf\": " +
           json_name(m.elf) + ", \"srec\": " + json_name(m.srec) + ", \"input\": " + json_string(m.input.c_str()) +
           ", \"size\": " + json_size(m.output) + ", " + numbers + "\"sha256\": " + json_sha256(m.output) +
           ", \"hex_size\": " + json_size(m.hex) + ", \"hex_sha256\": " + json_sha256(m.hex) +
           ", \"elf_size\": " + json_size(m.elf) + ", \"elf_sha256\": " + json_sha256(m.elf) +
           ", \"srec_size\": " + json_size(m.srec) + ", \"srec_sha256\": " + json_sha256(m.srec) +
           ", \"entry\": " + entry + ", \"tailsum_version\": " + json_string(TAILSUM_VERSION) + "}\n";
}

void split_spelled_path(const std::string& path, std::string* folder, std::string* name)
{
    std::string spelled = path;
    if (kBackslashSeparatesPaths)
        std::replace(spelled.begin(), spelled.end(), '\\', '/');
    split_path(spelled, folder, name);
}

std::string manifest_folder_of(const std::string& manifest_path)
{
    std::string folder, name;
    split_spelled_path(manifest_path, &folder, &name);
    // An empty folder makes manifest_listed_name return its paths as given.
    if (!final_folder(folder.c_str(), &folder))
        folder.clear();
    return folder;
}

std::string manifest_listed_name(const std::string& path, const std::string& manifest_folder)
{
    std::string folder, name;
    split_spelled_path(path, &folder, &name);
    // Must be settled before final_folder overwrites folder with the resolved one; on an empty
    // folder, folder[0] is the terminating null, so the path counts as relative.
    const bool absolute = folder[0] == '/' || (kBackslashSeparatesPaths && folder.size() >= 2 && folder[1] == ':');
    if (manifest_folder.empty() || !final_folder(folder.c_str(), &folder))
        return path;
    if (same_file_name(folder, manifest_folder))
        return name;
    // The closing slash keeps a sibling from matching: with /out/rel, a file a.hex in /out/rel/hex
    // is listed as hex/a.hex, but one in /out/release is not taken as below it.
    const std::string within = manifest_folder.back() == '/' ? manifest_folder : manifest_folder + "/";
    if (folder.size() > within.size() && same_file_name(folder.substr(0, within.size()), within))
        return folder.substr(within.size()) + "/" + name;
    return absolute ? path : folder + (folder.back() == '/' ? "" : "/") + name;
}

bool make_hashed(const void* what, const ByteSink* sink)
{
    const HashedOutput* job = static_cast<const HashedOutput*>(what);
    HashingSink hashing = {sink, {nullptr}, false, 0};
    hashing.hashed = sha256_start(&hashing.hash);
    ByteSink through = {hash_and_pass_on, &hashing};
    bool made = job->make(job->what, &through);
    unsigned char digest[kSha256Size];
    job->sha256->clear();
    *job->size = hashing.size;
    // The digest was cleared above, so it stays empty if hashing failed at the start, midway or at
    // the finish; made is returned unchanged in each case.
    if (!hashing.hashed) {
        sha256_release(&hashing.hash);
    } else if (sha256_finish(&hashing.hash, digest)) {
        for (unsigned char byte : digest) {
            char two[3];
            std::snprintf(two, sizeof two, "%02x", byte);
            *job->sha256 += two;
        }
    }
    return made;
}
