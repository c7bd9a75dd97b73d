// Small file and directory helpers shared by the tests. On Windows builds
// the same helpers are made of Win32 calls (below); the tests that need
// Linux-only files or calls are left out there.
#ifndef TAILSUM_TEST_UTIL_H
#define TAILSUM_TEST_UTIL_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#ifdef TAILSUM_BIN
struct RunResult {
    int status;  // the exit status, or 1000 + the signal that ended the run (1014 for one ended as too long)
    std::string out;
    std::string err;
};

// What a run starts with, as a caller could arrange it: a file-size limit in
// bytes (RLIMIT_FSIZE) and a time after which SIGALRM ends a run that hangs
// (zero means none), SIGBUS blocked, standard output a pipe whose reader has
// gone or a given file. Windows has no counterpart for the file-size limit,
// the signals and the pipe without reader: its run_program refuses them.
struct RunConditions {
    long long file_size = 0;
    unsigned seconds = 0;
    bool sigbus_blocked = false;
    bool stdout_without_reader = false;
    const char* stdout_path = nullptr;  // standard output to this file (such as a full node), not captured
    const char* stdin_path = nullptr;   // standard input from this file, from stdin_offset on
    long long stdin_offset = 0;
    int stdout_fd = -1;                 // standard output to this descriptor of the test, sharing its open file
                                        // (position and append mode), as a shell's redirection of a group does
    int stderr_fd = -1;                 // standard error likewise
};
#endif

#ifdef _WIN32
#include "windows_test_util.h"
#else
#include <atomic>
#include <chrono>
#include <csignal>
#include <dirent.h>
#include <ftw.h>
#include <poll.h>
#include <memory>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// A fresh directory under base (by default TMPDIR, or /tmp), removed with its
// contents at the end.
struct TempDir {
    std::string path;
    explicit TempDir(const char* base = nullptr)
    {
        if (base == nullptr)
            base = std::getenv("TMPDIR");
        std::string templ = std::string(base && *base ? base : "/tmp") + "/tailsum-test-XXXXXX";
        if (mkdtemp(&templ[0]) == nullptr)
            ADD_FAILURE() << "mkdtemp failed";
        path = templ;
    }
    // Depth first, links not followed, never across a mount point (a mount
    // a test left behind keeps what it shows); what cannot go stays.
    ~TempDir() { nftw(path.c_str(), remove_entry, 64, FTW_DEPTH | FTW_PHYS | FTW_MOUNT); }
    static int remove_entry(const char* name, const struct stat*, int, FTW*)
    {
        std::remove(name);
        return 0;
    }
    std::string operator/(const std::string& name) const { return path + "/" + name; }
};

inline bool file_exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

inline std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Where the symbolic link at path leads, or "" when it is not one.
inline std::string read_link(const std::string& path)
{
    char target[4096];
    ssize_t n = readlink(path.c_str(), target, sizeof target);
    return n < 0 ? std::string() : std::string(target, static_cast<size_t>(n));
}

inline void write_file(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << path;
}

// A file of the given length that holds only a hole, so it takes no space.
inline void make_sparse_file(const std::string& path, long long length)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(length)), 0);
    close(fd);
}

inline int count_open_descriptors()
{
    int count = 0;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return -1;
    while (readdir(dir) != nullptr)
        count++;
    closedir(dir);
    return count;
}

inline bool make_directory(const std::string& path) { return mkdir(path.c_str(), 0755) == 0; }

// Names in a directory, sorted, without "." and "..".
inline std::vector<std::string> directory_entries(const std::string& path)
{
    std::vector<std::string> names;
    if (DIR* dir = opendir(path.c_str())) {
        while (dirent* e = readdir(dir)) {
            std::string name = e->d_name;
            if (name != "." && name != "..")
                names.push_back(name);
        }
        closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Character device nodes at path like /dev/null (1, 3), where what is
// written is gone, and /dev/full (1, 7), where every write fails with
// ENOSPC, as root can make them: a test points a program at one of these in
// its own folder, never at the system's.
inline bool make_null_node(const std::string& path)
{
    return mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
}

inline bool make_full_node(const std::string& path)
{
    return mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 7)) == 0;
}

// Why a test that needs such a node is skipped where none can be made.
const char* const kNeedsRootForNode = "needs root, to make a device node";

#endif

