/*
 * Test-only fault injector, loaded with LD_PRELOAD into the tool.
 *
 * TAILSUM_FAULTS holds rules separated by commas, each CALL:WHICH:ACTION:
 *   CALL    write, read, close, open, creat, fstat, mmap, sigaction, fsync or
 *           rename (the 64-bit-offset variants count as the same call, and
 *           so do fdatasync as fsync and renameat as rename);
 *   WHICH   the 1-based occurrence of that call, or * for every one;
 *   ACTION  an errno name (EIO, ENOSPC, EINTR, EACCES, ENOMEM, EBADF), or
 *           short=N to let a write through with at most N bytes, or a change
 *           made by another process just before the call goes ahead as usual:
 *           to the source file named by TAILSUM_FAULT_SOURCE, flip inverts
 *           its first byte in place and truncate=N cuts it to N bytes; to the
 *           destination named by TAILSUM_FAULT_DEST, replace_dest renames a
 *           new file over it, a copy with its first byte inverted,
 *           cut_dest=N cuts it to N bytes, flip_dest=N inverts its byte N in
 *           place, dest_becomes=dir, =fifo or
 *           =null_link puts a directory, a FIFO or a symbolic link to the
 *           null node named by TAILSUM_FAULT_NULL (one the test made with
 *           mknod, never the system's /dev/null) in its place, and
 *           dest_becomes=second_run writes into
 *           it, in place, the image named by TAILSUM_FAULT_SECOND_RUN, as a
 *           second run sealing another source to the same path would.
 * write, read, close, fstat, mmap and fsync count only descriptors above 2, so messages
 * on standard output and anonymous mappings (a sanitizer's runtime, the
 * allocator) never shift the count. A failed close still closes the descriptor,
 * as Linux does. A failed write writes nothing.
 *
 * TAILSUM_FAULT_LOG names a file that gets one line per injected fault and,
 * at exit, the descriptors above 2 still open, so a test can tell that the
 * injector was active and that nothing leaked.
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

enum call { WRITE, READ, CLOSE, OPEN, CREAT, FSTAT, MMAP, SIGACTION, FSYNC, RENAME, CALLS };
static const char* const call_names[CALLS] = {"write", "read",  "close",     "open",  "creat",
                                              "fstat", "mmap",  "sigaction", "fsync", "rename"};
static int counts[CALLS];

static void* real(const char* name)
{
    void* fn = dlsym(RTLD_NEXT, name);
    if (fn == NULL)
        abort();
    return fn;
}

static ssize_t real_write(int fd, const void* buf, size_t n)
{
    static ssize_t (*fn)(int, const void*, size_t);
    if (fn == NULL)
        fn = (ssize_t(*)(int, const void*, size_t))real("write");
    return fn(fd, buf, n);
}

static ssize_t real_read(int fd, void* buf, size_t n)
{
    static ssize_t (*fn)(int, void*, size_t);
    if (fn == NULL)
        fn = (ssize_t(*)(int, void*, size_t))real("read");
    return fn(fd, buf, n);
}

/* The injector's own renames, which are not the program's and so neither
 * counted nor failed. */
static int real_rename(const char* from, const char* to)
{
    int (*fn)(const char*, const char*) = (int (*)(const char*, const char*))real("rename");
    return fn(from, to);
}

static void log_line(const char* text)
{
    const char* path = getenv("TAILSUM_FAULT_LOG");
    if (path == NULL)
        return;
    int (*real_open)(const char*, int, ...) = (int (*)(const char*, int, ...))real("open");
    int (*real_close)(int) = (int (*)(int))real("close");
    int fd = real_open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
        real_write(fd, text, strlen(text));
        real_close(fd);
    }
}

static int errno_named(const char* name)
{
    static const struct { const char* name; int value; } names[] = {
        {"EIO", EIO}, {"ENOSPC", ENOSPC}, {"EINTR", EINTR}, {"EACCES", EACCES},
        {"ENOMEM", ENOMEM}, {"EBADF", EBADF}, {"EOVERFLOW", EOVERFLOW},
    };
    for (size_t i = 0; i < sizeof names / sizeof names[0]; i++)
        if (strcmp(names[i].name, name) == 0)
            return names[i].value;
    return -1;
}

struct fault {
    int active;
    int error;        /* errno to fail with, or 0 */
    long short_count; /* for a write let through short, or -1 */
};

