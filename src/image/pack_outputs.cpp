// The pack engine's outputs: OUTPUT, HEX, ELF, SREC and MANIFEST, each
// checked to be none of the files it must not be, written beside its final
// file through a replacement (files/replace_file.h) and read back, then
// renamed over it, OUTPUT last; after a failure, this run's files and an
// earlier run's outputs removed, never INPUT.
#include "image/pack_steps.h"

#include "crc/soft_crc32.h"
#include "files/file_identity.h"
#include "formats/intel_hex.h"
#include "formats/srec.h"
#include "platform/sha256.h"

#include <cerrno>

namespace {

// The makers of the outputs' bytes, for write_replacement: OUTPUT as
// sealed, the others formatted from it as they are written.
bool make_sealed(const void* what, const ByteSink* sink)
{
    const Pack* pack = static_cast<const Pack*>(what);
    return sink_put(sink, pack->sealed.data(), pack->sealed.size());
}

bool make_hex(const void* what, const ByteSink* sink)
{
    const Pack* pack = static_cast<const Pack*>(what);
    return write_intel_hex(pack->address, pack->sealed.data(), pack->sealed.size(), sink);
}

bool make_elf(const void* what, const ByteSink* sink)
{
    const Pack* pack = static_cast<const Pack*>(what);
    if (pack->debug_elf)
        return write_elf_debug_image(&pack->debug_layout, sink);
    return write_elf_image(&pack->target, entry_of(pack), pack->address, pack->sealed.data(), pack->sealed.size(),
                           sink);
}

// The S0 header holds SREC's own file name, without its folder (write_srec
// cuts it to what one record holds).
bool make_srec(const void* what, const ByteSink* sink)
{
    const Pack* pack = static_cast<const Pack*>(what);
    return write_srec(pack->srec_header.c_str(), entry_of(pack), pack->address, pack->sealed.data(),
                      pack->sealed.size(), sink);
}

// An output in the manifest, or one not written when the run writes none
// of that role.
ManifestFile manifest_file(const Pack* pack, PackRole role)
{
    ManifestFile file;
    for (const PackOutput& out : pack->outputs)
        if (out.role == role)
            file = ManifestFile{true, out.listed_name, out.made_size, out.sha256};
    return file;
}

bool make_manifest(const void* what, const ByteSink* sink)
{
    const Pack* pack = static_cast<const Pack*>(what);
    Manifest m;
    m.output = manifest_file(pack, PackRole::output);
    m.hex = manifest_file(pack, PackRole::hex);
    m.elf = manifest_file(pack, PackRole::elf);
    m.srec = manifest_file(pack, PackRole::srec);
    m.input = pack->input_listed_name;
    m.image_size = pack->image_size;
    m.slot_size = pack->options->pad_to;
    m.address = pack->address;
    m.fill = static_cast<unsigned>(pack->options->fill);
    m.crc = pack->crc;
    m.crc32_mpeg2 = crc32_mpeg2(pack->sealed.data(), static_cast<int>(pack->sealed.size()), 0xFFFFFFFFu);
    if (pack->image.has_entry)
        m.entry = pack->image.entry;
    const std::string text = manifest_json(m);
    return sink_put(sink, text.data(), text.size());
}

MakeOutput maker_of(const PackOutput& out)
{
    switch (out.role) {
    case PackRole::manifest:
        return make_manifest;
    case PackRole::hex:
        return make_hex;
    case PackRole::elf:
        return make_elf;
    case PackRole::srec:
        return make_srec;
    case PackRole::input:
    case PackRole::output:
        break;
    }
    return make_sealed;
}

// A failure of output i, with the other file it concerns.
bool fail_output(Pack* pack, PackFailure failure, const PackOutput& out, PackRole other_role,
                 const std::string& other_path)
{
    PackFacts facts = facts_of_file(out.role, out.path);
    facts.other_role = other_role;
    facts.other_path = other_path;
    return pack_fail(pack, failure, facts);
}

// The failure of an operating-system call that set error (0: none did) on
// the output.
bool fail_writing(Pack* pack, const PackOutput& out, int error, const std::string& detail)
{
    PackFacts facts = facts_of_file(out.role, out.path);
    facts.error_number = error;
    facts.detail = detail;
    return pack_fail(pack, PackFailure::output_not_written, facts);
}

// True when output i is none of the files it must not be: a folder, the
// input by any name, another output. Says why otherwise.
bool output_is_distinct(Pack* pack, size_t i)
{
    const PackOutput& out = pack->outputs[i];
    if (path_is_folder(out.path.c_str())) {
        PackFacts facts = facts_of_file(out.role, out.path);
        facts.error_number = EISDIR;
        return pack_fail(pack, PackFailure::output_is_folder, facts);
    }
    if (pack->input_open && path_leads_to_held_file(out.path.c_str(), &pack->input))
        return fail_output(pack, PackFailure::output_is_input, out, PackRole::input, pack->options->input);
    for (size_t j = 0; j < pack->outputs.size(); j++) {
        const PackOutput& other = pack->outputs[j];
        if (j != i && paths_lead_to_same_file(out.path.c_str(), other.path.c_str()))
            return fail_output(pack, PackFailure::outputs_are_one_file, out, other.role, other.path);
    }
    return true;
}

// True when output i leads to none of the temporary files of the other
// outputs, as /dev/fd/N leads to a file the run holds open; says which
// otherwise.
bool output_misses_the_temporaries(Pack* pack, size_t i)
{
    const PackOutput& out = pack->outputs[i];
    for (size_t j = 0; j < pack->outputs.size(); j++) {
        const PackOutput& other = pack->outputs[j];
        if (j != i && leads_to_temporary(out.path.c_str(), &out.replacement, &other.replacement)) {
            PackFacts facts = facts_of_file(out.role, out.path);
            facts.other_role = other.role;
            facts.other_path = other.path;
            facts.temporary = other.replacement.temp;
            return pack_fail(pack, PackFailure::output_leads_to_temporary, facts);
        }
    }
    return true;
}

}  // namespace

