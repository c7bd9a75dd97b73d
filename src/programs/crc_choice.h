// Choosing the CRC implementations when a program starts.
#ifndef TAILSUM_PROGRAMS_CRC_CHOICE_H
#define TAILSUM_PROGRAMS_CRC_CHOICE_H

// soft_crc32_init; when TAILSUM_CRC names an implementation that this build
// lacks or this processor does not run, prints on standard error, after
// "program: ", which it was and the ones there are, and returns false: the
// program then ends with its failure status, having touched nothing.
bool start_crc(const char* program);

#endif
