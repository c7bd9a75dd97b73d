// The words of the pack engine's failures, notes and success line, made
// from a run's facts and spelt as PackSpelling says: for tailsum-pack's
// command line, which prints each after "tailsum-pack: ", or for the Python
// module's keywords, whose exceptions and warnings they are.
#ifndef TAILSUM_IMAGE_PACK_MESSAGES_H
#define TAILSUM_IMAGE_PACK_MESSAGES_H

#include "formats/elf_image.h"
#include "image/pack_options.h"

#include <string>

// A failure's words (a usage error's without the command line's pointer to
// --help).
std::string pack_failure_words(PackFailure failure, const PackFacts& facts, const PackSpelling& spelling);

// A note's or warning's words.
std::string pack_note_words(const PackNote& note, const PackSpelling& spelling);

// The words of an earlier output left in place after a failure, as it may
// be INPUT.
std::string pack_left_in_place_words(const std::string& path, const std::string& input, bool input_opened);

// The success line, without its line feed: OUTPUT's name and bytes, its
// addresses, the CRC, and the image's share of the slot or of max_size.
std::string pack_success_words(const PackOptions& options, const PackReport& report, const PackSpelling& spelling);

// How the ELF reader's words name --section and --length-symbol: as the
// command line does, or as the keywords ("the keyword sections",
// "length_symbol").
ElfOptionWords pack_elf_option_words(const PackSpelling& spelling);

// The limit that an image must fit in, as the readers' messages end with
// it: "the 1048572 bytes that --pad-to 1048576 leaves for it".
std::string pack_limit_words(const PackOptions& options, const PackSpelling& spelling);

#endif
