// The console sink: every report of the application ends up here.
//
// The console document is kept here, as bytes, with carriage returns as line
// ends (every line feed that passes through becomes a carriage return). The
// console window only shows it; it registers a listener that is told of each
// append. Text printed before the window exists is simply in the document
// already when the window first draws it, so nothing is lost.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace vk {

inline constexpr std::size_t kMessageMax = 2047; // one formatted message (buff)
inline constexpr std::size_t kPieceMax = 8192;   // one raw append (mybuffer)

// printf into the console. A message longer than kMessageMax is cut there and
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

struct Listener {
    std::function<void(std::string_view appended)> appended; // on every append
    std::function<void()> cleared;                             // after clear()
    std::function<void()> flush;                               // FlushOutput
};
void set_listener(Listener listener);

} // namespace console
} // namespace vk
