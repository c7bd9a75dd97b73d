// Failure paths of tailsum, with operating-system calls made to
// fail by a preloaded injector, and on real mounts: a full file system, a
// disk whose store runs out, an overlay.
#include "crc/soft_crc32.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <sys/mount.h>
#include <string>
#include <vector>

namespace {

// What the destination must hold afterwards. "Flipped" is the source with
// its first byte inverted, as the injector's flip leaves it.
enum class Dest {
    Absent,
    Empty,
    Copy,
    Sealed,
    CopyAndPartOfTrailer,
    FirstHundredBytes,
    FlippedCopy,
    FlippedSealed,
    FirstHalfThenZeros,
    FlippedCopyThenTrailer,
    FirstHalfThenTrailer,
    Directory,
    Fifo,
    NullLink,
    SecondRun,
};

// Which CRC line the run prints: none (it ended before the checksum), or the
// CRC of the source as written, or of the flipped source.
enum class CrcLine { None, Source, Flipped };

struct FaultCase {
    const char* name;
    const char* faults;                   // the injector's rules
    std::vector<const char*> injected;    // log lines that prove each rule fired
    CrcLine crc_line;
    const char* tail;                     // output after the progress (and CRC) lines
    int status;
    Dest dest;
    bool sigbus_blocked = false;          // as the caller starts the tool
};

constexpr CrcLine kNoCrc = CrcLine::None;
constexpr CrcLine kCrc = CrcLine::Source;

const FaultCase kFaultCases[] = {
    {"ShortWritesEverywhere", "write:*:short=7", {"injected write #1 short=7", "injected write #2 short=7"},
     kCrc, "", 1, Dest::Sealed},
    {"CopyWriteEIO", "write:1:EIO", {"injected write #1 EIO"}, kCrc, "write fail \n", 255, Dest::Empty},
    {"CopyWriteENOSPC", "write:1:ENOSPC", {"injected write #1 ENOSPC"}, kCrc, "write fail \n", 255, Dest::Empty},
    {"CopyWriteEINTRIsNotRetried", "write:1:EINTR", {"injected write #1 EINTR"}, kCrc, "write fail \n", 255,
     Dest::Empty},
    {"CopyFailsAfterPartialWrite", "write:1:short=100,write:2:EIO",
     {"injected write #1 short=100", "injected write #2 EIO"}, kCrc, "write fail \n", 255,
     Dest::FirstHundredBytes},
    {"TrailerWriteEIO", "write:2:EIO", {"injected write #2 EIO"}, kCrc, "write crc fail \n", 255, Dest::Copy},
    {"TrailerWriteEINTRIsNotRetried", "write:2:EINTR", {"injected write #2 EINTR"}, kCrc, "write crc fail \n",
     255, Dest::Copy},
    {"TrailerShortWriteContinues", "write:2:short=1", {"injected write #2 short=1"}, kCrc, "", 1,
     Dest::Sealed},
    {"TrailerFailsAfterPartialWrite", "write:2:short=2,write:3:ENOSPC",
     {"injected write #2 short=2", "injected write #3 ENOSPC"}, kCrc, "write crc fail \n", 255,
     Dest::CopyAndPartOfTrailer},
    {"CopyCloseEINTRCountsAsSuccess", "close:1:EINTR", {"injected close #1 EINTR"}, kCrc, "", 1, Dest::Sealed},
    {"TrailerCloseEINTRCountsAsSuccess", "close:2:EINTR", {"injected close #2 EINTR"}, kCrc, "", 1,
     Dest::Sealed},
    {"CopyCloseEIO", "close:1:EIO", {"injected close #1 EIO"}, kCrc, "write fail \n", 255, Dest::Copy},
    {"TrailerCloseEIO", "close:2:EIO", {"injected close #2 EIO"}, kCrc, "write crc fail \n", 255,
     Dest::Sealed},
    {"SourceCloseFailureIsIgnored", "close:3:EIO", {"injected close #3 EIO"}, kCrc, "", 1, Dest::Sealed},
    {"DestinationCannotBeCreated", "creat:1:EACCES", {"injected creat #1 EACCES"}, kCrc, "write fail \n", 255,
     Dest::Absent},
    {"DestinationCannotBeReopened", "open:2:EACCES", {"injected open #2 EACCES"}, kCrc, "write crc fail \n",
     255, Dest::Copy},
    {"SourceCannotBeOpened", "open:1:EACCES", {"injected open #1 EACCES"}, kNoCrc, "open src file error", 255,
     Dest::Absent},
    {"StatusQueryFails", "fstat:1:EIO", {"injected fstat #1 EIO"}, kNoCrc, "(ERROR)fstat 3map file fail \n",
     255, Dest::Absent},
    {"MappingFails", "mmap:1:ENOMEM", {"injected mmap #1 ENOMEM"}, kNoCrc, "[ERROR]mmap 3map file fail \n", 255,
     Dest::Absent},
    {"StatusBeforeChecksumFails", "fstat:2:EIO", {"injected fstat #2 EIO"}, kNoCrc, "src file changed \n",
     255, Dest::Absent},
    {"DestinationStatusFails", "fstat:3:EIO", {"injected fstat #3 EIO"}, kCrc, "write fail \n", 255,
     Dest::Copy},
    {"StatusAfterCopyFails", "fstat:4:EIO", {"injected fstat #4 EIO"}, kCrc, "src file changed \n", 255,
     Dest::Copy},
    {"ReopenedDestinationStatusFails", "fstat:5:EIO", {"injected fstat #5 EIO"}, kCrc, "write crc fail \n", 255,
     Dest::Copy},
    // The source changed by another process at points of the run: the
    // status taken before the checksum and again after the copy tells.
    {"SourceChangedBeforeCopy", "write:1:flip", {"injected write #1 flip"}, kCrc, "src file changed \n", 255,
     Dest::FlippedCopy},
    {"SourceChangedAfterCopy", "fstat:3:flip", {"injected fstat #3 flip"}, kCrc, "src file changed \n", 255,
     Dest::Copy},
    {"SourceChangedBeforeItsStatusIsTaken", "fstat:2:flip", {"injected fstat #2 flip"}, CrcLine::Flipped, "",
     1, Dest::FlippedSealed},
    {"SourceChangedOnceCopyIsChecked", "open:2:flip", {"injected open #2 flip"}, kCrc, "", 1, Dest::Sealed},
    {"SourceTruncatedUnderChecksum", "sigaction:2:truncate=0", {"injected sigaction #2 truncate=0"}, kNoCrc,
     "src file changed \n", 255, Dest::Absent},
    {"SourceTruncatedRightAfterMapping", "fstat:2:truncate=500", {"injected fstat #2 truncate=500"}, kNoCrc,
     "src file changed \n", 255, Dest::Absent},
    // The write from the mapping fails once the source is gone; its status
    // tells why.
    {"SourceTruncatedBeforeCopy", "write:1:truncate=0", {"injected write #1 truncate=0"}, kCrc,
     "src file changed \n", 255, Dest::Empty},
    // Within the last page the mapping reads zeros past the new end, so the
    // copy succeeds; only the size tells.
    {"SourceCutInLastPageBeforeCopy", "write:1:truncate=500", {"injected write #1 truncate=500"}, kCrc,
     "src file changed \n", 255, Dest::FirstHalfThenZeros},
    // A caller that blocks SIGBUS must not turn the cut into a death by it.
    {"SourceTruncatedUnderChecksumWithSigbusBlocked", "sigaction:2:truncate=0",
     {"injected sigaction #2 truncate=0"}, kNoCrc, "src file changed \n", 255, Dest::Absent, true},
    // The destination changed by another process before the trailer goes on:
    // the trailer goes only to the file that took the copy, and what is now
    // at the path keeps what it holds.
    {"DestinationReplacedBeforeTrailer", "open:2:replace_dest", {"injected open #2 replace_dest"}, kCrc,
     "write crc fail \n", 255, Dest::FlippedCopy},
    {"DestinationLinkedToNullBeforeTrailer", "open:2:dest_becomes=null_link",
     {"injected open #2 dest_becomes=null_link"}, kCrc, "write crc fail \n", 255, Dest::NullLink},
    {"DestinationFifoBeforeTrailer", "open:2:dest_becomes=fifo", {"injected open #2 dest_becomes=fifo"}, kCrc,
     "write crc fail \n", 255, Dest::Fifo},
    {"DestinationDirectoryBeforeTrailer", "open:2:dest_becomes=dir", {"injected open #2 dest_becomes=dir"},
     kCrc, "write crc fail \n", 255, Dest::Directory},
    // The same file, cut: only reading the image back tells.
    {"DestinationCutBeforeTrailer", "open:2:cut_dest=500", {"injected open #2 cut_dest=500"}, kCrc,
     "sealed image check fail \n", 255, Dest::FirstHalfThenTrailer},
    // Something else at the path once the trailer is on: the read-back finds
    // that it is not the file that took the image, or not this run's image.
    {"DestinationDirectoryAfterTrailer", "open:3:dest_becomes=dir", {"injected open #3 dest_becomes=dir"}, kCrc,
     "sealed image check fail \n", 255, Dest::Directory},
    {"DestinationFifoAfterTrailer", "open:3:dest_becomes=fifo", {"injected open #3 dest_becomes=fifo"}, kCrc,
     "sealed image check fail \n", 255, Dest::Fifo},
    {"DestinationLinkedToNullAfterTrailer", "open:3:dest_becomes=null_link",
     {"injected open #3 dest_becomes=null_link"}, kCrc, "sealed image check fail \n", 255, Dest::NullLink},
    {"SecondRunSealsAnotherSourceAfterTrailer", "open:3:dest_becomes=second_run",
     {"injected open #3 dest_becomes=second_run"}, kCrc, "sealed image check fail \n", 255, Dest::SecondRun},
    {"ReadBackCannotOpen", "open:3:EACCES", {"injected open #3 EACCES"}, kCrc, "sealed image check fail \n",
     255, Dest::Sealed},
    {"ReadBackStatusFails", "fstat:6:EIO", {"injected fstat #6 EIO"}, kCrc, "sealed image check fail \n", 255,
     Dest::Sealed},
    // Storing the image on the disk: the file, then the folder that this
    // run created it in.
    {"SyncFails", "fsync:1:EIO", {"injected fsync #1 EIO"}, kCrc, "sealed image check fail \n", 255,
     Dest::Sealed},
    {"FolderCannotBeOpened", "open:4:EACCES", {"injected open #4 EACCES"}, kCrc, "sealed image check fail \n",
     255, Dest::Sealed},
    {"FolderSyncFails", "fsync:2:EIO", {"injected fsync #2 EIO"}, kCrc, "sealed image check fail \n", 255,
     Dest::Sealed},
    {"FolderCloseFailureIsIgnored", "close:4:EIO", {"injected close #4 EIO"}, kCrc, "", 1, Dest::Sealed},
    {"ReadBackReadFails", "read:1:EIO", {"injected read #1 EIO"}, kCrc, "sealed image check fail \n", 255,
     Dest::Sealed},
    {"ReadBackInterruptedIsRetried", "read:1:EINTR", {"injected read #1 EINTR"}, kCrc, "", 1, Dest::Sealed},
    {"ReadBackCloseFailureIsIgnored", "close:5:EIO", {"injected close #5 EIO"}, kCrc, "", 1, Dest::Sealed},
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

std::string source_bytes()
{
    std::string bytes(1000, '\0');
    for (size_t i = 0; i < bytes.size(); i++)
        bytes[i] = static_cast<char>(i * 131 + 17);
    return bytes;
}

uint32_t crc_of(const std::string& bytes)
{
    soft_crc32_init();
    return soft_crc32(bytes.data(), static_cast<int>(bytes.size()), 0);
}

std::string trailer_of(const std::string& bytes)
{
    uint32_t crc = crc_of(bytes);
    std::string t;
    for (int i = 0; i < 4; i++)
        t += static_cast<char>(crc >> (8 * i));
    return t;
}

std::string crc_line_of(const std::string& bytes)
{
    return "crc is " + std::to_string(crc_of(bytes)) + "\n";
}

std::string flipped(std::string bytes)
{
    bytes[0] = static_cast<char>(~bytes[0]);
    return bytes;
}

// The source of a second run: as long as the first, other bytes.
std::string second_source_bytes()
{
    std::string bytes = source_bytes();
    std::reverse(bytes.begin(), bytes.end());
    return bytes;
}

std::vector<std::string> injector_env(const TempDir& dir, const std::string& faults)
{
    std::vector<std::string> env = {"LD_PRELOAD=" FAULT_INJECT_LIB, "TAILSUM_FAULTS=" + faults,
                                    "TAILSUM_FAULT_LOG=" + (dir / ".faults"),
                                    "TAILSUM_FAULT_SOURCE=" + (dir / "src"),
                                    "TAILSUM_FAULT_DEST=" + (dir / "dest"),
                                    "TAILSUM_FAULT_NULL=" + (dir / "null"),
                                    "TAILSUM_FAULT_SECOND_RUN=" + (dir / "second.sealed")};
    // A sanitizer runtime insists on coming first; the injector must come before it.
    if (std::getenv("ASAN_OPTIONS") == nullptr)
        env.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
    return env;
}

// Whether the injector itself changes the source in this case.
bool changes_source(const FaultCase& c)
{
    std::string rules = c.faults;
    return rules.find("flip") != std::string::npos || rules.find("truncate=") != std::string::npos;
}

class Faults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(Faults, Run)
{
    const FaultCase& c = GetParam();
    TempDir dir;
    const std::string src = dir / "src";
    const std::string dest = dir / "dest";
    if (c.dest == Dest::NullLink && !make_null_node(dir / "null"))
        GTEST_SKIP() << kNeedsRootForNode;
    const std::string bytes = source_bytes();
    write_file(src, bytes);
    const std::string second_run = second_source_bytes() + trailer_of(second_source_bytes());
    write_file(dir / "second.sealed", second_run);

    RunConditions conditions;
    conditions.sigbus_blocked = c.sigbus_blocked;
    conditions.seconds = 10;  // a run that hangs ends with status 1014
    RunResult r = run_tool(dir, {src, dest}, injector_env(dir, c.faults), conditions);

    std::string log = read_file(dir / ".faults");
    for (const char* line : c.injected)
        EXPECT_NE(log.find(std::string(line) + "\n"), std::string::npos)
            << "the injector did not report \"" << line << "\"; log:\n" << log;
    EXPECT_NE(log.find("open at exit:\n"), std::string::npos) << "descriptors left open; log:\n" << log;

    std::string crc_line;
    if (c.crc_line != CrcLine::None)
        crc_line = crc_line_of(c.crc_line == CrcLine::Flipped ? flipped(bytes) : bytes);
    EXPECT_EQ(r.out, progress(src, dest) + crc_line + c.tail);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, c.status);
    if (!changes_source(c)) {
        EXPECT_EQ(read_file(src), bytes) << "the tool must never change the source";
    }

    const std::string trailer = trailer_of(bytes);
    switch (c.dest) {
    case Dest::Absent:
        EXPECT_FALSE(file_exists(dest));
        break;
    case Dest::Empty:
        EXPECT_TRUE(file_exists(dest));
        EXPECT_EQ(read_file(dest), "");
        break;
    case Dest::FirstHundredBytes:
        EXPECT_EQ(read_file(dest), bytes.substr(0, 100));
        break;
    case Dest::Copy:
        EXPECT_EQ(read_file(dest), bytes);
        break;
    case Dest::CopyAndPartOfTrailer:
        EXPECT_EQ(read_file(dest), bytes + trailer.substr(0, 2));
        break;
    case Dest::Sealed:
        EXPECT_EQ(read_file(dest), bytes + trailer);
        break;
    case Dest::FlippedCopy:
        EXPECT_EQ(read_file(dest), flipped(bytes));
        break;
    case Dest::FlippedSealed:
        EXPECT_EQ(read_file(dest), flipped(bytes) + trailer_of(flipped(bytes)));
        break;
    case Dest::FirstHalfThenZeros:
        EXPECT_EQ(read_file(dest), bytes.substr(0, 500) + std::string(500, '\0'));
        break;
    case Dest::FlippedCopyThenTrailer:
        EXPECT_EQ(read_file(dest), flipped(bytes) + trailer);
        break;
    case Dest::FirstHalfThenTrailer:
        EXPECT_EQ(read_file(dest), bytes.substr(0, 500) + trailer);
        break;
    case Dest::Directory:
    case Dest::Fifo:
    case Dest::NullLink: {
        struct stat st;
        ASSERT_EQ(lstat(dest.c_str(), &st), 0);
        mode_t type = c.dest == Dest::Directory ? S_IFDIR : c.dest == Dest::Fifo ? S_IFIFO : S_IFLNK;
        EXPECT_EQ(st.st_mode & S_IFMT, type);
        if (c.dest == Dest::NullLink) {
            EXPECT_EQ(read_link(dest), dir / "null");
            EXPECT_EQ(entry_kind(dir / "null"), "null node");
        }
        break;
    }
    case Dest::SecondRun:
        EXPECT_EQ(read_file(dest), second_run);
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(Injected, Faults, ::testing::ValuesIn(kFaultCases),
                         [](const ::testing::TestParamInfo<FaultCase>& info) { return info.param.name; });

// A large image is read back in pieces at once: a change anywhere in it,
// made once the trailer is on, is still found.
struct LargeImageCase {
    const char* name;
    const char* faults;
    const char* tail;
    int status;
};

const LargeImageCase kLargeImageCases[] = {
    {"Unchanged", "", "", 1},
    {"ByteFlippedInFirstPiece", "open:3:flip_dest=5", "sealed image check fail \n", 255},
    {"ByteFlippedInLastPiece", "open:3:flip_dest=40000000", "sealed image check fail \n", 255},
    {"TrailerFlipped", "open:3:flip_dest=41943042", "sealed image check fail \n", 255},
    {"Cut", "open:3:cut_dest=30000000", "sealed image check fail \n", 255},
};

void PrintTo(const LargeImageCase& c, std::ostream* os) { *os << c.name; }

class LargeImage : public ::testing::TestWithParam<LargeImageCase> {};

TEST_P(LargeImage, ChangedAfterTrailerIsFound)
{
    const LargeImageCase& c = GetParam();
    TempDir dir;
    const std::string src = dir / "src";
    const std::string dest = dir / "dest";
    std::string bytes(40 << 20, '\0');
    for (size_t i = 0; i < bytes.size(); i++)
        bytes[i] = static_cast<char>(i * 131 + (i >> 13));
    write_file(src, bytes);
    RunResult r = run_tool(dir, {src, dest}, injector_env(dir, c.faults), RunConditions{0, 60});
    if (*c.faults != '\0') {
        EXPECT_NE(read_file(dir / ".faults").find("injected open #3 "), std::string::npos);
    }
    EXPECT_EQ(r.out, progress(src, dest) + crc_line_of(bytes) + c.tail);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, "");
}

INSTANTIATE_TEST_SUITE_P(Changes, LargeImage, ::testing::ValuesIn(kLargeImageCases),
                         [](const ::testing::TestParamInfo<LargeImageCase>& info) { return info.param.name; });

// The source cut by another process as the destination is created, so that
// the copy's write reads the mapping past the new end: that write fails, and
// the source's status tells why. What reached the destination is a start of
// the cut source, zeros after it within its last page.
class SourceCutAsDestinationIsCreated : public ::testing::TestWithParam<int> {};

TEST_P(SourceCutAsDestinationIsCreated, SaysTheSourceChanged)
{
    const int cut = GetParam();
    TempDir dir;
    const std::string src = dir / "src";
    const std::string dest = dir / "dest";
    std::string bytes(3 * 65536, '\0');
    for (size_t i = 0; i < bytes.size(); i++)
        bytes[i] = static_cast<char>(i * 131 + 17);
    write_file(src, bytes);
    const std::string rule = "creat:1:truncate=" + std::to_string(cut);
    RunResult r = run_tool(dir, {src, dest}, injector_env(dir, rule));
    EXPECT_NE(read_file(dir / ".faults").find("injected creat #1 truncate=" + std::to_string(cut) + "\n"),
              std::string::npos);
    EXPECT_EQ(r.out, progress(src, dest) + crc_line_of(bytes) + "src file changed \n");
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "");
    const std::string copied = read_file(dest);
    EXPECT_LT(copied.size(), bytes.size());
    std::string expected = bytes.substr(0, static_cast<size_t>(cut));
    expected.resize(std::max(copied.size(), expected.size()), '\0');
    EXPECT_EQ(copied, expected.substr(0, copied.size()));
}

INSTANTIATE_TEST_SUITE_P(Cuts, SourceCutAsDestinationIsCreated, ::testing::Values(0, 10, 70000));

// A small tmpfs mounted for one test, when the tests run as root.
class FullFileSystem : public ::testing::Test {
protected:
    TempDir dir;
    std::string mount_point = dir / "mnt";
    bool mounted = false;

    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "mounting a small tmpfs needs root";
        ASSERT_EQ(mkdir(mount_point.c_str(), 0755), 0);
        // 16 KiB: four pages of data.
        if (mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=16k") != 0)
            GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
        mounted = true;
    }
    void TearDown() override
    {
        if (mounted)
            umount2(mount_point.c_str(), MNT_DETACH);
    }
};

TEST_F(FullFileSystem, CopyRunsOutOfSpacePartWay)
{
    std::string bytes(65536, 'f');
    const std::string src = dir / "src";
    const std::string dest = mount_point + "/dest";
    write_file(src, bytes);
    RunResult r = run_tool(dir, {src, dest});
    EXPECT_EQ(r.out, progress(src, dest) + crc_line_of(bytes) + "write fail \n");
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "");
    EXPECT_LE(read_file(dest).size(), 16384u);
}

