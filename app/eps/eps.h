// DSC bounding-box scanning and EPS preparation.
//
// Before an EPS file is handed to Ghostscript it is rewritten into
// tmpPath + "/tmp1.eps": its page becomes exactly the figure, the box's
// lower-left corner moved to the origin. The line reader and writer below
// take CR, LF and CR LF line ends and any byte values, NUL included, and copy
// lines byte for byte.
//
// Files with a DOS EPS binary header (C5 D0 D3 C6, then the PostScript
// section's offset and length, little-endian) are read only within that
// section, for scanning and for copying; the preview sections are left out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

namespace vk {

namespace eps {

inline constexpr int kLineLimit = 10000;              // read limit: a line holds at most 9999 bytes
inline constexpr std::size_t kLineBufferSize = 10016; // ch, command
inline constexpr std::size_t kNumberSize = 10000;     // e_num: one number token
inline constexpr std::size_t kDosHeaderSize = 30;     // DOS EPS binary header

// State of the DSC scanner, one preparation at a time; kept from one run to the next.
// Lines are read as views into the reader's buffer; ch holds a line only when
// it had to be put together across a refill, or a box comment being parsed.
extern char ch[kLineBufferSize]; // a line, NUL-terminated
extern std::string_view ch1;     // keyword of the current line (third byte on); empty between scans
extern std::int32_t numch;       // bytes in the last line read
extern char command[kLineBufferSize]; // text after the colon of the box comment
extern char e_num[kNumberSize];       // one number token while parsing
extern std::int32_t bbox[4];          // llx, lly, urx, ury as read
extern std::int32_t width, height;    // urx - llx, ury - lly
extern std::int32_t xoffset, yoffset; // -llx, -lly
extern bool bboxInRange;              // width..yoffset fit 32 bits (set by scanfile)
extern bool bbneeded;                 // the new box lines are still to be written
extern bool wrotebb;                  // the new box lines have been written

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

  private:
    bool fill();
    std::size_t next_eol(std::size_t to); // index of the first CR or LF in [pos_, to), or to

    int fd_ = -1;
    int error_ = 0;
    bool dosHeader_ = false;
    std::uint64_t remaining_ = 0; // section bytes not yet read into the buffer
    std::unique_ptr<char[]> buf_;
    std::size_t bufSize_ = 0;
    std::size_t pos_ = 0, end_ = 0;
    // Without SSE2: the next CR / LF found in the buffer, valid while >= pos_
    // (end_ means none).
    std::ptrdiff_t nextCr_ = -1, nextLf_ = -1;
};

namespace detail {
// The vector width plain_lines works with: 0 the widest the processor has,
// 32, 16, or 1 (byte by byte). For tests of each.
extern int plainWidth;
} // namespace detail

} // namespace eps

// A file with nothing to convert: none at all, or only NUL bytes. Anything
// else, a file that cannot be read included, is Blank::no (other checks say
// why it cannot be read).
enum class Blank { no, empty, nuls };
Blank blank_file(const char* path);

// Prints one line and returns true when path has nothing to convert.
bool refuse_blank(const char* path);

// 1 when tmpname (= tmpPath + "/tmp1.eps") was written completely; the box's
// width and height are stored through the pointers. 0 on failure (no box, a
// box without area, an empty file, a read or write error...), with the
// reason in the console and no temporary file left. One pass over the file.
int prepare_eps(const char* path, std::string& tmpname, int* width, int* height);

// True when a usable bounding-box comment was found; fills the box state.
bool scanfile(const char* path);

// Parses n integers (reals cut toward zero, missing ones 0) from a
// NUL-terminated text; values beyond 32 bits saturate.
void read_number(const char* text, int n, std::int32_t* values);

// Reads one line: stops after a CR or a LF, after limit - 1 bytes, or at end
// of file, then stores a NUL. Returns the bytes stored, 0 at end of file.
std::int32_t macfgets(char* buffer, int limit, std::FILE* file);
std::int32_t macfgets(char* buffer, int limit, eps::LineReader& file);

// Writes the first eps::numch bytes of buffer.
void macfputs(const char* buffer, std::FILE* file);

// macfgets returning the buffer, or null at end of file.
char* mfgets(char* buffer, int limit, std::FILE* file);

// 1 when name ends in extension, ASCII case ignored.
int has_extension(std::string_view name, std::string_view extension);
int has_extension(const char* name, const char* extension);

} // namespace vk
