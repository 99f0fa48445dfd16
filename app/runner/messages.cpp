/*
 * Reads the text that tools print, to find the line that best gives the cause of a failure and the
 * page last reported, and estimates a PDF's page count from its raw bytes. Text passes through
 * feed(), which joins pieces into lines, then line(), which tries each as a page report before
 * grading it as an error. The scanner keeps an unfinished line, the chosen errors and the last
 * page between calls, so finish() has to follow the last piece when the text may lack a closing
 * line end. The page count uses none of that state.
 */
#include "app/runner/messages.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

namespace vk {

namespace {

constexpr std::size_t kLongestLine = 4096;           // a longer line is read as its start
constexpr long long kLargestScannedPdf = 64LL << 20; // bytes read for a page count
constexpr std::size_t kCountWindow = 256;            // "/Count" this near "/Type /Pages"

// How well a line gives the cause: 0 not at all, 1 best.
enum Grade { kNone = 0, kCause = 1, kWarning = 2, kVerdict = 3 };

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

bool starts(std::string_view s, std::string_view prefix) {
    // substr clips to the text's length, so a text shorter than the prefix compares unequal
    // instead of throwing.
    return s.substr(0, prefix.size()) == prefix;
}

// "quirepix: ...", "convert-im6.q16: ...": a tool that names itself.
bool tool_prefixed(std::string_view s) {
    std::size_t colon = s.find(": ");
    // The name ends at the first colon followed by a blank and must match whole, so "gs: x" passes
    // while "gs 9: x" does not.
    if (colon == std::string_view::npos || colon == 0) return false;
    std::string_view name = s.substr(0, colon);
    for (const char* known : {"gs.script", "quirepix", "quirepix102", "pdftops", "pstopdf", "gs",
                              "sh", "convert", "magick"})
        if (name == known) return true;
    return starts(name, "convert-") || starts(name, "magick-");
}

// pdftops and its kin: "Syntax Error: ...", "I/O Error: ...",
// "Syntax Error (1234): ...".
bool poppler_error(std::string_view s) {
    std::size_t at = s.find(" Error");
    if (at == std::string_view::npos || at == 0) return false;
    // Only letters, slashes and blanks may come before " Error", which admits "I/O" but turns away
    // a sentence with other punctuation or digits.
    for (char c : s.substr(0, at))
        if (!std::isalpha(static_cast<unsigned char>(c)) && c != '/' && c != ' ') return false;
    std::string_view rest = s.substr(at + 6);
    // For "Syntax Error (1234): x" the rest is " (1234): x"; cutting through the parenthesis
    // leaves ": x", which passes the last test.
    if (starts(rest, " (")) {
        std::size_t close = rest.find(')');
        if (close == std::string_view::npos) return false;
        rest.remove_prefix(close + 1);
    }
    return starts(rest, ": ");
}

Grade grade(std::string_view s) {
    if (s.empty()) return kNone;
    if (starts(s, "Error: ") || starts(s, "Unable to ") || tool_prefixed(s) || poppler_error(s))
        return kCause;
    if (starts(s, "**** Error") || starts(s, "**** ERROR")) return kWarning;
    if (s.find("Unrecoverable error") != std::string_view::npos) return kVerdict;
    return kNone;
}

int digits_of(std::string_view s) {
    // Nine digits at most keep the sum below the limit of a 32-bit int; a longer number counts as
    // no number.
    if (s.empty() || s.size() > 9) return 0;
    int n = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return 0;
        n = n * 10 + (c - '0');
    }
    return n;
}

// "%%[Page: 12]%%": the number, else 0.
int hook_page(std::string_view s) {
    constexpr std::string_view head = "%%[Page: ", tail = "]%%";
    // The length test demands at least one character between head and tail, and keeps the
    // subtractions below from wrapping. In "%%[Page: 12]%%", 14 characters less 9 and 3 leave
    // "12".
    if (s.size() <= head.size() + tail.size() || !starts(s, head) ||
        s.substr(s.size() - tail.size()) != tail)
        return 0;
    return digits_of(s.substr(head.size(), s.size() - head.size() - tail.size()));
}

// "Page 12", "Processing page 12", "%%[Page: 12]%%": the number, else 0.
int page_of(std::string_view s) {
    if (int n = hook_page(s)) return n;
    if (starts(s, "Processing page "))
        s.remove_prefix(16);
    else if (starts(s, "Page "))
        s.remove_prefix(5);
    else
        return 0;
    return digits_of(s);
}

} // namespace