TEST_F(FullFileSystem, CopyFitsExactlyButTrailerDoesNot)
{
    std::string bytes(16384, '\0');
    for (size_t i = 0; i < bytes.size(); i++)
        bytes[i] = static_cast<char>(i * 7);
    const std::string src = dir / "src";
    const std::string dest = mount_point + "/dest";
    write_file(src, bytes);
    RunResult r = run_tool(dir, {src, dest});
    EXPECT_EQ(r.out, progress(src, dest) + crc_line_of(bytes) + "write crc fail \n");
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(dest), bytes) << "the whole copy must be there, without a trailer";
}

// Mounts and loop devices made for one test, undone in reverse order when
// it ends, whether it passed or not.
struct Mounts {
    std::vector<std::function<void()>> undo;
    ~Mounts()
    {
        for (auto step = undo.rbegin(); step != undo.rend(); ++step)
            (*step)();
    }
    // Mounts, or returns the reason it could not.
    std::string mount_at(const std::string& point, const char* type, const std::string& source,
                         const std::string& options)
    {
        if (mkdir(point.c_str(), 0755) != 0 && errno != EEXIST)
            return "cannot make " + point + ": " + std::strerror(errno);
        if (mount(source.c_str(), point.c_str(), type, 0, options.c_str()) != 0)
            return std::string("cannot mount ") + type + " here: " + std::strerror(errno);
        undo.push_back([point] {
            if (umount(point.c_str()) != 0)
                umount2(point.c_str(), MNT_DETACH);
        });
        return "";
    }
    // Attaches file to a free loop device and stores its name in *device,
    // or returns the reason it could not.
    std::string attach_loop(const std::string& file, std::string* device)
    {
        FILE* out = popen(("losetup --find --show '" + file + "' 2>/dev/null").c_str(), "r");
        char name[256] = "";
        if (out == nullptr)
            return "cannot run losetup";
        bool named = std::fgets(name, sizeof name, out) != nullptr;
        int status = pclose(out);
        if (!named || status != 0)
            return "no loop device to attach";
        *device = name;
        device->erase(device->find_last_not_of('\n') + 1);
        undo.push_back([d = *device] { std::system(("losetup -d '" + d + "' 2>/dev/null").c_str()); });
        return "";
    }
};