static const struct fault none = {0, 0, -1};

static void flip_byte(const char* path, off_t at)
{
    int (*real_open)(const char*, int, ...) = (int (*)(const char*, int, ...))real("open");
    int (*real_close)(int) = (int (*)(int))real("close");
    int fd = real_open(path, O_RDWR);
    unsigned char byte;
    if (fd < 0 || pread(fd, &byte, 1, at) != 1)
        abort();
    byte = (unsigned char)~byte;
    if (pwrite(fd, &byte, 1, at) != 1)
        abort();
    real_close(fd);
}

static void flip_first_byte(const char* path) { flip_byte(path, 0); }

static const char* path_from(const char* variable)
{
    const char* path = getenv(variable);
    if (path == NULL)
        abort();
    return path;
}

/* Copies the file at from_path over the file at to_path, which is truncated
 * in place (it keeps its inode) or, with create set to O_CREAT, made. */
static void copy_file(const char* from_path, const char* to_path, int create)
{
    int (*real_open)(const char*, int, ...) = (int (*)(const char*, int, ...))real("open");
    int (*real_close)(int) = (int (*)(int))real("close");
    int from = real_open(from_path, O_RDONLY);
    int to = real_open(to_path, O_WRONLY | O_TRUNC | create, 0644);
    if (from < 0 || to < 0)
        abort();
    char buffer[65536];
    ssize_t n;
    while ((n = real_read(from, buffer, sizeof buffer)) > 0)
        if (real_write(to, buffer, (size_t)n) != n)
            abort();
    real_close(from);
    real_close(to);
}

/* Puts a new file at path, a copy of what is there with its first byte
 * inverted, the way a second writer replaces a file: by renaming. */
static void replace_file(const char* path)
{
    char copy[4096 + 8];
    snprintf(copy, sizeof copy, "%s.new", path);
    copy_file(path, copy, O_CREAT);
    flip_first_byte(copy);
    if (real_rename(copy, path) != 0)
        abort();
}

/* Puts something else at path: a directory, a FIFO or a symbolic link to
 * the test's null node (each made beside it and renamed over it, but for
 * the directory, which cannot replace a file), or another image written
 * into it in place. */
static void put_in_place_of(const char* path, const char* kind)
{
    char beside[4096 + 8];
    snprintf(beside, sizeof beside, "%s.new", path);
    if (strcmp(kind, "dir") == 0) {
        if (unlink(path) != 0 || mkdir(path, 0755) != 0)
            abort();
    } else if (strcmp(kind, "fifo") == 0) {
        if (mkfifo(beside, 0644) != 0 || real_rename(beside, path) != 0)
            abort();
    } else if (strcmp(kind, "null_link") == 0) {
        if (symlink(path_from("TAILSUM_FAULT_NULL"), beside) != 0 || real_rename(beside, path) != 0)
            abort();
    } else if (strcmp(kind, "second_run") == 0) {
        copy_file(path_from("TAILSUM_FAULT_SECOND_RUN"), path, 0);
    } else {
        abort(); /* a kind the tests do not know is a broken test */
    }
}

/* Changes the source or the destination behind the tool's back, as another
 * process would. */
static void change_file(const char* action)
{
    if (strncmp(action, "truncate=", 9) == 0) {
        if (truncate(path_from("TAILSUM_FAULT_SOURCE"), atol(action + 9)) != 0)
            abort();
    } else if (strcmp(action, "flip") == 0) {
        flip_first_byte(path_from("TAILSUM_FAULT_SOURCE"));
    } else if (strncmp(action, "cut_dest=", 9) == 0) {
        if (truncate(path_from("TAILSUM_FAULT_DEST"), atol(action + 9)) != 0)
            abort();
    } else if (strcmp(action, "replace_dest") == 0) {
        replace_file(path_from("TAILSUM_FAULT_DEST"));
    } else if (strncmp(action, "flip_dest=", 10) == 0) {
        flip_byte(path_from("TAILSUM_FAULT_DEST"), (off_t)atoll(action + 10));
    } else if (strncmp(action, "dest_becomes=", 13) == 0) {
        put_in_place_of(path_from("TAILSUM_FAULT_DEST"), action + 13);
    }
}

