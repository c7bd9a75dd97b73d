// The numbers of tailsum-pack's options: decimal, or hexadecimal after 0x.
#ifndef TAILSUM_PARSE_NUMBER_H
#define TAILSUM_PARSE_NUMBER_H

// Stores in *value the number that text spells: "0", a decimal without a
// leading zero, or 0x/0X followed by hexadecimal digits of either case.
// False for anything else (a sign, spaces, a leading zero as in "010", a
// bare "0x", a value past 64 bits); *value is then unchanged.
bool parse_number(const char* text, unsigned long long* value);

#endif
