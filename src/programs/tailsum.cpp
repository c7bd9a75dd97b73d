// tailsum: writes an exact copy of a file followed by a four-byte CRC-32
// trailer, least significant byte first. Every message goes to standard
// output; the exit status is 1 when this run's sealed image was written
// completely, read back from the file that took it, and stored on the disk,
// and 255 on every failure.
#include "image/seal.h"
#include "platform/file_helpers.h"
#include "platform/program_platform.h"
#include "programs/crc_choice.h"

#include <cstdio>

// The exit statuses: 1 when the sealed image was written, read back and
// stored; -1 (255 as a shell sees it) on every failure.
static const int kSealed = 1;
static const int kFailed = -1;

void print_tailsum_help()
{
    std::printf("tailsum src_file_name dest_file_name\n");
    std::fflush(stdout);
}

static void line_feed_and_flush()
{
    std::printf("\n");
    std::fflush(stdout);
}

static int report_usage_error()
{
    std::printf(" arg error, arg format :\n");
    line_feed_and_flush();
    print_tailsum_help();
    return kFailed;
}

static void echo_paths(const char* src, const char* dest)
{
    std::printf("src_file_name is : %s\n", src);
    std::printf("dest_file_name is : %s", dest);
    line_feed_and_flush();
}

// Printed once the CRC is known, before the destination is written.
static void report_crc(unsigned int crc, void*)
{
    std::printf("crc is %u", crc);
    line_feed_and_flush();
}

// The message of the step a seal stopped at: the status and mapping steps
// name the source's descriptor first, and the trailer's message ends with
// the line feed that flushes.
static void report_failure(const SealOutcome& outcome)
{
    static const struct {
        SealStep step;
        const char* text;
    } kMessages[] = {
        {SealStep::open_source, "open src file error"},     {SealStep::source_status, "map file fail \n"},
        {SealStep::map_source, "map file fail \n"},         {SealStep::source_changed, "src file changed \n"},
        {SealStep::same_file, "dest file is src file \n"},  {SealStep::write_copy, "write fail \n"},
        {SealStep::write_trailer, "write crc fail "},       {SealStep::read_back, "sealed image check fail \n"},
    };
    if (outcome.step == SealStep::source_status || outcome.step == SealStep::map_source)
        std::printf(outcome.step == SealStep::source_status ? "(ERROR)fstat %d" : "[ERROR]mmap %d",
                    outcome.source_fd);
    for (const auto& message : kMessages)
        if (message.step == outcome.step)
            std::fputs(message.text, stdout);
    if (outcome.step == SealStep::write_trailer)
        line_feed_and_flush();
}

static int run_tailsum(int argc, char** argv)
{
    if (argc != 3)
        return report_usage_error();
    const char* src = argv[1];
    const char* dest = argv[2];
    // No signal that the caller's setup can raise ends the run: a write past
    // a file-size limit fails with EFBIG and is reported like any other
    // failed write, and a message to a pipe whose reader has gone is lost,
    // while the image is still written and checked.
    keep_signals_from_ending_the_run();
    if (!start_crc("tailsum"))
        return -1;
    echo_paths(src, dest);

    const SealOutcome outcome = seal_file(src, dest, report_crc, nullptr);
    report_failure(outcome);
    return outcome.step == SealStep::sealed ? kSealed : kFailed;
}

TAILSUM_PROGRAM_ENTRY(run_tailsum)
