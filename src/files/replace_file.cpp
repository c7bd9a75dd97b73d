#include "files/replace_file.h"

#include "files/file_identity.h"
#include "files/stream_output.h"
#include "crc/block_bytes.h"
#include "platform/file_locks.h"
#include "crc/soft_crc32.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

std::string describe_errno(const std::string& what, int error_number)
{
    return what + ": " + std::strerror(error_number);
}

// Bytes on their way into a temporary file: small pieces gather in pending
// up to kPieceSize bytes, a larger one is written from where it lies. The
// CRC-32C of all that was written, from 0, is kept to check the read-back.
const size_t kPieceSize = kBlockBytes;

struct TemporaryWriter {
    int fd;
    std::vector<unsigned char> pending;
    unsigned long long written;  // bytes handed to write, pending ones not counted
    unsigned int written_check;  // their CRC-32C
    int error_number;            // of the write that failed
};

bool write_out(TemporaryWriter* w, const unsigned char* data, size_t size)
{
    for (size_t done = 0; done < size;) {
        size_t piece = std::min(size - done, kPieceSize);
        if (!write_all(w->fd, data + done, piece)) {
            w->error_number = errno;
            return false;
        }
        w->written_check = crc32c(data + done, static_cast<int>(piece), w->written_check);
        w->written += piece;
        done += piece;
    }
    return true;
}

bool flush_pending(TemporaryWriter* w)
{
    bool written = write_out(w, w->pending.data(), w->pending.size());
    w->pending.clear();
    return written;
}

bool write_piece(void* context, const unsigned char* data, size_t size)
{
    auto* w = static_cast<TemporaryWriter*>(context);
    if (w->pending.size() + size > kPieceSize && !flush_pending(w))
        return false;
    if (size >= kPieceSize)
        return write_out(w, data, size);
    w->pending.insert(w->pending.end(), data, data + size);
    return true;
}

// Creates the folders of path that are missing, as mkdir -p.
bool make_folders(const std::string& folder)
{
    FileStatus st;
    if (status_of_path(folder.c_str(), &st)) {
        if (S_ISDIR(st.st_mode))
            return true;
        errno = ENOTDIR;
        return false;
    }
    std::string parent, name;
    split_path(folder, &parent, &name);
    if (parent != folder && !make_folders(parent))
        return false;
    return make_folder(folder.c_str()) || errno == EEXIST;
}

bool random_part(char* text, size_t length)
{
    static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char random[32];
    if (length > sizeof random || !random_bytes(random, length))
        return false;
    for (size_t i = 0; i < length; i++)
        text[i] = kLetters[random[i] % 62];
    text[length] = '\0';
    return true;
}

// True when entry is .<name>.<random>.sealing for prefix ".<name>.": the
// random part letters, digits, '-' or '_', no dot (the files of a name that
// goes on after this one have one).
bool is_temporary_of(const std::string& entry, const std::string& prefix)
{
    static const char kSuffix[] = ".sealing";
    const size_t suffix = sizeof kSuffix - 1;
    if (entry.size() <= prefix.size() + suffix || entry.compare(0, prefix.size(), prefix) != 0 ||
        entry.compare(entry.size() - suffix, suffix, kSuffix) != 0)
        return false;
    for (size_t i = prefix.size(); i < entry.size() - suffix; i++) {
        char c = entry[i];
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
            return false;
    }
    return true;
}

// True when the file at path may be the input that keep holds, or, when
// keep is null, the file at keep_path (which could not be opened); false
// when both are null.
bool may_be_kept_file(const char* path, const HeldFile* keep, const char* keep_path)
{
    if (keep != nullptr)
        return path_leads_to_file(path, keep->fd, &keep->st);
    return keep_path != nullptr && !shown_to_be_other_file(path, keep_path);
}

