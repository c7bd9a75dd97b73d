// tailsum-pack's engine, called with typed options: INPUT read and decoded,
// sealed into the slot and written as OUTPUT (and HEX, ELF, SREC and
// MANIFEST) through durable replacements. Each file appears whole or not at
// all; on a failure none of this run's or an earlier run's outputs is left
// but one that may be the input (which is named), and the input is never
// written or removed by any name. Nothing is printed: the PackReport holds
// the facts, and pack_messages.h makes their words.
#ifndef TAILSUM_IMAGE_PACK_H
#define TAILSUM_IMAGE_PACK_H

#include "image/pack_options.h"

// Runs the engine; the CRC must be started (soft_crc32_init). The options'
// values are checked first (pack_options_failure). spelling is for the
// words of the limit that the readers' messages end with.
PackReport run_pack(const PackOptions& options, const PackSpelling& spelling = PackSpelling());

#endif
