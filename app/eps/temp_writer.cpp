/*
 * Manages the output file from open() to its removal, and joins lines read by next() and passed to
 * copy() into runs written out in order.
 */
#include "app/eps/temp_writer.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace vk::eps {

TempWriter::~TempWriter() {
    if (fd_ >= 0) ::close(fd_);
    if (opened_ && !keep_) ::unlink(name_.c_str());
}

bool TempWriter::open() {
    fd_ = ::open(name_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    opened_ = fd_ >= 0;
    if (opened_) out_.attach(fd_);
    return opened_;
}

bool TempWriter::close() {
    out_.flush();
    if (::close(fd_) != 0) out_.set_error(errno);
    // Keeps the destructor from closing the same descriptor number again.
    fd_ = -1;
    return !out_.failed();
}

void Copier::copy(std::string_view line) {
    if (line.data() == scratch_) { // put together in scratch: gone with the next read
        flush();
        out_.put(line);
    } else if (!run_.empty() && run_.data() + run_.size() == line.data()) {
        // The line starts where the run ends, so a longer view takes it in: 100 bytes and 40
        // become 140.
        run_ = std::string_view(run_.data(), run_.size() + line.size());
    } else {
        flush();
        run_ = line;
    }
}

std::string_view Copier::next() {
    if (!run_.empty() && in_.may_refill(limit_)) flush();
    return in_.next_line(limit_, scratch_);
}

} // namespace vk::eps