bool have_program(const char* name)
{
    return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

// An ext4 on a loop device whose file lies on a tmpfs of the given size, as
// thin provisioning gives: the file system has room for the image, its store
// may not. Writes go to the page cache at once; their write-back fails only
// when the tmpfs runs out.
struct ThinDiskCase {
    const char* name;
    const char* store_size;  // of the tmpfs under the loop device
    size_t image_bytes;
    const char* tail;
    int status;
};

const ThinDiskCase kThinDiskCases[] = {
    {"StoreRunsOut", "8m", 20000000, "sealed image check fail \n", 255},
    {"RoomyStore", "96m", 20000000, "", 1},
};

void PrintTo(const ThinDiskCase& c, std::ostream* os) { *os << c.name; }

class ThinDisk : public ::testing::TestWithParam<ThinDiskCase> {};

TEST_P(ThinDisk, StatusOneOnlyWhenTheImageIsStored)
{
    const ThinDiskCase& c = GetParam();
    if (geteuid() != 0)
        GTEST_SKIP() << "a loop device and mounts need root";
    if (!have_program("losetup") || !have_program("mkfs.ext4"))
        GTEST_SKIP() << "needs losetup and mkfs.ext4";
    TempDir dir;
    Mounts mounts;
    const std::string store = dir / "store";
    const std::string disk = dir / "disk";
    std::string why = mounts.mount_at(store, "tmpfs", "tmpfs", std::string("size=") + c.store_size);
    if (!why.empty())
        GTEST_SKIP() << why;
    make_sparse_file(store + "/disk.img", 64LL << 20);
    ASSERT_EQ(std::system(("mkfs.ext4 -q -F -E nodiscard '" + store + "/disk.img' >/dev/null 2>&1").c_str()), 0);
    std::string device;
    why = mounts.attach_loop(store + "/disk.img", &device);
    if (!why.empty())
        GTEST_SKIP() << why;
    why = mounts.mount_at(disk, "ext4", device, "");
    if (!why.empty())
        GTEST_SKIP() << why;

    std::string bytes(c.image_bytes, '\0');
    unsigned seed = 7;
    for (char& b : bytes)
        b = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 16);
    const std::string src = dir / "src";
    const std::string dest = disk + "/dest";
    write_file(src, bytes);
    RunResult r = run_tool(dir, {src, dest}, {}, RunConditions{0, 120});
    EXPECT_EQ(r.out, progress(src, dest) + crc_line_of(bytes) + c.tail);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(src), bytes);
}