// Takes a line with or without its end, as CopyWorksheet() passes it with one. Plain "Page 12"
// lines are not hook lines, so they stay on the console.
bool is_page_hook_line(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.remove_suffix(1);
    return hook_page(line) > 0;
}

void MessageScanner::line(std::string_view raw) {
    std::string_view l = trim(raw);
    // Pages are looked for before the early return below, so they go on being tracked after the
    // error is settled.
    if (int page = page_of(l)) {
        lastPage_ = page;
        return;
    }
    if (!firstError_.empty()) return;
    Grade g = grade(l);
    if (g == kCause) {
        // The assignment copies the text, which is needed because the view may point into
        // partial_, cleared right after this call.
        firstError_ = l;
    } else if (g != kNone && (fallbackGrade_ == kNone || g < fallbackGrade_)) {
        // A lower grade replaces a higher one, and equal grades keep the earlier line: an
        // "Unrecoverable error" gives way to a later "**** Error", but a second "**** Error"
        // changes nothing.
        fallbackError_ = l;
        fallbackGrade_ = g;
    }
}

void MessageScanner::feed(std::string_view piece) {
    while (!piece.empty()) {
        std::size_t end = piece.find_first_of("\n\r");
        if (end == std::string_view::npos) {
            // Once the held line is full, the rest of it is dropped until a line end comes, which
            // bounds the memory used.
            if (partial_.size() < kLongestLine)
                partial_.append(piece.substr(0, kLongestLine - partial_.size()));
            return;
        }
        if (partial_.empty()) {
            line(piece.substr(0, std::min(end, kLongestLine)));
        } else {
            if (partial_.size() < kLongestLine)
                partial_.append(piece.substr(0, std::min(end, kLongestLine - partial_.size())));
            line(partial_);
            partial_.clear();
        }
        // Each of the two end characters closes a line, so "\r\n" yields an extra empty line,
        // which grades as nothing.
        piece.remove_prefix(end + 1);
    }
}

void MessageScanner::finish() {
    if (partial_.empty()) return;
    line(partial_);
    partial_.clear();
}

std::string MessageScanner::first_error() const {
    return firstError_.empty() ? fallbackError_ : firstError_;
}

std::string first_error_line(std::string_view text) {
    MessageScanner scan;
    scan.feed(text);
    scan.finish();
    return scan.first_error();
}

int last_reported_page(std::string_view text) {
    MessageScanner scan;
    scan.feed(text);
    scan.finish();
    return scan.last_page();
}

int pdf_page_count(const std::string& path) {
    struct stat st {};
    // The type is tested before opening, since opening a FIFO for reading could block.
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kLargestScannedPdf)
        return 0;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return 0;
    std::string data(std::size_t(st.st_size), '\0');
    // Keeps only the bytes really read, in case the file shrank after stat or the read failed
    // partway.
    data.resize(std::fread(data.data(), 1, data.size(), f));
    std::fclose(f);
    if (!starts(data, "%PDF-")) return 0;
    // The root of the page tree counts every page; its kids count fewer.
    long long best = 0;
    for (std::size_t at = data.find("/Type"); at != std::string::npos;
         at = data.find("/Type", at + 5)) {
        std::size_t p = at + 5;
        while (p < data.size() && std::isspace(static_cast<unsigned char>(data[p])))
            ++p;
        if (data.compare(p, 6, "/Pages") != 0) continue;
        // Rejects a longer name that merely begins with "/Pages".
        if (p + 6 < data.size() && std::isalnum(static_cast<unsigned char>(data[p + 6]))) continue;
        // The window reaches to both sides because "/Count" may stand before or after "/Type" in
        // the dictionary; it is clipped at the ends of the data.
        std::size_t from = at > kCountWindow ? at - kCountWindow : 0;
        std::size_t to = std::min(data.size(), p + kCountWindow);
        std::string_view window(data.data() + from, to - from);
        for (std::size_t c = window.find("/Count"); c != std::string_view::npos;
             c = window.find("/Count", c + 6)) {
            std::size_t q = c + 6;
            while (q < window.size() && std::isspace(static_cast<unsigned char>(window[q])))
                ++q;
            long long n = 0;
            std::size_t digits = 0;
            while (q < window.size() && std::isdigit(static_cast<unsigned char>(window[q])) &&
                   digits < 9) {
                n = n * 10 + (window[q++] - '0');
                ++digits;
            }
            // A "/Count" without digits right after it, such as "/Count -3", is ignored.
            if (digits) best = std::max(best, n);
        }
    }
    // At most nine digits were read for each count, so the cast loses nothing.
    return int(best);
}

} // namespace vk
