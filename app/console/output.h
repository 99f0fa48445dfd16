// The console sink: every report of the application ends up here.
//
// The console document is kept here, as bytes, with carriage returns as line
// ends (every line feed that passes through becomes a carriage return). The
// console window only shows it; it registers a listener that is told of each
// append. Text printed before the window exists is simply in the document
// already when the window first draws it, so nothing is lost.
//
// A window bounds the document (set_bound): a tool that prints a hundred
// megabytes must not make the console hold them all. Past the bound the
// document keeps its first part and its last part, with one line between
// them that says how much was left out; a save, ConsoleText and the window
// all show that same text. Without a bound (--batch) it keeps everything.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace vk {

inline constexpr std::size_t kMessageMax = 2047; // one formatted message (buff)
inline constexpr std::size_t kPieceMax = 8192;   // one raw append (mybuffer)

// The window's bound: the first and the last part of the console's text that
// it keeps (about a minute of a chatty document's output each way, and little
// enough for the view to lay out at once).
inline constexpr std::size_t kKeptHead = 1'000'000;
inline constexpr std::size_t kKeptTail = 4'000'000;

// printf into the console. A message longer than kMessageMax is cut there (a
// UTF-8 character that would straddle the limit goes whole) and
// followed by a line that says so. Returns the number of characters appended.
int text_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Appends the first count characters, stopping early at a NUL, with line
// feeds turned into carriage returns. Returns count. A count over kPieceMax is
// appended in pieces of that size.
int WriteCharsToConsole(const char* text, int count);

// Asks the window to show what has been appended, now.
void FlushOutput();

namespace console {

const std::string& document();
void clear();
// Hands the document over and leaves the console empty, as clear() does:
// for a caller done with the text once it has it, which is then held once.
std::string take();

// Keeps at most about head + tail bytes from here on (0, 0: everything). The
// part cut is whole lines where there are any; the tail is let grow by a
// quarter past its size before it is cut, so that cutting stays rare.
void set_bound(std::size_t head, std::size_t tail);
// Bytes left out of the document since it was last cleared.
std::uint64_t left_out();

struct Listener {
    std::function<void(std::string_view appended)> appended; // on every append
    std::function<void()> cleared;                           // after clear()
    std::function<void()> flush;                             // FlushOutput
    std::function<void()> trimmed; // the middle was cut: what was shown is stale
};
void set_listener(Listener listener);

} // namespace console
} // namespace vk