static int changes_a_file(const char* action)
{
    return strcmp(action, "flip") == 0 || strncmp(action, "truncate=", 9) == 0 ||
           strcmp(action, "replace_dest") == 0 || strncmp(action, "cut_dest=", 9) == 0 ||
           strncmp(action, "dest_becomes=", 13) == 0 || strncmp(action, "flip_dest=", 10) == 0;
}

/* Counts this call and returns the rule that applies to it, if any. */
static struct fault next_fault(enum call call)
{
    int occurrence = ++counts[call];
    const char* rules = getenv("TAILSUM_FAULTS");
    if (rules == NULL)
        return none;
    char copy[512];
    snprintf(copy, sizeof copy, "%s", rules);
    char* save = NULL;
    for (char* rule = strtok_r(copy, ",", &save); rule != NULL; rule = strtok_r(NULL, ",", &save)) {
        char name[16], which[16], action[32];
        if (sscanf(rule, "%15[^:]:%15[^:]:%31s", name, which, action) != 3)
            abort(); /* a malformed rule is a broken test, not a pass */
        if (strcmp(name, call_names[call]) != 0)
            continue;
        if (strcmp(which, "*") != 0 && atoi(which) != occurrence)
            continue;
        struct fault f = {1, 0, -1};
        int changes_file = changes_a_file(action);
        if (strncmp(action, "short=", 6) == 0)
            f.short_count = atol(action + 6);
        else if (!changes_file && (f.error = errno_named(action)) < 0)
            abort();
        char line[96];
        snprintf(line, sizeof line, "injected %s #%d %s\n", call_names[call], occurrence, action);
        log_line(line);
        if (changes_file)
            change_file(action);
        return f;
    }
    return none;
}

/* Calls on standard input, output and error are neither counted nor failed. */
static struct fault fault_on_descriptor(enum call call, int fd)
{
    return fd > 2 ? next_fault(call) : none;
}

ssize_t write(int fd, const void* buf, size_t n)
{
    struct fault f = fault_on_descriptor(WRITE, fd);
    if (f.error) {
        errno = f.error;
        return -1;
    }
    if (f.short_count >= 0 && n > (size_t)f.short_count)
        n = (size_t)f.short_count;
    return real_write(fd, buf, n);
}

ssize_t read(int fd, void* buf, size_t n)
{
    struct fault f = fault_on_descriptor(READ, fd);
    if (f.error) {
        errno = f.error;
        return -1;
    }
    return real_read(fd, buf, n);
}

int close(int fd)
{
    static int (*fn)(int);
    if (fn == NULL)
        fn = (int (*)(int))real("close");
    struct fault f = fault_on_descriptor(CLOSE, fd);
    int result = fn(fd);
    if (f.error) {
        errno = f.error;
        return -1;
    }
    return result;
}

static int open_with(const char* real_name, const char* path, int flags, mode_t mode)
{
    struct fault f = next_fault(OPEN);
    if (f.error) {
        errno = f.error;
        return -1;
    }
    int (*fn)(const char*, int, ...) = (int (*)(const char*, int, ...))real(real_name);
    return fn(path, flags, mode);
}

static mode_t mode_argument(int flags, va_list ap)
{
    return (flags & (O_CREAT | O_TMPFILE)) ? (mode_t)va_arg(ap, int) : 0;
}

int open(const char* path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    mode_t mode = mode_argument(flags, ap);
    va_end(ap);
    return open_with("open", path, flags, mode);
}

int open64(const char* path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    mode_t mode = mode_argument(flags, ap);
    va_end(ap);
    return open_with("open64", path, flags, mode);
}

static int creat_with(const char* real_name, const char* path, mode_t mode)
{
    struct fault f = next_fault(CREAT);
    if (f.error) {
        errno = f.error;
        return -1;
    }
    int (*fn)(const char*, mode_t) = (int (*)(const char*, mode_t))real(real_name);
    return fn(path, mode);
}

int creat(const char* path, mode_t mode) { return creat_with("creat", path, mode); }
int creat64(const char* path, mode_t mode) { return creat_with("creat64", path, mode); }

int fstat(int fd, struct stat* st)
{
    struct fault f = fault_on_descriptor(FSTAT, fd);
    if (f.error) {
        errno = f.error;
        return -1;
    }
    int (*fn)(int, struct stat*) = (int (*)(int, struct stat*))real("fstat");
    return fn(fd, st);
}