void list_outputs(Pack* pack)
{
    const PackOptions& o = *pack->options;
    const struct {
        PackRole role;
        const std::optional<std::string>* path;
    } kOutputs[] = {{PackRole::hex, &o.hex}, {PackRole::elf, &o.elf}, {PackRole::srec, &o.srec},
                    {PackRole::manifest, &o.manifest}};
    pack->outputs.resize(1);
    pack->outputs[0].path = o.output;
    for (const auto& listed : kOutputs) {
        if (*listed.path) {
            pack->outputs.emplace_back();
            pack->outputs.back().role = listed.role;
            pack->outputs.back().path = **listed.path;
        }
    }
    for (PackOutput& out : pack->outputs)
        out.replacement.fd = -1;
    if (o.srec) {
        std::string folder;
        split_spelled_path(*o.srec, &folder, &pack->srec_header);
    }
    if (o.manifest) {
        const std::string folder = manifest_folder_of(*o.manifest);
        for (PackOutput& out : pack->outputs)
            out.listed_name = manifest_listed_name(out.path, folder);
        pack->input_listed_name = manifest_listed_name(o.input, folder);
    }
}

// A build without SHA-256 writes no manifest: one without the outputs'
// SHA-256 is no record of a release.
bool manifest_can_be_written(Pack* pack)
{
    const PackOptions& o = *pack->options;
    if (!o.manifest || sha256_available())
        return true;
    return pack_fail(pack, PackFailure::manifest_without_sha256, facts_of_file(PackRole::manifest, *o.manifest));
}

bool outputs_are_distinct(Pack* pack)
{
    for (size_t i = 0; i < pack->outputs.size(); i++)
        if (!output_is_distinct(pack, i))
            return false;
    return true;
}

// OUTPUT must read back as this run's sealed image, its CRC 0. Then no
// output may lead to another's temporary file, else *refused is set.
bool write_temporaries(Pack* pack, bool* refused)
{
    const PackOptions& o = *pack->options;
    for (PackOutput& out : pack->outputs) {
        std::string error;
        unsigned int crc = 0;
        errno = 0;
        // Every output but the manifest is hashed as it is made when there is
        // one; out.hashed lasts, as a stream makes its bytes again once the
        // files are in place.
        out.hashed = {maker_of(out), pack, &out.made_size, &out.sha256};
        const bool hash = o.manifest && out.role != PackRole::manifest;
        if (!begin_replacement(out.path.c_str(), &pack->input, &out.replacement, &error) ||
            !write_replacement(&out.replacement, hash ? make_hashed : maker_of(out),
                               hash ? static_cast<const void*>(&out.hashed) : pack, &crc, &error))
            return fail_writing(pack, out, errno, error);
        if (hash && out.sha256.empty())
            return fail_output(pack, PackFailure::output_sha256_failed, out, PackRole::manifest, *o.manifest);
        if (out.role == PackRole::output && crc != 0) {
            PackFacts facts = facts_of_file(out.role, out.path);
            facts.temporary = out.replacement.temp;
            return pack_fail(pack, PackFailure::output_not_read_back, facts);
        }
    }
    for (size_t i = 0; i < pack->outputs.size(); i++) {
        if (!output_misses_the_temporaries(pack, i)) {
            *refused = true;
            return false;
        }
    }
    return true;
}

// OUTPUT goes last, so that a build that watches only OUTPUT sees it new
// only once the others are. Each is checked again just before: it must
// still be none of the forbidden files and lead to no temporary file of the
// others, else *refused is set.
bool put_outputs_in_place(Pack* pack, bool* refused)
{
    std::vector<size_t> order;
    for (size_t i = 1; i < pack->outputs.size(); i++)
        order.push_back(i);
    order.push_back(0);
    for (size_t i : order) {
        PackOutput& out = pack->outputs[i];
        if (!output_is_distinct(pack, i) || !output_misses_the_temporaries(pack, i)) {
            *refused = true;
            return false;
        }
        std::string error;
        errno = 0;
        if (!finish_replacement(&out.replacement, &error))
            return fail_writing(pack, out, errno, error);
    }
    return true;
}

void abandon_temporaries(Pack* pack)
{
    for (PackOutput& out : pack->outputs)
        abandon_replacement(&out.replacement);
}

// When INPUT could not be opened, only files shown to be others by their
// names and status go; the rest stay, each listed in the report.
void remove_outputs(Pack* pack)
{
    abandon_temporaries(pack);
    for (const PackOutput& out : pack->outputs)
        remove_earlier_output(out.path.c_str(), pack->input_open ? &pack->input : nullptr,
                              pack->options->input.c_str(), &pack->report->left_in_place);
}
