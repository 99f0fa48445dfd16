// Writing the prepared EPS: the temporary file, and the copier that hands
// runs of copied lines to it straight from the line reader's buffer.
#pragma once

#include "app/eps/line_reader.h"
#include "platform/files/writer.h"

#include <string>
#include <string_view>
#include <sys/types.h>

namespace vk::eps {

// The temporary file, written through one buffer with plain write(2) calls so
// that the first failing write is known with its errno. Removed on
// destruction unless kept.
class TempWriter {
  public:
    explicit TempWriter(const std::string& name) : name_(name) {}
    ~TempWriter();
    TempWriter(const TempWriter&) = delete;
    TempWriter& operator=(const TempWriter&) = delete;

    // Creates or empties the file; a link under its name is refused.
    bool open();
    // Writes into fd (a pipe) instead, which it then owns; nothing is removed.
    void attach(int fd) {
        fd_ = fd;
        out_.attach(fd);
    }
    int fd() const { return fd_; }
    void set_paced(bool paced) { out_.set_paced(paced); }
    // Gives up the descriptor unflushed: what the buffer holds stays there.
    int detach() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Large pieces (runs of copied lines) go straight from the reader's
    // buffer to the file; small ones are gathered first.
    void put(std::string_view bytes) { out_.put(bytes); }
    // The same for bytes that lie in the reader's buffer: into a pipe, a
    // long run goes from the file itself.
    void put_read(const LineReader& in, std::string_view bytes) {
        out_.put_spliced(in.fd(), in.offset_of(bytes.data()), bytes);
    }
    bool failed() const { return out_.failed(); }
    int error() const { return out_.error(); }
    // Where the next byte put goes in the file.
    off_t offset() const { return out_.offset(); }
    // Writes bytes over what was put at offset (after flushing).
    void put_at(off_t offset, std::string_view bytes) { out_.put_at(offset, bytes); }
    // Flushes and closes; false when any write, or the close, failed.
    bool close();
    void keep() { keep_ = true; }

  private:
    const std::string& name_;
    int fd_ = -1;
    bool opened_ = false;
    bool keep_ = false;
    files::Writer out_{std::size_t(256) << 10, std::size_t(64) << 10};
};

// Copied lines mostly follow each other in the reader's buffer: they are
// handed to the writer as one run instead of line by line, which saves a copy
// of every byte. A run is handed over before the reader may refill its buffer
// and before anything else is written, so the order of bytes is kept.
class Copier {
  public:
    // Lines are read with next_line(limit, scratch).
    Copier(TempWriter& out, LineReader& in, int limit, char* scratch)
        : out_(out), in_(in), limit_(limit), scratch_(scratch) {}
    void copy(std::string_view line);
    void write(std::string_view bytes) {
        flush();
        out_.put(bytes);
    }
    // The next line; empty at end of file.
    std::string_view next();
    void flush() {
        if (!run_.empty()) out_.put_read(in_, run_);
        run_ = {};
    }

  private:
    TempWriter& out_;
    LineReader& in_;
    int limit_;
    char* scratch_;
    std::string_view run_;
};

} // namespace vk::eps