// Removes the temporary files in folder for prefix that no process holds:
// those a killed run left. Each is removed while this process holds the lock
// a run takes, after its name is seen to lead to the file locked. A run
// locks its temporary file as soon as it has created it and holds it until
// the file is renamed or removed, so no file a run holds is removed; one
// removed between its creation and its lock is seen by its run, which then
// takes another name. A file that may be the kept file stays, its name added
// to *left.
void remove_stale_temporaries(const std::string& folder, const std::string& prefix, const HeldFile* keep,
                              const char* keep_path, std::vector<std::string>* left)
{
    for (const std::string& entry : folder_entries(folder)) {
        if (!is_temporary_of(entry, prefix))
            continue;
        std::string path = folder + "/" + entry;
        int fd = open_file(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            continue;
        FileStatus st, now;
        if (status_of_descriptor(fd, &st) && S_ISREG(st.st_mode) && lock_if_not_held(fd)) {
            if (status_of_entry(path.c_str(), &now) && same_device_and_inode(&now, &st)) {
                if (may_be_kept_file(path.c_str(), keep, keep_path)) {
                    if (left != nullptr)
                        left->push_back(path);
                } else {
                    remove_file(path.c_str());
                }
            }
            release_lock(fd);
        }
        close(fd);
    }
}

// Creates a new temporary file for prefix in folder and locks it. A run that
// removed it as stale before the lock is seen (the name no longer leads to
// it), and a new name taken.
bool create_temporary(const std::string& folder, const std::string& prefix, Replacement* r, std::string* error)
{
    for (int attempt = 0; attempt < 100; attempt++) {
        char random[13];
        if (!random_part(random, 12)) {
            *error = describe_errno("cannot draw a random name", errno);
            return false;
        }
        r->temp = folder + "/" + prefix + random + ".sealing";
        r->fd = open_file(r->temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC);
        if (r->fd < 0 && errno == EEXIST)
            continue;
        if (r->fd < 0) {
            *error = describe_errno("cannot create " + r->temp, errno);
            return false;
        }
        FileStatus held, named;
        if (!wait_for_lock(r->fd)) {
            *error = describe_errno("cannot lock " + r->temp, errno);
            close(r->fd);
            r->fd = -1;
            remove_file(r->temp.c_str());
            return false;
        }
        if (status_of_descriptor(r->fd, &held) && status_of_entry(r->temp.c_str(), &named) &&
            same_device_and_inode(&held, &named))
            return true;
        close(r->fd);
        r->fd = -1;
    }
    *error = "cannot create a temporary file beside " + r->final;
    return false;
}

}  // namespace

std::string temporary_prefix(const std::string& name)
{
    if (name.size() <= 233)
        return "." + name + ".";
    unsigned int hash = soft_crc32(name.data(), static_cast<int>(name.size()), 0);
    char digits[9];
    std::snprintf(digits, sizeof digits, "%08x", hash);
    return "." + name.substr(0, 224) + "~" + digits + ".";
}

bool begin_replacement(const char* path, const HeldFile* keep, Replacement* r, std::string* error)
{
    r->fd = -1;
    r->temp.clear();
    r->stream = is_stream_output(path);
    r->make = nullptr;
    r->what = nullptr;
    if (r->stream) {
        r->final = path;
        r->fd = open_stream_output(path, error);
        return r->fd >= 0;
    }
    if (!final_path(path, &r->final)) {
        *error = std::string(path) + " leads through too many symbolic links, or its folder cannot be resolved";
        return false;
    }
    std::string folder, name;
    split_path(r->final, &folder, &name);
    if (!make_folders(folder)) {
        *error = describe_errno("cannot make the folder " + folder, errno);
        return false;
    }
    std::string prefix = temporary_prefix(name);
    remove_stale_temporaries(folder, prefix, keep, nullptr, nullptr);
    return create_temporary(folder, prefix, r, error);
}

namespace {

// The CRC (from 0) of the bytes that make makes from what, in *crc.
bool crc_of_output(MakeOutput make, const void* what, unsigned int* crc)
{
    *crc = 0;
    ByteSink sink = {[](void* context, const unsigned char* data, size_t size) {
                         auto* register_ = static_cast<unsigned int*>(context);
                         for (size_t done = 0; done < size;) {
                             size_t piece = std::min(size - done, kPieceSize);
                             *register_ = soft_crc32(data + done, static_cast<int>(piece), *register_);
                             done += piece;
                         }
                         return true;
                     },
                     crc};
    return make(what, &sink);
}

}  // namespace

