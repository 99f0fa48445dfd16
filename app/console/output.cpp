#include "app/console/output.h"

#include <cstdarg>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <vector>

namespace vk {

namespace {

std::string doc;
console::Listener listener;

void append(std::string_view text) {
    if (text.empty()) return;
    std::size_t start = doc.size();
    doc.append(text);
    for (std::size_t i = start; i < doc.size(); ++i)
        if (doc[i] == '\n') doc[i] = '\r';
    if (listener.appended) listener.appended(std::string_view(doc).substr(start));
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
    while (n < std::size_t(count) && text[n] != '\0') ++n;
    for (std::size_t off = 0; off < n; off += kPieceMax)
        append(std::string_view(text + off, std::min(kPieceMax, n - off)));
    return count;
}

void FlushOutput() {
    if (listener.flush) listener.flush();
}

namespace console {

const std::string& document() { return doc; }

void clear() {
    doc.clear();
    if (listener.cleared) listener.cleared();
}

void set_listener(Listener l) { listener = std::move(l); }

} // namespace console
} // namespace vk
