// tailsum-pack's writers with operating-system calls made to fail by the
// preloaded injector: whatever fails, no OUTPUT, HEX, ELF or temporary file
// is left (an earlier run's included), and no descriptor stays open. And
// the input seen through mounts, refused as an output.
#include "elf_builder.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/mount.h>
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
    {"InterruptedWriteFails", "write:1:EINTR", "injected write #1 EINTR", 1, "Interrupted system call"},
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

// The input seen through a mount: a bind mount (the same device and inode)
// and a FUSE mirror with its own inode numbers and change times (bindfs),
// where only its bytes tell. Any output that is the input so is refused,
// and nothing is removed.
struct MountCase {
    const char* name;
    const char* mirror;  // "bind" or bindfs's options
    const char* role;    // the option that names the input through the mount
};

const MountCase kMountCases[] = {
    {"OutputThroughBindMount", "bind", nullptr},
    {"HexThroughBindMount", "bind", "--hex"},
    {"OutputThroughFuseMirror", "--ctime-from-mtime", nullptr},
    {"ElfThroughFuseMirror", "--ctime-from-mtime", "--elf"},
};

void PrintTo(const MountCase& c, std::ostream* os) { *os << c.name; }

class PackMounts : public ::testing::TestWithParam<MountCase> {};

TEST_P(PackMounts, InputThroughAMountIsRefused)
{
    const MountCase& c = GetParam();
    const bool bind = std::string(c.mirror) == "bind";
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting needs root";
    if (!bind && (std::system("command -v bindfs >/dev/null 2>&1") != 0 || access("/dev/fuse", R_OK | W_OK) != 0))
        GTEST_SKIP() << "needs bindfs and /dev/fuse";
    TempDir dir;
    ASSERT_EQ(mkdir((dir / "real").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / "mirror").c_str(), 0755), 0);
    const std::string input = elf_builder::build(elf_builder::arm_application());
    write_file(dir / "real/app.elf", input);
    const std::string mirror = dir / "mirror";
    if (bind) {
        if (mount((dir / "real").c_str(), mirror.c_str(), nullptr, MS_BIND, nullptr) != 0)
            GTEST_SKIP() << "cannot bind mount here";
    } else if (std::system(("bindfs " + std::string(c.mirror) + " '" + (dir / "real") + "' '" + mirror +
                            "' >/dev/null 2>&1")
                               .c_str()) != 0) {
        GTEST_SKIP() << "bindfs cannot mount here";
    }
    std::vector<std::string> args = {dir / "real/app.elf", dir / "out.sealed"};
    if (c.role == nullptr)
        args[1] = dir / "mirror/app.elf";
    else
        args.insert(args.begin(), {c.role, dir / "mirror/app.elf"});
    write_file(dir / "out.sealed", "earlier");
    RunResult r = run_program(TAILSUM_PACK_BIN, dir, args, {}, RunConditions{0, 20});
    if (bind)
        umount2(mirror.c_str(), MNT_DETACH);
    else if (std::system(("fusermount -u '" + mirror + "' 2>/dev/null").c_str()) != 0)
        umount2(mirror.c_str(), MNT_DETACH);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("is the INPUT file"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(dir / "real/app.elf"), input);
    EXPECT_EQ(directory_entries(dir / "real"), std::vector<std::string>{"app.elf"});
    if (c.role != nullptr) {
        EXPECT_EQ(read_file(dir / "out.sealed"), "earlier") << "a refusal removes nothing";
    }
}

INSTANTIATE_TEST_SUITE_P(Mounts, PackMounts, ::testing::ValuesIn(kMountCases),
                         [](const ::testing::TestParamInfo<MountCase>& info) { return info.param.name; });

}  // namespace
