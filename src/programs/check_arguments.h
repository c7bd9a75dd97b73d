// tailsum-check's command line read into its typed options: the files and
// how to check them, or with --remote the slot of a target's memory; each
// usage error with its line.
#ifndef TAILSUM_PROGRAMS_CHECK_ARGUMENTS_H
#define TAILSUM_PROGRAMS_CHECK_ARGUMENTS_H

#include "image/check.h"
#include "image/remote_check.h"

#include <vector>

extern const char kCheckUsage[];

struct CheckProgramOptions {
    bool quiet;                       // no OK lines
    bool status_only;                 // nothing on standard output, no summary, no diagnosis
    bool json;                        // JSON Lines on standard output instead of the text lines
    CheckOptions check;               // --raw, --fill, --length, for files
    std::vector<const char*> files;   // standard input ("-") when none is named
    RemoteCheckOptions remote;        // target null: check the files; else the slot (--fill and
                                      // --length its own)
};

// Returned by parse_check_arguments when the arguments were read and the
// check is to run.
constexpr int kCheckArgumentsRead = -1;

// Reads the command line (argv[0] the program) into *options. Returns
// kCheckArgumentsRead, or the exit status to end with at once: 0 after --help or
// --version (printed), 2 after a usage error (reported).
int parse_check_arguments(int argc, char** argv, CheckProgramOptions* options);

#endif
