// tailsum-pack's writers with operating-system calls made to fail by the
// preloaded injector: whatever fails, no OUTPUT, HEX, ELF or temporary file
// is left (an earlier run's included), and no descriptor stays open.
#include "elf_builder.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct PackFault {
    const char* name;
    const char* faults;    // the injector's rules
    const char* injected;  // the log line that proves the rule fired
    int status;
    const char* message;   // a part of standard error
};

// The calls in order: the three temporary files (OUTPUT, HEX, ELF) written
// and synced, then HEX, ELF and OUTPUT renamed, each followed by a sync of
// the folder.
const PackFault kPackFaults[] = {
    {"OutputWriteFails", "write:1:EIO", "injected write #1 EIO", 1, "OUTPUT"},
    {"HexWriteFails", "write:2:ENOSPC", "injected write #2 ENOSPC", 1, "No space left on device"},
    {"ElfWriteFails", "write:3:EIO", "injected write #3 EIO", 1, "ELF"},
    {"ShortWritesContinue", "write:*:short=7", "injected write #1 short=7", 0, ""},
    {"InterruptedWriteIsRetried", "write:1:EINTR", "injected write #1 EINTR", 0, ""},
    {"OutputSyncFails", "fsync:1:EIO", "injected fsync #1 EIO", 1, "(fsync)"},
    {"ElfSyncFails", "fsync:3:EIO", "injected fsync #3 EIO", 1, "(fsync)"},
    {"HexRenameFails", "rename:1:EIO", "injected rename #1 EIO", 1, "cannot rename"},
    {"OutputRenameFailsAfterTheOthers", "rename:3:EACCES", "injected rename #3 EACCES", 1, "cannot rename"},
    {"FolderSyncAfterFirstRenameFails", "fsync:4:EIO", "injected fsync #4 EIO", 1, "cannot store the folder"},
    {"FolderSyncAfterLastRenameFails", "fsync:6:EIO", "injected fsync #6 EIO", 1, "cannot store the folder"},
};

void PrintTo(const PackFault& c, std::ostream* os) { *os << c.name; }

class PackFaults : public ::testing::TestWithParam<PackFault> {};

TEST_P(PackFaults, LeaveNothingBehind)
{
    const PackFault& c = GetParam();
    TempDir dir;
    const std::string input = elf_builder::build(elf_builder::arm_application());
    write_file(dir / "in", input);
    for (const char* name : {"out.sealed", "out.hex", "out.elf"})
        write_file(dir / name, "earlier");
    std::vector<std::string> env = {"LD_PRELOAD=" FAULT_INJECT_LIB, std::string("TAILSUM_FAULTS=") + c.faults,
                                    "TAILSUM_FAULT_LOG=" + (dir / ".faults")};
    if (std::getenv("ASAN_OPTIONS") == nullptr)
        env.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
    RunResult r = run_program(TAILSUM_PACK_BIN, dir,
                              {"--pad-to", "0x1000", "--hex", dir / "out.hex", "--elf", dir / "out.elf", dir / "in",
                               dir / "out.sealed"},
                              env);
    std::string log = read_file(dir / ".faults");
    unlink((dir / ".faults").c_str());
    EXPECT_NE(log.find(std::string(c.injected) + "\n"), std::string::npos) << log;
    EXPECT_NE(log.find("open at exit:\n"), std::string::npos) << "descriptors left open; log:\n" << log;
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(read_file(dir / "in"), input);
    std::vector<std::string> left = {"in"};
    if (c.status == 0)
        left = {"in", "out.elf", "out.hex", "out.sealed"};
    EXPECT_EQ(directory_entries(dir.path), left);
    if (c.status == 0) {
        EXPECT_EQ(read_file(dir / "out.sealed").size(), 0x1000u);
    }
}

INSTANTIATE_TEST_SUITE_P(Writers, PackFaults, ::testing::ValuesIn(kPackFaults),
                         [](const ::testing::TestParamInfo<PackFault>& info) { return info.param.name; });

}  // namespace