INSTANTIATE_TEST_SUITE_P(Stores, ThinDisk, ::testing::ValuesIn(kThinDiskCases),
                         [](const ::testing::TestParamInfo<ThinDiskCase>& info) { return info.param.name; });

// An overlay shows a file of its lower layer under its own device, with the
// lower file's inode number, size and times. Sealing between the two names
// of one file must refuse, and leave it byte for byte as it was; a file of
// its own on the overlay seals.
struct OverlayCase {
    const char* name;
    const char* src;   // under the folder of the test: lower/... or merged/...
    const char* dest;
    const char* tail;
    int status;
};

const OverlayCase kOverlayCases[] = {
    {"SourceThroughOverlayDestinationBelow", "merged/fw.bin", "lower/fw.bin", "dest file is src file \n", 255},
    {"SourceBelowDestinationThroughOverlay", "lower/fw.bin", "merged/fw.bin", "dest file is src file \n", 255},
    {"OtherFileOnOverlay", "merged/fw.bin", "merged/fw.sealed", "", 1},
};

void PrintTo(const OverlayCase& c, std::ostream* os) { *os << c.name; }

class Overlay : public ::testing::TestWithParam<OverlayCase> {};

TEST_P(Overlay, SameFileIsRefused)
{
    const OverlayCase& c = GetParam();
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting an overlay needs root";
    TempDir dir;
    for (const char* folder : {"lower", "upper", "work"})
        ASSERT_EQ(mkdir((dir / folder).c_str(), 0755), 0);
    std::string bytes(100000, '\0');
    for (size_t i = 0; i < bytes.size(); i++)
        bytes[i] = static_cast<char>(i * 29 + 3);
    write_file(dir / "lower/fw.bin", bytes);
    Mounts mounts;
    std::string why = mounts.mount_at(dir / "merged", "overlay", "overlay",
                                      "lowerdir=" + (dir / "lower") + ",upperdir=" + (dir / "upper") +
                                          ",workdir=" + (dir / "work"));
    if (!why.empty())
        GTEST_SKIP() << why;

    const std::string src = dir / c.src;
    const std::string dest = dir / c.dest;
    RunResult r = run_tool(dir, {src, dest}, {}, RunConditions{0, 10});
    EXPECT_EQ(r.out, progress(src, dest) + crc_line_of(bytes) + c.tail);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(read_file(dir / "lower/fw.bin"), bytes) << "the file below must never change";
    EXPECT_EQ(read_file(dir / "merged/fw.bin"), bytes);
    if (c.status == 1)
        EXPECT_EQ(read_file(dest), bytes + trailer_of(bytes));
    else
        EXPECT_EQ(directory_entries(dir / "upper"), std::vector<std::string>{}) << "nothing may be written";
}