bool write_replacement(Replacement* r, MakeOutput make, const void* what, unsigned int* crc, std::string* error)
{
    if (r->stream) {
        r->make = make;
        r->what = what;
        if (!crc_of_output(make, what, crc)) {
            *error = "cannot make the bytes for " + r->final;
            return false;
        }
        return true;
    }
    TemporaryWriter writer = {r->fd, {}, 0, 0, 0};
    writer.pending.reserve(kPieceSize);
    ByteSink sink = {write_piece, &writer};
    if (!make(what, &sink) || !flush_pending(&writer)) {
        *error = describe_errno("cannot write " + r->temp, writer.error_number);
        return false;
    }
    if (!sync_file(r->fd)) {
        *error = describe_errno("cannot store " + r->temp + " on the disk (fsync)", errno);
        return false;
    }
    // Read back by its name, as whoever uses the file will reach it.
    int fd = open_file(r->temp.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *error = describe_errno("cannot read back " + r->temp, errno);
        return false;
    }
    FileStatus held, named;
    bool same = status_of_descriptor(r->fd, &held) && status_of_descriptor(fd, &named) &&
                same_device_and_inode(&held, &named) &&
                static_cast<unsigned long long>(named.st_size) == writer.written;
    std::vector<unsigned char> block(same ? kPieceSize : 0);
    unsigned int check = 0;
    *crc = 0;
    for (unsigned long long at = 0; same && at < writer.written;) {
        size_t want = static_cast<size_t>(std::min<unsigned long long>(writer.written - at, kPieceSize));
        same = read_fully(fd, block.data(), want, static_cast<long long>(at)) == static_cast<long long>(want);
        check = crc32c(block.data(), static_cast<int>(want), check);
        *crc = soft_crc32(block.data(), static_cast<int>(want), *crc);
        at += want;
    }
    unsigned char more;
    same = same && check == writer.written_check &&
           read_fully(fd, &more, 1, static_cast<long long>(writer.written)) == 0;
    close(fd);
    if (!same) {
        *error = r->temp + " does not read back as written (another process changed it, or the disk failed)";
        return false;
    }
    return true;
}

bool leads_to_temporary(const char* path, const Replacement* r, const Replacement* other)
{
    FileStatus st;
    if (other->fd < 0 || other->temp.empty() || !status_of_descriptor(other->fd, &st))
        return false;
    if (path_leads_to_file(path, other->fd, &st))
        return true;
    return !r->final.empty() && (paths_lead_to_same_file(r->final.c_str(), other->temp.c_str()) ||
                                 path_leads_to_file(r->final.c_str(), other->fd, &st));
}

namespace {

// Writes a stream's bytes, as they are made, and closes it.
bool finish_stream(Replacement* r, std::string* error)
{
    TemporaryWriter writer = {r->fd, {}, 0, 0, 0};
    writer.pending.reserve(kPieceSize);
    ByteSink sink = {write_piece, &writer};
    bool written = r->make(r->what, &sink) && flush_pending(&writer);
    int fd = r->fd;
    r->fd = -1;
    if (!written) {
        close_stream_output(fd);
        *error = describe_errno("cannot write " + r->final, writer.error_number);
        return false;
    }
    if (!close_stream_output(fd)) {
        *error = describe_errno("cannot write " + r->final + " (close)", errno);
        return false;
    }
    return true;
}

}  // namespace

bool finish_replacement(Replacement* r, std::string* error)
{
    if (r->stream)
        return finish_stream(r, error);
    if (is_stream_output(r->final.c_str())) {
        *error = r->final + " is no longer a regular file (a device, FIFO or socket, or a name of a descriptor, took "
                 "its place); nothing was renamed over it";
        errno = 0;
        return false;
    }
    if (!rename_file(r->temp.c_str(), r->final.c_str())) {
        *error = describe_errno("cannot rename " + r->temp + " to " + r->final, errno);
        return false;
    }
    r->temp.clear();
    std::string folder, name;
    split_path(r->final, &folder, &name);
    bool synced = sync_folder(folder.c_str());
    int saved = errno;
    close(r->fd);
    r->fd = -1;
    if (!synced) {
        *error = describe_errno("cannot store the folder " + folder + " on the disk (fsync)", saved);
        return false;
    }
    return true;
}

void abandon_replacement(Replacement* r)
{
    if (!r->temp.empty())
        remove_file(r->temp.c_str());
    r->temp.clear();
    if (r->fd >= 0 && r->stream)
        close_stream_output(r->fd);
    else if (r->fd >= 0)
        close(r->fd);
    r->fd = -1;
}

void remove_earlier_output(const char* path, const HeldFile* keep, const char* keep_path,
                           std::vector<std::string>* left)
{
    // A stream never is an earlier output, whatever its name leads to; its
    // folder is none of the run's either.
    const bool stream = is_stream_output(path);
    std::string final, folder, name;
    if (!final_path(path, &final))
        return;
    split_path(final, &folder, &name);
    if (!stream)
        remove_stale_temporaries(folder, temporary_prefix(name), keep, keep_path, left);
    FileStatus st;
    if (!status_of_entry(final.c_str(), &st) || S_ISDIR(st.st_mode))
        return;
    if (may_be_kept_file(final.c_str(), keep, keep_path)) {
        if (left != nullptr)
            left->push_back(final);
    } else if (!stream && S_ISREG(st.st_mode)) {
        remove_file(final.c_str());
    }
}
