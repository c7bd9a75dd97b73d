// tailsum-pack's command line read into PackOptions.
#ifndef TAILSUM_PROGRAMS_PACK_ARGUMENTS_H
#define TAILSUM_PROGRAMS_PACK_ARGUMENTS_H

#include "image/pack.h"

// Reads the command line (argv[0] the program) into *o, its lines into
// *report (o->report is set to it). Returns kPackCarryOn to run, or the exit
// status: after --help or --version (report->help or ->version set), or a
// usage error.
int parse_pack_arguments(int argc, char** argv, PackOptions* o, PackReport* report);

#endif
