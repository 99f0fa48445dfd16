#include "tools/quirepix/page_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace vk::quirepix {

namespace {

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(std::size_t(n));
    }
    return true;
}

} // namespace

PageFile& PageFile::operator=(PageFile&& other) noexcept {
    if (this != &other) {
        discard();
        path_ = std::move(other.path_);
        temp_ = std::move(other.temp_);
        other.temp_.clear();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

void PageFile::discard() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!temp_.empty()) ::unlink(temp_.c_str());
    temp_.clear();
}

bool PageFile::write(std::string_view header, std::string_view body, bool& created,
                     std::string* error) {
    return create(header, created, error) && append(body, error);
}

bool PageFile::append(std::string_view bytes, std::string* error) {
    if (fd_ >= 0 && write_all(fd_, bytes)) return true;
    if (error) *error = "cannot write " + path_ + ": " + std::strerror(fd_ >= 0 ? errno : EBADF);
    discard();
    return false;
}

bool PageFile::overwrite(std::size_t offset, std::string_view bytes, std::string* error) {
    while (fd_ >= 0 && !bytes.empty()) {
        const ssize_t n = ::pwrite(fd_, bytes.data(), bytes.size(), off_t(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        bytes.remove_prefix(std::size_t(n));
        offset += std::size_t(n);
    }
    if (bytes.empty()) return true;
    if (error) *error = "cannot write " + path_ + ": " + std::strerror(fd_ >= 0 ? errno : EBADF);
    discard();
    return false;
}

bool PageFile::create(std::string_view header, bool& created, std::string* error) {
    discard();
    created = false;
    const std::size_t slash = path_.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : path_.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path_ : path_.substr(slash + 1);
    // A dotted name that is not "._...", so it is never taken for a companion.
    static const char digits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device random;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        std::string temp = folder + ".quirepix-";
        for (int i = 0; i < 8; ++i)
            temp += digits[random() % (sizeof digits - 1)];
        temp += "-" + name;
        // 0666 less the umask, as a file opened for writing gets.
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0)
            temp_ = temp;
        else if (errno != EEXIST)
            break;
    }
    if (fd < 0) {
        if (error)
            *error = "cannot create " + path_ + ": " +
                     (errno == ENOENT ? "the folder " + folder + " does not exist"
                                      : std::string(std::strerror(errno)));
        return false;
    }
    created = true;
    fd_ = fd;
    return append(header, error);
}

bool PageFile::flush(std::string* error) {
    if (fd_ < 0) return !temp_.empty();
    const bool ok = ::fsync(fd_) == 0;
    const int flush_errno = errno;
    const bool closed = ::close(fd_) == 0;
    fd_ = -1;
    if (!ok || !closed) {
        if (error)
            *error = "cannot write " + path_ + ": " + std::strerror(ok ? errno : flush_errno);
        discard();
        return false;
    }
    return true;
}

bool PageFile::publishable(std::string* error) const {
    struct stat existing {};
    if (::stat(path_.c_str(), &existing) != 0) return true;
    const char* problem = nullptr;
    if (!S_ISREG(existing.st_mode))
        problem = S_ISDIR(existing.st_mode) ? "a folder of that name is in the way"
                                            : "it is not a plain file";
    // Opening an existing file for writing needs permission to write it;
    // renaming over it would not.
    else if (::access(path_.c_str(), W_OK) != 0)
        problem = std::strerror(errno);
    if (!problem) return true;
    if (error) *error = "cannot replace " + path_ + ": " + problem;
    return false;
}

bool PageFile::publish(std::string* error) {
    if (temp_.empty() || fd_ >= 0) { // nothing written, or not flushed
        if (error) *error = "cannot replace " + path_ + ": its new picture was not written";
        return false;
    }
    if (!publishable(error)) return false;
    // An existing file keeps its mode, as when it is opened for writing.
    struct stat existing {};
    if (::stat(path_.c_str(), &existing) == 0) ::chmod(temp_.c_str(), existing.st_mode & 07777);
    if (::rename(temp_.c_str(), path_.c_str()) != 0) {
        if (error) *error = "cannot replace " + path_ + ": " + std::strerror(errno);
        return false;
    }
    temp_.clear();
    return true;
}

} // namespace vk::quirepix
