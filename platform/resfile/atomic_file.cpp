/*
 * Writes a file's new contents under a temporary name and renames it over the target once
 * complete. The calls go open, then write as often as needed, then commit; write and commit refuse
 * when no descriptor is open. fd_ and temp_ carry the progress between them, and discard returns
 * both to the idle state. A failed system call in write or commit drops the temporary, so the
 * replacement must start again from open.
 */
#include "platform/resfile/atomic_file.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace vk::atomic {

namespace {

void set_error(std::string* error, const std::string& what, const std::string& path, int err) {
    if (error) *error = what + " " + path + ": " + std::strerror(err);
}

// "a/b" gives "a", "/b" gives "/" and "b" gives ".". The temporary has to be in the target's own
// folder because rename cannot cross file systems.
std::string folder_of(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string base_of(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace

AtomicFile::AtomicFile(std::string target) : target_(std::move(target)) {}

AtomicFile::~AtomicFile() {
    discard();
}

// Either half may already be done: commit closes the descriptor before the rename, leaving only
// the name to remove. After a successful commit both are reset and this does nothing.
void AtomicFile::discard() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!temp_.empty()) ::unlink(temp_.c_str());
    temp_.clear();
}

bool AtomicFile::open(std::string* error) {
    // Opening again abandons a replacement still in progress, so its temporary is not left behind.
    discard();
    struct stat st {};
    bool exists = false;
    if (::lstat(target_.c_str(), &st) == 0) {
        if (S_ISLNK(st.st_mode)) {
            // Replace what the link names, not the link (a preferences file
            // kept elsewhere and linked in must stay linked).
            char resolved[PATH_MAX];
            if (::realpath(target_.c_str(), resolved)) target_ = resolved;
        }
        // lstat described the link itself; this second call fills st with the mode of the file
        // behind it, which fchmod uses below.
        if (::stat(target_.c_str(), &st) == 0) {
            if (!S_ISREG(st.st_mode)) {
                if (error) *error = "cannot replace " + target_ + ": not a regular file";
                return false;
            }
            exists = true;
        }
    }

    // O_EXCL on a fresh random name rather than mkstemp: the kernel then
    // applies the umask to a new file's mode for us.
    std::random_device rd;
    const std::string stem = folder_of(target_) + "/." + base_of(target_) + ".";
    static const char digits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = stem;
        // sizeof counts the closing NUL of digits, so one is taken off to pick among its 36
        // characters only.
        for (int i = 0; i < 8; ++i)
            name += digits[rd() % (sizeof digits - 1)];
        int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0) {
            fd_ = fd;
            temp_ = name;
            break;
        }
        // Only a name already taken is worth another try; other errors, such as a missing folder,
        // would recur with each name.
        if (errno != EEXIST) {
            set_error(error, "cannot create a temporary beside", target_, errno);
            return false;
        }
    }
    if (fd_ < 0) {
        set_error(error, "cannot create a temporary beside", target_, EEXIST);
        return false;
    }
    // fchmod ignores the umask, so the old mode is carried over exactly. The mask removes the file
    // type bits: 0100600 becomes 0600.
    if (exists && ::fchmod(fd_, st.st_mode & 07777) != 0) {
        int err = errno;
        discard();
        set_error(error, "cannot keep the mode of", target_, err);
        return false;
    }
    return true;
}

bool AtomicFile::write(std::string_view bytes, std::string* error) {
    if (fd_ < 0) {
        if (error) *error = "cannot write " + target_ + ": not open";
        return false;
    }
    while (!bytes.empty()) {
        // write may take fewer bytes than offered: if it takes 4096 of 10000, the next round
        // offers the remaining 5904.
        ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            // errno is saved first because close and unlink inside discard may change it.
            int err = errno;
            discard();
            set_error(error, "cannot write", target_, err);
            return false;
        }
        bytes.remove_prefix(size_t(n));
    }
    return true;
}

bool AtomicFile::commit(std::string* error) {
    if (fd_ < 0) {
        if (error) *error = "cannot write " + target_ + ": not open";
        return false;
    }
    // The data must reach the disk before the rename, or a crash could leave the target's name on
    // an incomplete file.
    if (::fsync(fd_) != 0) {
        int err = errno;
        discard();
        set_error(error, "cannot sync", target_, err);
        return false;
    }
    int fd = fd_;
    // Cleared before the close, so that discard on failure does not close the same number a second
    // time, when it might already belong to another file.
    fd_ = -1;
    if (::close(fd) != 0) {
        int err = errno;
        discard();
        set_error(error, "cannot write", target_, err);
        return false;
    }
    if (::rename(temp_.c_str(), target_.c_str()) != 0) {
        int err = errno;
        discard();
        set_error(error, "cannot replace", target_, err);
        return false;
    }
    // The temporary's name no longer exists after the rename; forgetting it keeps the destructor
    // from unlinking whatever may later carry that name.
    temp_.clear();
    // The rename is only durable once the folder is; a failure here leaves
    // a complete file either way, so it is not reported.
    int dir = ::open(folder_of(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

bool replace_file(const std::string& path, std::string_view bytes, std::string* error) {
    AtomicFile file(path);
    // The first failing step ends the chain with its message in error, and the destructor removes
    // what remains of the temporary.
    return file.open(error) && file.write(bytes, error) && file.commit(error);
}

} // namespace vk::atomic
