// tailsum-pack's run, callable in-process: the command line read into
// PackOptions, then INPUT read and decoded, sealed, and the outputs written
// through durable replacements. Nothing is printed: each line the program
// prints after "tailsum-pack: " is kept in the PackReport, with the kind of
// a failure and the figures of a success, for the program to print and for
// the Python module to raise or return.
#ifndef TAILSUM_IMAGE_PACK_H
#define TAILSUM_IMAGE_PACK_H

#include <string>
#include <vector>

const int kPackSuccess = 0;
const int kPackFailure = 1;
const int kPackUsageError = 2;
const int kPackCarryOn = -1;  // parse_pack_arguments: run the program

enum class PackInputType { Auto, Elf, Hex, Srec, Raw };

struct PackReport;

// The command line of tailsum-pack. The names point into the arguments.
struct PackOptions {
    const char* input = nullptr;
    const char* output = nullptr;
    const char* hex = nullptr;
    const char* elf = nullptr;
    const char* srec = nullptr;
    bool has_pad_to = false, has_max_size = false, has_address = false;
    const char* pad_to_text = nullptr;
    const char* max_size_text = nullptr;
    unsigned long long pad_to = 0, max_size = 0, address = 0;
    unsigned char fill = 0xFF;
    bool relocate = false;
    bool quiet = false;
    const char* length_symbol = nullptr;
    const char* manifest = nullptr;
    PackInputType input_type = PackInputType::Auto;
    std::vector<const char*> sections;
    PackReport* report = nullptr;  // where the run's lines go
};

// Why a run failed.
enum class PackFailure {
    None,
    Usage,          // a usage error: nothing touched
    ImageTooLarge,  // the image does not fit --pad-to, --max-size or 2^31 bytes
    Format,         // INPUT is not what it is read as, or not valid as that
    SameFile,       // an output is INPUT or another output, by any name
    BadValue,       // an option's value does not suit this input (such as --address)
    System,         // an operating-system call failed: error_number on error_path
    Other
};

struct PackReport {
    bool help = false;     // --help was asked for: the program prints its text
    bool version = false;  // --version was asked for
    // Every line, in order, as the program prints it after "tailsum-pack: "
    // (a usage error with its "; see tailsum-pack --help").
    std::vector<std::string> lines;
    // The notes and warnings among them (none with -q).
    std::vector<std::string> notes;
    PackFailure failure = PackFailure::None;
    std::string failure_text;  // the failure's line, without the pointer to --help
    int error_number = 0;      // for PackFailure::System
    std::string error_path;
    // After a success: the success line (empty with -q), and the figures.
    std::string success_line;
    unsigned long long size = 0, address = 0, image_size = 0;
    unsigned int crc = 0;
    std::vector<std::string> outputs;  // the files written, OUTPUT first
};

// Records a usage error, the text that the printf pattern makes: the
// failure, unless one is recorded already, and its line with the pointer to
// --help. Returns false, for an argument reader to return.
bool report_pack_usage_error(PackReport* report, const char* pattern, ...) __attribute__((format(printf, 2, 3)));

// Runs tailsum-pack with the options read; the CRC must be started
// (soft_crc32_init). Returns the exit status, the lines and figures in
// o->report.
int run_pack(const PackOptions* o);

#endif