inline std::string hex_bytes(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        if (!out.empty())
            out += ' ';
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

#if defined(TAILSUM_BIN) && !defined(_WIN32)

// Writes all of data to fd, then closes it. The reader may stop early.
inline void feed_and_close(int fd, const std::string& data)
{
    signal(SIGPIPE, SIG_IGN);
    for (size_t done = 0; done < data.size();) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    close(fd);
}

// A FIFO's reader: opened before anything else (without waiting, so that a
// writer finds it there), it reads on a thread of its own while writers come
// and go, and keeps what it read. finish() takes the rest once the writers
// are done; it never waits for a writer that did not come.
class FifoReader {
public:
    explicit FifoReader(const std::string& path) : fd_(open(path.c_str(), O_RDONLY | O_NONBLOCK))
    {
        if (fd_ < 0)
            ADD_FAILURE() << "cannot open the FIFO " << path;
        thread_ = std::thread([this] {
            char block[4096];
            for (;;) {
                pollfd wait = {fd_, POLLIN, 0};
                poll(&wait, 1, 50);
                ssize_t n = read(fd_, block, sizeof block);
                if (n > 0) {
                    got_.append(block, static_cast<size_t>(n));
                } else if (stop_) {
                    return;  // no writer, and nothing left: what it wrote is read
                } else {
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
            }
        });
    }
    ~FifoReader()
    {
        if (thread_.joinable())
            finish();
    }
    // What it read, once the writers have closed the FIFO.
    std::string finish()
    {
        stop_ = true;
        thread_.join();
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
        return got_;
    }

private:
    int fd_;
    std::string got_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// What the entry at path is, links not followed: "null node", "full node",
// "fifo", "socket", "link to TARGET", "file", "folder", "absent" or "other".
inline std::string entry_kind(const std::string& path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return "absent";
    if (S_ISCHR(st.st_mode))
        return st.st_rdev == makedev(1, 3) ? "null node" : st.st_rdev == makedev(1, 7) ? "full node" : "other";
    if (S_ISFIFO(st.st_mode))
        return "fifo";
    if (S_ISSOCK(st.st_mode))
        return "socket";
    if (S_ISLNK(st.st_mode))
        return "link to " + read_link(path);
    if (S_ISREG(st.st_mode))
        return "file";
    return S_ISDIR(st.st_mode) ? "folder" : "other";
}

// A listening Unix socket bound at path, closed at the end.
struct BoundSocket {
    int fd = -1;
    explicit BoundSocket(const std::string& path)
    {
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        if (path.size() >= sizeof address.sun_path)
            return;
        path.copy(address.sun_path, path.size());
        fd = socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd >= 0 && (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 1) != 0)) {
            close(fd);
            fd = -1;
        }
    }
    ~BoundSocket()
    {
        if (fd >= 0)
            close(fd);
    }
};

// An output that is a stream, made in a folder as a caller arranges it, and
// what the program wrote to it. The names stand in for the system's own:
// stdout is /dev/stdout (a link to /proc/self/fd/1), null is /dev/null (made
// with mknod, so that no test points a program at the real one).
enum class StreamKind {
    null_node,             // null: what is written to it is gone
    link_to_null_node,     // null.link -> null
    fifo,                  // fifo, with a reader from the start
    fifo_without_reader,   // fifo
    stdout_appended,       // stdout; standard output the log "log", opened to append, holding "a\n"
    stdout_shared_offset,  // /proc/self/fd/1; standard output "log" at its offset after "a\n", shared
    stderr_appended,       // stderr -> /proc/self/fd/2; standard error "log", as stdout_appended
    stdin_link,            // stdin -> /proc/self/fd/0, open for reading only
    socket,                // sock, a listening Unix socket
};

class StreamOutput {
public:
    StreamOutput(const std::string& folder, StreamKind kind) : folder_(folder), kind_(kind)
    {
        auto in_folder = [&](const char* name) { return folder + "/" + name; };
        // A name in the folder for one of the program's descriptors, as
        // /dev/stdout is.
        auto link_to = [&](const char* name, const char* descriptor) {
            path_ = in_folder(name);
            entries_ = {{name, std::string("link to ") + descriptor}};
            symlink(descriptor, path_.c_str());
        };
        switch (kind) {
        case StreamKind::null_node:
        case StreamKind::link_to_null_node:
            path_ = in_folder("null");
            entries_ = {{"null", "null node"}};
            if (!make_null_node(path_))
                why_not_ = kNeedsRootForNode;
            if (kind == StreamKind::link_to_null_node) {
                path_ = in_folder("null.link");
                entries_.push_back({"null.link", "link to null"});
                symlink("null", path_.c_str());
            }
            break;
        case StreamKind::fifo:
        case StreamKind::fifo_without_reader:
            path_ = in_folder("fifo");
            entries_ = {{"fifo", "fifo"}};
            if (mkfifo(path_.c_str(), 0666) != 0)
                why_not_ = "cannot make a FIFO";
            break;
        case StreamKind::stdout_appended:
            link_to("stdout", "/proc/self/fd/1");
            entries_.push_back({"log", "file"});
            break;
        case StreamKind::stdout_shared_offset:
            path_ = "/proc/self/fd/1";
            entries_ = {{"log", "file"}};
            break;
        case StreamKind::stderr_appended:
            link_to("stderr", "/proc/self/fd/2");
            entries_.push_back({"log", "file"});
            break;
        case StreamKind::stdin_link:
            link_to("stdin", "/proc/self/fd/0");
            break;
        case StreamKind::socket:
            path_ = in_folder("sock");
            entries_ = {{"sock", "socket"}};
            socket_.reset(new BoundSocket(path_));
            if (socket_->fd < 0)
                why_not_ = "cannot bind a Unix socket";
            break;
        }
    }
    ~StreamOutput()
    {
        if (log_ >= 0)
            close(log_);
    }

    // The name the program is given.
    const std::string& path() const { return path_; }
    // Why the stream cannot be made here, or "".
    const std::string& why_not() const { return why_not_; }
    // The names the stream took in the folder.
    std::vector<std::string> names() const
    {
        std::vector<std::string> names;
        for (const auto& entry : entries_)
            names.push_back(entry.first);
        return names;
    }
    // Whether the test sees what the program writes to it.
    bool seen() const
    {
        return kind_ != StreamKind::null_node && kind_ != StreamKind::link_to_null_node &&
               kind_ != StreamKind::fifo_without_reader && kind_ != StreamKind::stdin_link &&
               kind_ != StreamKind::socket;
    }

    // Starts what must be there while the program runs (a reader, the
    // log's earlier line) and gives the conditions to run it under.
    RunConditions start(unsigned seconds)
    {
        RunConditions conditions;
        conditions.seconds = seconds;
        if (kind_ == StreamKind::fifo)
            reader_.reset(new FifoReader(path_));
        if (kind_ == StreamKind::stdout_appended || kind_ == StreamKind::stdout_shared_offset ||
            kind_ == StreamKind::stderr_appended) {
            int append = kind_ == StreamKind::stdout_shared_offset ? 0 : O_APPEND;
            log_ = open((folder_ + "/log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | append, 0644);
            if (log_ < 0 || write(log_, "a\n", 2) != 2)
                ADD_FAILURE() << "cannot start the log";
            (kind_ == StreamKind::stderr_appended ? conditions.stderr_fd : conditions.stdout_fd) = log_;
        }
        return conditions;
    }

    // Once the program has run: what it wrote to the stream (for a log, all
    // it wrote to it), the log's later line written after it.
    std::string written()
    {
        if (reader_)
            return reader_->finish();
        if (log_ < 0)
            return "";
        if (write(log_, "b\n", 2) != 2)
            ADD_FAILURE() << "cannot end the log";
        close(log_);
        log_ = -1;
        std::string log = read_file(folder_ + "/log");
        if (log.size() < 4 || log.compare(0, 2, "a\n") != 0 || log.compare(log.size() - 2, 2, "b\n") != 0) {
            ADD_FAILURE() << "the log lost a line of its own: " << log;
            return log;
        }
        return log.substr(2, log.size() - 4);
    }

    // Every name the stream took is still what it was; says which is not.
    std::string changed() const
    {
        std::string changes;
        for (const auto& entry : entries_) {
            std::string now = entry_kind(folder_ + "/" + entry.first);
            if (now != entry.second)
                changes += entry.first + " is now " + now + " (was " + entry.second + "); ";
        }
        return changes;
    }

private:
    std::string folder_;
    StreamKind kind_;
    std::string path_;
    std::vector<std::pair<std::string, std::string>> entries_;  // name, kind
    std::string why_not_;
    std::unique_ptr<FifoReader> reader_;
    std::unique_ptr<BoundSocket> socket_;
    int log_ = -1;
};

// The command that runs a program of the build: empty natively, the
// emulator and its options for a cross build.
inline std::vector<std::string> emulator_command()
{
    std::vector<std::string> words;
#ifdef TAILSUM_EMULATOR
    std::istringstream in(TAILSUM_EMULATOR);
    for (std::string w; in >> w;)
        words.push_back(w);
#endif
    return words;
}

// True for a cross build whose programs run under an emulator (qemu-user).
// Cases of the host's file sizes and file system skip there: the native
// 64-bit build runs them as the emulated one would, and the i686 build
// runs them with 32-bit sizes.
inline bool under_emulator() { return !emulator_command().empty(); }

// Runs program with stdin on /dev/null (or a pipe that delivers input, or a
// file that conditions name),
// stdout and stderr to files in dir,
// and no other descriptor inherited, so the source always opens as 3.
// extra_env entries (NAME=value) are added to the program's environment.
// Under an emulator, LD_PRELOAD goes to it with -E, so that it reaches the
// program rather than the emulator; the rest the emulator passes on.
inline RunResult run_program(const std::string& program, const TempDir& dir,
                             const std::vector<std::string>& args,
                             const std::vector<std::string>& extra_env = {}, RunConditions conditions = {},
                             const std::string* input = nullptr)
{
    std::string out_path = dir / ".stdout";
    std::string err_path = dir / ".stderr";
    std::vector<std::string> words = emulator_command();
    const bool emulated = !words.empty();
    auto for_emulator = [emulated](const std::string& e) { return emulated && e.rfind("LD_PRELOAD=", 0) == 0; };
    for (const std::string& e : extra_env) {
        if (for_emulator(e)) {
            words.push_back("-E");
            words.push_back(e);
        }
    }
    words.push_back(program);
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(&w[0]);
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; e++)
        envp.push_back(*e);
    for (const std::string& e : extra_env) {
        if (!for_emulator(e))
            envp.push_back(const_cast<char*>(e.c_str()));
    }
    envp.push_back(nullptr);

    int input_pipe[2] = {-1, -1};
    if (input != nullptr && pipe(input_pipe) != 0)
        ADD_FAILURE() << "pipe failed";
    pid_t pid = fork();
    if (pid == 0) {
        int in = input != nullptr ? input_pipe[0]
                                  : open(conditions.stdin_path != nullptr ? conditions.stdin_path : "/dev/null",
                                         O_RDONLY);
        if (in >= 0 && lseek(in, conditions.stdin_offset, SEEK_SET) < 0 && conditions.stdin_offset != 0)
            _exit(127);
        const char* out_name = conditions.stdout_path != nullptr ? conditions.stdout_path : out_path.c_str();
        int out = conditions.stdout_fd >= 0 ? dup(conditions.stdout_fd)
                                            : open(out_name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int readerless[2];
        if (conditions.stdout_without_reader) {
            if (pipe(readerless) != 0)
                _exit(127);
            close(readerless[0]);
            close(out);
            out = readerless[1];
        }
        int err = conditions.stderr_fd >= 0 ? dup(conditions.stderr_fd)
                                            : open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0)
            _exit(127);
        for (int fd = 3; fd < 1024; fd++)
            close(fd);
        if (conditions.file_size > 0) {
            struct rlimit limit = {static_cast<rlim_t>(conditions.file_size),
                                   static_cast<rlim_t>(conditions.file_size)};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
                _exit(127);
        }
        // The program gets SIGPIPE's default action (this process may ignore
        // it), and a blocked SIGBUS when asked: both are inherited.
        signal(SIGPIPE, SIG_DFL);
        sigset_t bus;
        sigemptyset(&bus);
        sigaddset(&bus, SIGBUS);
        sigprocmask(conditions.sigbus_blocked ? SIG_BLOCK : SIG_UNBLOCK, &bus, nullptr);
        alarm(conditions.seconds);
        execvpe(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    if (input != nullptr) {
        close(input_pipe[0]);
        feed_and_close(input_pipe[1], *input);
    }
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    RunResult r;
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 1000 + WTERMSIG(wstatus);
    r.out = read_file(out_path);
    r.err = read_file(err_path);
    unlink(out_path.c_str());
    unlink(err_path.c_str());
    return r;
}

#endif

#ifdef TAILSUM_BIN
inline RunResult run_tool(const TempDir& dir, const std::vector<std::string>& args,
                          const std::vector<std::string>& extra_env = {}, RunConditions conditions = {})
{
    return run_program(TAILSUM_BIN, dir, args, extra_env, conditions);
}

// Runs program with input on a pipe as its standard input.
inline RunResult run_program_with_input(const std::string& program, const TempDir& dir,
                                        const std::vector<std::string>& args, const std::string& input)
{
    return run_program(program, dir, args, {}, RunConditions{0, 60}, &input);
}

// The two lines that every run past the argument check starts with.
inline std::string progress(const std::string& src, const std::string& dest)
{
    return "src_file_name is : " + src + "\ndest_file_name is : " + dest + "\n";
}
#endif

#endif