INSTANTIATE_TEST_SUITE_P(Layers, Overlay, ::testing::ValuesIn(kOverlayCases),
                         [](const ::testing::TestParamInfo<OverlayCase>& info) { return info.param.name; });

// A FUSE mirror of a folder (bindfs) shows its files under another device,
// with its own change times where asked to (--ctime-from-mtime): then
// neither the inode and device nor the times tell that a name on the mirror
// is the source. Its bytes do. A file of its own on the mirror, even one of
// the source's size, still seals.
struct MirrorCase {
    const char* name;
    const char* options;  // bindfs's
    const char* src;      // under the folder of the test: real/... or mirror/...
    const char* dest;
    const char* setup_dest;  // what the destination holds first, or nullptr for none
    const char* tail;
    int status;
};

const MirrorCase kMirrorCases[] = {
    {"SourceRealDestinationMirrored", "", "real/fw.bin", "mirror/fw.bin", nullptr, "dest file is src file \n", 255},
    {"SourceMirroredDestinationReal", "", "mirror/fw.bin", "real/fw.bin", nullptr, "dest file is src file \n", 255},
    {"OwnTimesSourceRealDestinationMirrored", "--ctime-from-mtime", "real/fw.bin", "mirror/fw.bin", nullptr,
     "dest file is src file \n", 255},
    {"OwnTimesSourceMirroredDestinationReal", "--ctime-from-mtime", "mirror/fw.bin", "real/fw.bin", nullptr,
     "dest file is src file \n", 255},
    {"OtherFileOnMirror", "--ctime-from-mtime", "real/fw.bin", "mirror/fw.sealed", nullptr, "", 1},
    {"OtherFileOfTheSameSizeOnMirror", "--ctime-from-mtime", "real/fw.bin", "mirror/old.bin", "other", "", 1},
};

