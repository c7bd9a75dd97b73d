// The pack engine's own header: what a run builds, and its steps, each a
// file of image/: pack_input.cpp reads and decodes INPUT, pack_slot.cpp
// seals the slot and places it, pack_outputs.cpp writes the outputs;
// pack.cpp runs them in turn. A step that fails records why (pack_fail, in
// pack_steps.cpp) and returns false.
#ifndef TAILSUM_IMAGE_PACK_STEPS_H
#define TAILSUM_IMAGE_PACK_STEPS_H

#include "files/replace_file.h"
#include "formats/elf_debug_image.h"
#include "formats/elf_image.h"
#include "formats/image_format.h"
#include "image/manifest.h"
#include "image/pack_options.h"

#include <string>
#include <vector>

// One file the run writes: OUTPUT, HEX, ELF, SREC or MANIFEST.
struct PackOutput {
    PackRole role = PackRole::output;
    std::string path;
    Replacement replacement = {};
    std::string listed_name;           // path as the manifest lists it
    unsigned long long made_size = 0;  // for the manifest: the bytes written, and their SHA-256
    std::string sha256;
    HashedOutput hashed = {};          // what the replacement makes its bytes from, while it lasts
};

// What the run builds, step by step.
struct Pack {
    const PackOptions* options;
    const PackSpelling* spelling;
    PackReport* report;
    HeldFile input = {-1, {}};
    bool input_open = false;
    std::vector<unsigned char> contents;    // of INPUT; kept for the ELF for a debugger and the length field
    ImageFormat format = ImageFormat::raw;  // what INPUT is read as
    LoadedImage image = {};
    size_t image_size = 0;                  // the image's bytes, before padding and trailer
    ElfTarget target = plain_elf_target();  // what the ELF output is for
    ElfFile elf = {};                       // INPUT read as ELF, pointing into contents
    bool debug_elf = false;                 // ELF: the input kept whole around the slot (an ELF input, not relocated)
    ElfDebugLayout debug_layout = {};       // and laid out
    unsigned long long address = 0;
    std::vector<unsigned char> sealed;      // OUTPUT's bytes, the one copy of the slot
    unsigned int crc = 0;
    std::vector<PackOutput> outputs;
    std::string srec_header;                // what SREC's S0 record holds: its file name
    std::string input_listed_name;          // INPUT as the manifest lists it
};

// Records a failure: the run's, or a second one (PackReport::later).
// Returns false.
bool pack_fail(Pack* pack, PackFailure failure, PackFacts facts);

// The facts of a failure that concerns a file, and of one that concerns
// INPUT.
PackFacts facts_of_file(PackRole role, const std::string& path);
PackFacts facts_of_input(const Pack* pack);

// pack_input.cpp: opens INPUT and holds it; reads it whole into
// pack->contents; decodes it into pack->image, with its notes. An image of
// size bytes too large for the options fails with image_too_large.
bool open_input(Pack* pack);
bool image_too_large(Pack* pack, unsigned long long size);
bool read_input(Pack* pack);
bool decode_input(Pack* pack);

// pack_slot.cpp: the image padded and sealed into pack->sealed, with the
// length field written first; then the slot's address, checked against the
// input's and against what the outputs can address.
bool seal_image(Pack* pack);
bool choose_address(Pack* pack);

// Where the program starts, for the ELF and SREC outputs: the input's entry
// point or start address, else the slot's first address.
unsigned long long entry_of(const Pack* pack);

// pack_outputs.cpp: the outputs listed; their checks before anything is
// written; each written beside its final file, then put in place; after a
// failure, this run's files and the earlier outputs removed (never INPUT).
// A refusal (*refused) removes nothing.
void list_outputs(Pack* pack);
bool manifest_can_be_written(Pack* pack);
bool outputs_are_distinct(Pack* pack);
bool write_temporaries(Pack* pack, bool* refused);
bool put_outputs_in_place(Pack* pack, bool* refused);
void abandon_temporaries(Pack* pack);
void remove_outputs(Pack* pack);

#endif
