#include "app/console/output.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

namespace vk {

namespace {

std::string doc;
console::Listener listener;

// The bound (keptTail 0: none), and where the document stands against it:
// doc = head [0, headEnd), the line that says what was cut [headEnd,
// markerEnd), the tail. markerEnd is 0 until something was cut.
std::size_t keptHead = 0, keptTail = 0;
std::size_t headEnd = 0, markerEnd = 0;
std::uint64_t leftOut = 0;

bool continuation(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

std::string size_text(std::size_t n) {
    if (n > 0 && n % 1'000'000 == 0) return std::to_string(n / 1'000'000) + " MB";
    return std::to_string(n) + " bytes";
}

// Where the kept head ends: after its last line end, unless that would keep
// less than half of it (one long line); then at a character's start.
std::size_t head_cut() {
    if (keptHead == 0) return 0;
    std::size_t p = doc.rfind('\r', keptHead - 1);
    if (p != std::string::npos && p + 1 >= keptHead / 2) return p + 1;
    std::size_t at = keptHead;
    while (at > 0 && continuation(doc[at]))
        --at;
    return at;
}

// Where the kept tail starts: at the first line start within its last
// keptTail bytes, or at a character's start when a line is that long.
std::size_t tail_cut() {
    std::size_t from = doc.size() - keptTail;
    std::size_t p = doc.find('\r', from);
    if (p != std::string::npos && p + 1 - from <= keptTail / 2) return p + 1;
    while (from < doc.size() && continuation(doc[from]))
        ++from;
    return from;
}

// Cuts the middle once the document is a quarter past its bound, down to
// the bound; true when it did.
bool trim() {
    if (keptTail == 0) return false;
    std::size_t slack = keptTail / 4;
    std::size_t kept = markerEnd ? markerEnd : keptHead;
    if (doc.size() <= kept + keptTail + slack) return false;
    if (!markerEnd) headEnd = head_cut();
    std::size_t tailStart = tail_cut();
    leftOut += tailStart - (markerEnd ? markerEnd : headEnd);
    char line[320];
    std::snprintf(line, sizeof line,
                  "%s[%llu bytes of output left out here: the console keeps its first %s and "
                  "its last %s. vellumkit --batch prints all of it.]\r",
                  headEnd == 0 || doc[headEnd - 1] == '\r' ? "" : "\r",
                  static_cast<unsigned long long>(leftOut), size_text(keptHead).c_str(),
                  size_text(keptTail).c_str());
    std::string_view marker(line);
    doc.replace(headEnd, tailStart - headEnd, marker);
    markerEnd = headEnd + marker.size();
    return true;
}

void append(std::string_view text) {
    if (text.empty()) return;
    std::size_t start = doc.size();
    doc.append(text);
    for (std::size_t i = start; i < doc.size(); ++i)
        if (doc[i] == '\n') doc[i] = '\r';
    if (listener.appended) listener.appended(std::string_view(doc).substr(start));
    if (trim() && listener.trimmed) listener.trimmed();
}

// The length of text without a UTF-8 character that lost its end to a cut.
// Bytes that are no UTF-8 (a Latin-1 name) stay as they are.
std::size_t without_cut_character(std::string_view text) {
    for (std::size_t back = 1; back <= 4 && back <= text.size(); ++back) {
        const auto c = static_cast<unsigned char>(text[text.size() - back]);
        if ((c & 0xC0) == 0x80) continue; // inside a sequence: look further back
        const std::size_t length = c >= 0xF8   ? 1
                                   : c >= 0xF0 ? 4
                                   : c >= 0xE0 ? 3
                                   : c >= 0xC0 ? 2
                                               : 1;
        return length > back ? text.size() - back : text.size();
    }
    return text.size();
}

} // namespace

int text_printf(const char* format, ...) {
    char buff[kMessageMax + 1];
    va_list ap;
    va_start(ap, format);
    int needed = std::vsnprintf(buff, sizeof buff, format, ap);
    va_end(ap);
    if (needed < 0) return 0;
    std::size_t len = std::strlen(buff); // an embedded NUL ends the message, as in C
    if (std::size_t(needed) > kMessageMax && len == kMessageMax)
        len = without_cut_character(std::string_view(buff, len));
    append(std::string_view(buff, len));
    int appended = int(len);
    if (std::size_t(needed) > kMessageMax) {
        static const char note[] = "\n[The message above was cut at 2047 characters.]\n";
        append(note);
        appended += int(sizeof note - 1);
    }
    return appended;
}

int WriteCharsToConsole(const char* text, int count) {
    if (!text || count <= 0) return count;
    std::size_t n = 0;
    while (n < std::size_t(count) && text[n] != '\0')
        ++n;
    for (std::size_t off = 0; off < n; off += kPieceMax)
        append(std::string_view(text + off, std::min(kPieceMax, n - off)));
    return count;
}

void FlushOutput() {
    if (listener.flush) listener.flush();
}

namespace console {

const std::string& document() {
    return doc;
}

void clear() {
    doc.clear();
    headEnd = markerEnd = 0;
    leftOut = 0;
    if (listener.cleared) listener.cleared();
}

std::string take() {
    std::string text = std::move(doc);
    doc = std::string(); // a moved-from string is only valid, not empty
    clear();
    return text;
}

void set_bound(std::size_t head, std::size_t tail) {
    keptHead = tail ? head : 0;
    keptTail = tail;
    if (trim() && listener.trimmed) listener.trimmed();
}

std::uint64_t left_out() {
    return leftOut;
}

void set_listener(Listener l) {
    listener = std::move(l);
}

} // namespace console
} // namespace vk
