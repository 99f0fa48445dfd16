// Bytes into a file descriptor through one buffer, with plain write(2)
// calls, so that many small pieces cost few calls and the first failing
// write is known with its errno. After a failure nothing more is written;
// the owner of the descriptor reports the error when it closes.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <sys/types.h>

namespace vk::files {

class Writer {
  public:
    // Pieces of at least direct bytes skip the buffer.
    Writer(std::size_t bufferSize, std::size_t direct) : size_(bufferSize), direct_(direct) {}

    // Starts writing to fd, a fresh file, from its first byte.
    void attach(int fd);
    void put(std::string_view bytes);
    // The same as put(bytes), where bytes are what the file `from` holds at
    // `at`: into a paced pipe, a large piece is moved there by the kernel
    // (splice) rather than copied through us. Where that cannot be done, or
    // the file no longer holds all of them, the rest is written from bytes.
    void put_spliced(int from, off_t at, std::string_view bytes);
    // Writes bytes over what was put at offset (after flushing).
    void put_at(off_t offset, std::string_view bytes);
    // Writes out what the buffer holds; false once any write failed.
    bool flush();
    // Where the next byte put goes in the file.
    off_t offset() const { return off_t(written_ + used_); }
    bool failed() const { return error_ != 0; }
    int error() const { return error_; }
    void set_error(int err) {
        if (!error_) error_ = err;
    }
    // For a non-blocking pipe: a full pipe is waited out in short sleeps
    // rather than woken for each page its reader takes.
    void set_paced(bool paced) { paced_ = paced; }

  private:
    void write_out(std::string_view bytes);

    int fd_ = -1;
    std::size_t size_, direct_;
    std::unique_ptr<char[]> buf_; // made with the first small piece
    std::size_t used_ = 0;
    std::size_t written_ = 0;
    int error_ = 0;
    bool paced_ = false;
    bool noSplice_ = false; // the source or the sink refused it once
};

} // namespace vk::files
