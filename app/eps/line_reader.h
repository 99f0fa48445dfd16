// Reading the PostScript of a file line by line, as the DSC scanner and the
// EPS writers take it: lines end after a CR or a LF, a line over the limit
// comes in pieces, and any byte value, NUL included, is kept.
//
// Files with a DOS EPS binary header (C5 D0 D3 C6, then the PostScript
// section's offset and length, little-endian) are read only within that
// section; the preview sections are left out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <sys/types.h>

namespace vk::eps {

inline constexpr std::size_t kDosHeaderSize = 30; // DOS EPS binary header

// The PostScript bytes of a file: all of it, or the section named by a DOS
// EPS binary header (clipped to the file; an offset inside the header itself
// gives an empty section). Reads through its own buffer with plain read(2)
// calls and finds CR and LF together (SSE2; memchr elsewhere), so memory stays
// constant and a long file streams at about copy speed.
class LineReader {
  public:
    LineReader() = default;
    ~LineReader();
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    // False when the file cannot be opened (errno kept).
    bool open(const char* path);
    bool is_open() const { return fd_ >= 0; }
    bool error() const { return error_ != 0; } // a read failed
    int error_number() const { return error_; }
    bool dos_header() const { return dosHeader_; }
    // True when the next line might refill the buffer, which ends every view
    // into it.
    bool may_refill(int limit) const { return end_ - pos_ < std::size_t(limit); }

    // One line with the semantics of macfgets.
    std::int32_t read_line(char* buffer, int limit);
    // The same line without the copy: a view into the reader's buffer, or
    // into scratch (at least limit bytes) when the line crosses a refill.
    // Valid until the next call; empty at end of file.
    std::string_view next_line(int limit, char* scratch);
    // The lines from here on, as next_line would give them, that cannot be a
    // DSC comment the scanner or the preparation acts on: whole lines (pieces
    // of at most limit - 1 bytes) whose third byte is none of 'B', 'H', 'E'
    // (BoundingBox, BeginDocument, HiRes..., Exact..., EndDocument). Never
    // refills: stops before the first line that might matter, or that does
    // not end in the buffer. A view into the buffer, valid until the next
    // call; often empty.
    std::string_view plain_lines(int limit);

    // The descriptor read, and the place in the file of a byte the buffer
    // holds (-1 for any other): what a view into the buffer was read from.
    int fd() const { return fd_; }
    off_t offset_of(const char* byte) const;
    // At most how many bytes are still to come: what the buffer holds past
    // the current line and the rest of the file (or section) as it is now.
    std::uint64_t bytes_left() const;

  private:
    bool fill();
    std::size_t next_eol(std::size_t to);        // index of the first CR or LF in [pos_, to), or to
    std::size_t next_eol_sse2(std::size_t to);   // next_eol 16 bytes at a time (x86 only)
    std::size_t next_eol_memchr(std::size_t to); // next_eol by memchr, kept between calls

    int fd_ = -1;
    int error_ = 0;
    bool dosHeader_ = false;
    std::uint64_t remaining_ = 0; // section bytes not yet read into the buffer
    std::unique_ptr<char[]> buf_;
    std::size_t bufSize_ = 0;
    std::size_t pos_ = 0, end_ = 0;
    off_t readAt_ = 0;   // where the next read starts in the file
    off_t bufferAt_ = 0; // where the buffer's first byte lies
    // For next_eol_memchr: the next CR / LF found in the buffer, valid while
    // >= pos_ (end_ means none).
    std::ptrdiff_t nextCr_ = -1, nextLf_ = -1;
};

namespace detail {
// The vector width plain_lines works with: 0 the widest the processor has,
// 32, 16, or 1 (byte by byte). For tests of each.
extern int plainWidth;
// The same for finding line ends: 0 the widest (16 where there is SSE2), or
// 1 (memchr, the only form elsewhere).
extern int eolWidth;
} // namespace detail

} // namespace vk::eps