int fstat64(int fd, struct stat64* st)
{
    struct fault f = fault_on_descriptor(FSTAT, fd);
    if (f.error) {
        errno = f.error;
        return -1;
    }
    int (*fn)(int, struct stat64*) = (int (*)(int, struct stat64*))real("fstat64");
    return fn(fd, st);
}

static void* mmap_with(const char* real_name, void* addr, size_t len, int prot, int flags, int fd,
                       off64_t offset)
{
    struct fault f = fault_on_descriptor(MMAP, fd);
    if (f.error) {
        errno = f.error;
        return MAP_FAILED;
    }
    if (strcmp(real_name, "mmap64") == 0) {
        void* (*fn)(void*, size_t, int, int, int, off64_t) =
            (void* (*)(void*, size_t, int, int, int, off64_t))real(real_name);
        return fn(addr, len, prot, flags, fd, offset);
    }
    void* (*fn)(void*, size_t, int, int, int, off_t) =
        (void* (*)(void*, size_t, int, int, int, off_t))real(real_name);
    return fn(addr, len, prot, flags, fd, (off_t)offset);
}

void* mmap(void* addr, size_t len, int prot, int flags, int fd, off_t offset)
{
    return mmap_with("mmap", addr, len, prot, flags, fd, offset);
}

void* mmap64(void* addr, size_t len, int prot, int flags, int fd, off64_t offset)
{
    return mmap_with("mmap64", addr, len, prot, flags, fd, offset);
}

static int fsync_with(const char* real_name, int fd)
{
    struct fault f = fault_on_descriptor(FSYNC, fd);
    if (f.error) {
        errno = f.error;
        return -1;
    }
    int (*fn)(int) = (int (*)(int))real(real_name);
    return fn(fd);
}

int fsync(int fd) { return fsync_with("fsync", fd); }
int fdatasync(int fd) { return fsync_with("fdatasync", fd); }

int rename(const char* from, const char* to)
{
    struct fault f = next_fault(RENAME);
    if (f.error) {
        errno = f.error;
        return -1;
    }
    return real_rename(from, to);
}

int renameat(int from_dir, const char* from, int to_dir, const char* to)
{
    struct fault f = next_fault(RENAME);
    if (f.error) {
        errno = f.error;
        return -1;
    }
    int (*fn)(int, const char*, int, const char*) = (int (*)(int, const char*, int, const char*))real("renameat");
    return fn(from_dir, from, to_dir, to);
}

int sigaction(int signum, const struct sigaction* act, struct sigaction* old)
{
    struct fault f = next_fault(SIGACTION);
    if (f.error) {
        errno = f.error;
        return -1;
    }
    int (*fn)(int, const struct sigaction*, struct sigaction*) =
        (int (*)(int, const struct sigaction*, struct sigaction*))real("sigaction");
    return fn(signum, act, old);
}

/* Descriptors open before main, inherited rather than opened by the tool. */
static unsigned char inherited[1024];

/* Calls f for each open descriptor above 2, except the directory's own. */
static void for_each_open_descriptor(void (*f)(int fd, void* arg), void* arg)
{
    DIR* dir = opendir("/proc/self/fd");
    if (dir == NULL)
        return;
    int own = dirfd(dir);
    for (struct dirent* e; (e = readdir(dir)) != NULL;) {
        int fd = atoi(e->d_name);
        if (e->d_name[0] != '.' && fd > 2 && fd != own)
            f(fd, arg);
    }
    closedir(dir);
}

static void remember_inherited(int fd, void* arg)
{
    (void)arg;
    if (fd < (int)sizeof inherited)
        inherited[fd] = 1;
}

static void append_if_new(int fd, void* arg)
{
    char* line = arg;
    if (fd < (int)sizeof inherited && inherited[fd])
        return;
    size_t used = strlen(line);
    snprintf(line + used, 256 - used, " %d", fd);
}

__attribute__((constructor)) static void note_inherited_descriptors(void)
{
    for_each_open_descriptor(remember_inherited, NULL);
}

/* Runs after main has returned: reports what the tool left open. */
__attribute__((destructor)) static void report_open_descriptors(void)
{
    char line[256] = "open at exit:";
    for_each_open_descriptor(append_if_new, line);
    strncat(line, "\n", sizeof line - strlen(line) - 1);
    log_line(line);
}
