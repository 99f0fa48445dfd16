#include "platform/files/atomic_file.h"

#include "platform/files/files.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace vk::files {

namespace {

// A temporary's random part: a generator for each thread, seeded once (a
// std::random_device a name costs more than the rest of making the file).
std::string random_part() {
    thread_local std::mt19937 generator{std::random_device{}()};
    static const char digits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::uniform_int_distribution<std::size_t> pick(0, sizeof digits - 2);
    std::string part(8, ' ');
    for (char& c : part)
        c = digits[pick(generator)];
    return part;
}

// Whether a file without a name can be given one through /proc (linkat
// by its descriptor needs a privilege; through /proc/self/fd it does not).
bool can_name_unnamed() {
    static const bool can = ::access("/proc/self/fd", X_OK) == 0;
    return can;
}

} // namespace

AtomicFile::AtomicFile(std::string target, Options options)
    : target_(std::move(target)), options_(std::move(options)) {}

AtomicFile::~AtomicFile() {
    discard();
}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept {
    *this = std::move(other);
}

AtomicFile& AtomicFile::operator=(AtomicFile&& other) noexcept {
    if (this != &other) {
        discard();
        target_ = std::move(other.target_);
        options_ = std::move(other.options_);
        temp_ = std::move(other.temp_);
        other.temp_.clear();
        fd_ = other.fd_;
        other.fd_ = -1;
        unnamed_ = other.unnamed_;
        other.unnamed_ = false;
        flushed_ = other.flushed_;
        errno_ = other.errno_;
        out_ = std::move(other.out_);
    }
    return *this;
}

bool AtomicFile::fail(std::string* error, const char* what, int err) {
    errno_ = err;
    if (error) *error = std::string(what) + " " + target_ + ": " + std::strerror(err);
    discard();
    return false;
}

void AtomicFile::discard() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    unnamed_ = false; // closed, it is gone
    if (!temp_.empty()) ::unlink(temp_.c_str());
    temp_.clear();
    flushed_ = false;
}

std::string AtomicFile::temp_stem() const {
    return folder_of(target_) + "/" +
           (options_.prefix.empty() ? "." + name_of(target_) + "." : options_.prefix);
}

bool AtomicFile::keep_mode(const struct stat& existing, std::string* error) {
    if (::fchmod(fd_, existing.st_mode & 07777) != 0)
        return fail(error, "cannot keep the mode of", errno);
    return true;
}

bool AtomicFile::open_unnamed() {
    discard();
    errno_ = 0;
    struct stat st {};
    bool exists = false;
    // Where it cannot be made here, open() makes a named one or says why not.
    if (!can_name_unnamed() || !check_target(st, exists, nullptr)) {
        errno_ = 0;
        return false;
    }
    const int fd =
        ::open(folder_of(target_).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, options_.mode);
    if (fd < 0) return false;
    fd_ = fd;
    unnamed_ = true;
    if (exists && !keep_mode(st, nullptr)) {
        errno_ = 0;
        return false;
    }
    out_.attach(fd_);
    return true;
}

bool AtomicFile::name(std::string* error) {
    if (!unnamed_) return fd_ >= 0 || !temp_.empty() || not_open(error);
    const std::string self = "/proc/self/fd/" + std::to_string(fd_);
    const std::string stem = temp_stem();
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = stem + random_part();
        if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            temp_ = std::move(name);
            unnamed_ = false;
            return true;
        }
        if (errno != EEXIST) return fail(error, "cannot create a temporary beside", errno);
    }
    return fail(error, "cannot create a temporary beside", EEXIST);
}

