// DSC bounding-box scanning and EPS preparation.
//
// Before an EPS file is handed to Ghostscript it is rewritten into
// tmpPath + "/tmp1.eps": its page becomes exactly the figure, the box's
// lower-left corner moved to the origin. The line reader (line_reader.h) and
// the temporary's writer (temp_writer.h) take CR, LF and CR LF line ends and
// any byte values, NUL included, and copy lines byte for byte; of a DOS EPS
// file only the PostScript section is scanned and copied.
#pragma once

#include "app/eps/line_reader.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace vk {

namespace eps {

inline constexpr int kLineLimit = 10000;              // read limit: a line holds at most 9999 bytes
inline constexpr std::size_t kLineBufferSize = 10016; // ch, command
inline constexpr std::size_t kNumberSize = 10000;     // e_num: one number token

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

// For a batch: the prepared figure is handed to Ghostscript through a pipe
// instead of a temporary copy, so that its bytes are read once. A figure
// whose rest fits into the pipe is written there whole before Ghostscript
// starts; a larger one is fed by a child process of ours that carries on
// where the preparation found the box (the same bytes as the temporary would
// hold), long runs of unchanged lines spliced from the file, while
// Ghostscript works. A figure whose box is deferred, or lies far into the
// file, is prepared into the temporary as before. The feeder outlives us, in
// a process group of its own, so a figure is never cut short by our end; it
// ignores stop signals and ends when the figure has been written or its
// reader has gone.
extern bool pipedPreparations; // off unless the batch turns it on

// prepare_eps, or with pipedPreparations (and no debug messages) the piped
// form: then input is "/dev/fd/N", a descriptor the script inherits.
int prepare_eps_input(const char* path, std::string& input, int* width, int* height);
// After the run of a prepared input: the temporary removed, or the feeder
// reaped; a failed read of the figure is reported in the console (the run
// was stopped by stop_failed_feed) and returns false.
bool release_eps_input(const std::string& input);
// Readable once the feeder could not read the figure; -1 when no feed runs.
int eps_feed_fd();
// True once that was reported; the run's Ghostscript must then be stopped
// before it takes the cut figure as whole.
bool eps_feed_failed();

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
