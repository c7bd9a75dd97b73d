// tailsum-pack's command line read into the engine's PackOptions, with the
// numbers as they were written for the messages; a usage error as a value.
#ifndef TAILSUM_PROGRAMS_PACK_ARGUMENTS_H
#define TAILSUM_PROGRAMS_PACK_ARGUMENTS_H

#include "image/pack.h"

struct PackArguments {
    PackOptions options;
    PackSpelling spelling;     // the command line's, with the numbers as written
    bool help = false;         // --help or --version: the program prints its text and runs nothing
    bool version = false;
    PackFailure failure = PackFailure::none;  // a usage error: nothing is run
    PackFacts facts;
};

// Reads the command line, argv[0] the program: the options in order, each
// value checked as it is met, then INPUT and OUTPUT and the options as a
// whole (pack_options_failure). Reading stops at the first usage error, and
// at --help or --version.
PackArguments read_pack_arguments(int argc, char** argv);

#endif