void PrintTo(const MirrorCase& c, std::ostream* os) { *os << c.name; }

class Mirror : public ::testing::TestWithParam<MirrorCase> {};

TEST_P(Mirror, SameFileIsRefusedByItsBytes)
{
    const MirrorCase& c = GetParam();
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting a FUSE mirror needs root";
    if (!have_program("bindfs") || access("/dev/fuse", R_OK | W_OK) != 0)
        GTEST_SKIP() << "needs bindfs and /dev/fuse";
    TempDir dir;
    ASSERT_EQ(mkdir((dir / "real").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / "mirror").c_str(), 0755), 0);
    std::string bytes(100000, '\0');
    for (size_t i = 0; i < bytes.size(); i++)
        bytes[i] = static_cast<char>(i * 29 + 3);
    write_file(dir / "real/fw.bin", bytes);
    if (c.setup_dest != nullptr)
        write_file(dir / "real/old.bin", std::string(bytes.size(), 'x'));
    // An older modification time, as a file touched or chmod'ed after it
    // was written has: its change time is later.
    const struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (dir / "real/fw.bin").c_str(), times, 0), 0);
    Mounts mounts;
    const std::string mirror = dir / "mirror";
    const std::string command =
        std::string("bindfs ") + c.options + " '" + (dir / "real") + "' '" + mirror + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0)
        GTEST_SKIP() << "bindfs cannot mount here";
    mounts.undo.push_back([mirror] {
        if (std::system(("fusermount -u '" + mirror + "' 2>/dev/null").c_str()) != 0)
            umount2(mirror.c_str(), MNT_DETACH);
    });
    if (c.options[0] != '\0') {
        struct stat real_st, mirror_st;
        ASSERT_EQ(stat((dir / "real/fw.bin").c_str(), &real_st), 0);
        ASSERT_EQ(stat((dir / "mirror/fw.bin").c_str(), &mirror_st), 0);
        ASSERT_NE(real_st.st_ctim.tv_sec, mirror_st.st_ctim.tv_sec) << "the mirror shows the real change time";
    }

    const std::string src = dir / c.src;
    const std::string dest = dir / c.dest;
    RunResult r = run_tool(dir, {src, dest}, {}, RunConditions{0, 20});
    EXPECT_EQ(r.out, progress(src, dest) + crc_line_of(bytes) + c.tail);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(dir / "real/fw.bin"), bytes) << "the source must keep every byte";
    if (c.status == 1) {
        EXPECT_EQ(read_file(dest), bytes + trailer_of(bytes));
    }
}

INSTANTIATE_TEST_SUITE_P(Bindfs, Mirror, ::testing::ValuesIn(kMirrorCases),
                         [](const ::testing::TestParamInfo<MirrorCase>& info) { return info.param.name; });

}  // namespace
