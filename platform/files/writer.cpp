/*
 * Gathers small pieces in a buffer and sends large ones straight to the descriptor, flushing first
 * so that bytes leave in the order they were put. The first error sticks: later writes do nothing
 * until attach clears it. written_ counts the bytes sent in sequence and used_ those waiting, and
 * their sum is the offset.
 */
#include "platform/files/writer.h"

#include "platform/files/files.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace vk::files {

void Writer::attach(int fd) {
    fd_ = fd;
    // Bytes still buffered for a former descriptor are dropped here, so flush before attaching
    // another.
    used_ = written_ = 0;
    error_ = 0;
}

void Writer::put(std::string_view bytes) {
    if (error_) return;
    // The second test keeps a piece larger than the buffer away from the memcpy when direct_
    // exceeds size_.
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

void Writer::put_spliced(int from, off_t at, std::string_view bytes) {
    if (!paced_ || noSplice_ || from < 0 || at < 0 || bytes.size() < direct_) {
        put(bytes);
        return;
    }
    if (!flush()) return;
    // A file's pages go into the pipe as they are: Ghostscript's reads are
    // then the only copy, as when it reads the file itself.
    while (!bytes.empty()) {
        // splice advances at by what it moved, which keeps it in step with bytes.
        const ssize_t n = ::splice(from, &at, fd_, nullptr, bytes.size(), SPLICE_F_NONBLOCK);
        if (n > 0) {
            bytes.remove_prefix(std::size_t(n));
            written_ += std::size_t(n);
        } else if (n < 0 && errno == EAGAIN) {
            usleep(1000);
        } else if (n < 0 && errno == EPIPE) {
            error_ = EPIPE;
            return;
        } else if (!(n < 0 && errno == EINTR)) {
            // Not spliceable, or shorter than when it was read.
            noSplice_ = true;
            break;
        }
    }
    write_out(bytes);
}

void Writer::put_at(off_t offset, std::string_view bytes) {
    flush();
    while (!bytes.empty() && !error_) {
        // pwrite leaves the descriptor's position alone, so later puts still go to the end and
        // written_ stays as it is.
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
    // After the paced loop bytes is empty, so this writes nothing twice.
    if (int err = write_all(fd_, bytes)) {
        error_ = err;
        return;
    }
    written_ += bytes.size();
}

} // namespace vk::files
