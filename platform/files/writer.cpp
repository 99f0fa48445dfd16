#include "platform/files/writer.h"

#include "platform/files/files.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace vk::files {

void Writer::attach(int fd) {
    fd_ = fd;
    used_ = written_ = 0;
    error_ = 0;
}

void Writer::put(std::string_view bytes) {
    if (error_) return;
    if (bytes.size() >= direct_ || bytes.size() > size_) {
        flush();
        write_out(bytes);
        return;
    }
    if (bytes.size() > size_ - used_) flush();
    if (!buf_) buf_ = std::make_unique_for_overwrite<char[]>(size_);
    std::memcpy(buf_.get() + used_, bytes.data(), bytes.size());
    used_ += bytes.size();
}

void Writer::put_at(off_t offset, std::string_view bytes) {
    flush();
    while (!bytes.empty() && !error_) {
        const ssize_t w = ::pwrite(fd_, bytes.data(), bytes.size(), offset);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            error_ = w < 0 ? errno : EIO;
            break;
        }
        bytes.remove_prefix(std::size_t(w));
        offset += off_t(w);
    }
}

bool Writer::flush() {
    if (used_) write_out({buf_.get(), used_});
    used_ = 0;
    return error_ == 0;
}

void Writer::write_out(std::string_view bytes) {
    if (error_) return;
    while (paced_ && !bytes.empty()) {
        const ssize_t w = ::write(fd_, bytes.data(), bytes.size());
        if (w > 0) {
            bytes.remove_prefix(std::size_t(w));
            written_ += std::size_t(w);
        } else if (w < 0 && errno == EAGAIN) {
            usleep(1000);
        } else if (!(w < 0 && errno == EINTR)) {
            error_ = w < 0 ? errno : EIO;
            return;
        }
    }
    if (int err = write_all(fd_, bytes)) {
        error_ = err;
        return;
    }
    written_ += bytes.size();
}

} // namespace vk::files