bool AtomicFile::check_target(struct stat& st, bool& exists, std::string* error) {
    exists = ::stat(target_.c_str(), &st) == 0;
    if (!options_.inPlaceOfLinks) return true;
    struct stat link {};
    if (::lstat(target_.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
        // Replace what the link names, not the link (a preferences file
        // kept elsewhere and linked in must stay linked).
        char resolved[PATH_MAX];
        if (::realpath(target_.c_str(), resolved)) target_ = resolved;
    }
    if (exists && !S_ISREG(st.st_mode)) {
        errno_ = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        if (error) *error = "cannot replace " + target_ + ": not a regular file";
        return false;
    }
    return true;
}

bool AtomicFile::open(std::string* error) {
    discard();
    errno_ = 0;
    struct stat st {};
    bool exists = false;
    if (!check_target(st, exists, error)) return false;

    // O_EXCL on a fresh random name rather than mkstemp: the kernel then
    // applies the umask to a new file's mode for us.
    const std::string stem = temp_stem();
    for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
        std::string name = stem + random_part();
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, options_.mode);
        if (fd >= 0) {
            fd_ = fd;
            temp_ = name;
        } else if (errno != EEXIST) {
            return fail(error, "cannot create a temporary beside", errno);
        }
    }
    if (fd_ < 0) return fail(error, "cannot create a temporary beside", EEXIST);
    if (exists && !keep_mode(st, error)) return false;
    out_.attach(fd_);
    return true;
}

bool AtomicFile::not_open(std::string* error) {
    if (!errno_) errno_ = EBADF; // after a failure, its errno stays the one to report
    if (error) *error = "cannot write " + target_ + ": not open";
    return false;
}

bool AtomicFile::write(std::string_view bytes, std::string* error) {
    if (fd_ < 0) return not_open(error);
    out_.put(bytes);
    if (out_.failed()) return fail(error, "cannot write", out_.error());
    return true;
}

bool AtomicFile::write_at(off_t offset, std::string_view bytes, std::string* error) {
    if (fd_ < 0) return not_open(error);
    out_.put_at(offset, bytes);
    if (out_.failed()) return fail(error, "cannot write", out_.error());
    return true;
}

void AtomicFile::hand_over() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

int AtomicFile::sync(int fd) const {
    return options_.sync ? options_.sync(fd) : ::fsync(fd);
}

bool AtomicFile::flush(std::string* error) {
    if (unnamed_ && !name(error)) return false;
    if (temp_.empty()) return not_open(error);
    if (flushed_) return true;
    if (fd_ < 0) {
        // Written by another program: synced through a descriptor of its own.
        const int fd = ::open(temp_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return fail(error, "cannot sync", errno);
        const bool synced = sync(fd) == 0;
        const int err = errno;
        ::close(fd);
        if (!synced) return fail(error, "cannot sync", err);
        flushed_ = true;
        return true;
    }
    if (!out_.flush()) return fail(error, "cannot write", out_.error());
    if (sync(fd_) != 0) return fail(error, "cannot sync", errno);
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return fail(error, "cannot write", errno);
    // A flushed file may wait long for its turn to be published (quirepix
    // holds a whole set): it keeps no buffer meanwhile.
    out_ = files::Writer{kBuffer, kBuffer};
    flushed_ = true;
    return true;
}

bool AtomicFile::publish(std::string* error) {
    if (!flushed_) {
        errno_ = errno_ ? errno_ : EBADF;
        if (error) *error = "cannot replace " + target_ + ": not flushed";
        return false;
    }
    const bool renamed = options_.rename ? options_.rename(temp_, target_)
                                         : ::rename(temp_.c_str(), target_.c_str()) == 0;
    if (!renamed) return fail(error, "cannot replace", errno ? errno : EIO);
    temp_.clear();
    flushed_ = false;
    if (!options_.syncFolder) return true;
    // The rename is only durable once the folder is; a failure here leaves
    // a complete file either way, so it is not reported.
    const int dir = ::open(folder_of(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

bool replace_file(const std::string& path, std::string_view bytes, std::string* error) {
    AtomicFile file(path);
    return file.open(error) && file.write(bytes, error) && file.commit(error);
}

} // namespace vk::files
