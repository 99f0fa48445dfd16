#include "app/results/results.h"

#include "app/runner/messages.h"
#include "app/state/state.h"
#include "platform/files/files.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <vector>

namespace vk::results {

namespace {

// State of the results.
std::deque<Record> kept;      // the last kRecordsKept runs, oldest first
std::uint64_t lastSerial = 0; // the serial of the latest record
std::string carriedInput;     // the input of a first half, for the second
std::function<void(const Record&)> listener;

// The words of a script call as script_call() builds it: bare words and
// '...' quoted ones, with '\'' inside. Stops at anything else.
std::vector<std::string> call_words(const std::string& call) {
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < call.size()) {
        while (i < call.size() && call[i] == ' ')
            ++i;
        if (i >= call.size()) break;
        std::string w;
        while (i < call.size() && call[i] != ' ') {
            if (call[i] == '\'') {
                const std::size_t end = call.find('\'', i + 1);
                if (end == std::string::npos) return words;
                w.append(call, i + 1, end - i - 1);
                i = end + 1;
            } else if (call[i] == '\\' && i + 1 < call.size()) {
                w += call[i + 1];
                i += 2;
            } else {
                w += call[i++];
            }
        }
        words.push_back(std::move(w));
    }
    return words;
}

bool is_temporary(const std::string& path) {
    return !tmpPath.empty() && path.compare(0, tmpPath.size() + 1, tmpPath + "/") == 0;
}

std::string trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return std::string(s);
}

// The length of the well-formed UTF-8 sequence at s[i], 0 when there is none.
std::size_t utf8_length(std::string_view s, std::size_t i) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
    if (n == 0 || c >= 0xF5 || s.size() - i < n) return 0;
    for (std::size_t k = 1; k < n; ++k)
        if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
    const auto d = static_cast<unsigned char>(s[i + 1]);
    // Overlong forms, surrogates and code points past U+10FFFF.
    if ((c == 0xE0 && d < 0xA0) || (c == 0xED && d >= 0xA0) || (c == 0xF0 && d < 0x90) ||
        (c == 0xF4 && d >= 0x90))
        return 0;
    return n;
}

// A JSON string; a byte that is not UTF-8 (a path may hold any) becomes
// U+FFFD, as JSON holds only Unicode text.
void json_string(std::string& out, std::string_view s) {
    out += '"';
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            if (std::size_t n = utf8_length(s, i)) {
                out.append(s, i, n);
                i += n - 1;
            } else {
                out += "\\ufffd";
            }
            continue;
        }
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out += char(c);
            }
        }
    }
    out += '"';
}

std::string number(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.10g", v);
    return buf;
}

// A point size as the card shows it: whole points without decimals.
std::string points(double v) {
    char buf[32];
    if (std::fabs(v - std::round(v)) < 0.05)
        std::snprintf(buf, sizeof buf, "%.0f", v);
    else
        std::snprintf(buf, sizeof buf, "%.1f", v);
    return buf;
}

} // namespace

std::string input_of(const std::string& call) {
    // Where gs.script takes its (first) input, counted after the pid.
    struct Place {
        const char* sub;
        std::size_t index;
    };
    static constexpr Place places[] = {
        {"pstopdf", 3}, {"ps2pdf", 3},   {"pdf2pdf", 3},     {"pdfmerge", 4}, {"pdf2ps", 3},
        {"pdftops", 3}, {"ps2ascii", 2}, {"eps2eps", 3},     {"pdf2dsc", 2},  {"eps2tiff", 3},
        {"eps2pnm", 3}, {"quirepix", 3}, {"quirepix102", 3}, {"ps2eps", 2},
    };
    const std::vector<std::string> w = call_words(call);
    for (const Place& p : places)
        if (w.size() >= 3 + p.index && w[1] == p.sub) return w[2 + p.index];
    return {};
}

const char* verdict_name(Verdict v) {
    switch (v) {
    case Verdict::done:
        return "done";
    case Verdict::failed:
        return "failed";
    case Verdict::cancelled:
        return "cancelled";
    }
    return "failed";
}

std::string size_text(const Measure& m) {
    std::string s;
    if (m.width > 0 && m.height > 0) s = points(m.width) + " × " + points(m.height) + " pt";
    if (m.pages > 0) {
        if (!s.empty()) s += ", ";
        s += std::to_string(m.pages) + (m.pages == 1 ? " page" : " pages");
    }
    return s;
}

Record make_record(const RunFacts& f) {
    Record r;
    r.input = !f.input.empty() ? f.input : input_of(f.call);
    r.output = f.output;
    r.verdict = f.verdict;
    r.seconds = f.seconds;
    r.existedBefore = f.existedBefore;
    r.olderKept = f.olderKept;
    if (r.input.empty() && f.output.empty()) r.command = command_line;
    // A call run in the output's folder (PDF to DSC) names its files from
    // there: the folder we are in until the next run.
    for (std::string* path : {&r.input, &r.output})
        if (!path->empty() && (*path)[0] != '/')
            if (char* cwd = getcwd(nullptr, 0)) {
                *path = std::string(cwd) + "/" + *path;
                std::free(cwd);
            }
    // A temporary of ours read by the second half of a conversion: the
    // file the first half was given.
    if (is_temporary(r.input) && !carriedInput.empty()) r.input = carriedInput;
    if (r.verdict == Verdict::failed) {
        r.error = f.firstError;
        if (r.error.empty()) r.error = trim(f.reason.substr(0, f.reason.find('\n')));
        if (r.error.empty()) r.error = r.output.empty() ? "it failed" : "no output was written";
    }
    return r;
}

std::uint64_t record(const RunFacts& f) {
    Record r = make_record(f);
    // The first half of a two-run conversion (its output one of our
    // temporaries): the second half is the user's run.
    if (r.output.empty() && r.command.empty() && !r.input.empty() && r.verdict == Verdict::done) {
        carriedInput = r.input;
        return 0;
    }
    carriedInput.clear();
    r.serial = ++lastSerial;
    // Nothing to measure: no file, or nothing new there.
    if (shown_file(r).empty()) r.measure.known = true;
    kept.push_back(std::move(r));
    while (kept.size() > kRecordsKept)
        kept.pop_front();
    if (listener) listener(kept.back());
    return kept.back().serial;
}

void start_recording() {
    set_run_observer([](const RunFacts& f) { record(f); });
}

void set_listener(std::function<void(const Record&)> l) {
    listener = std::move(l);
}

const std::deque<Record>& records() {
    return kept;
}

Record* find(std::uint64_t serial) {
    if (kept.empty() || serial < kept.front().serial || serial > kept.back().serial) return nullptr;
    return &kept[std::size_t(serial - kept.front().serial)];
}

void set_measure(std::uint64_t serial, const Measure& m) {
    if (Record* r = find(serial)) {
        r->measure = m;
        r->measure.known = true;
    }
}

std::size_t unmeasured() {
    std::size_t n = 0;
    for (const Record& r : kept)
        n += !r.measure.known;
    return n;
}

void forget_all() {
    kept.clear();
    lastSerial = 0;
    carriedInput.clear();
}

std::string shown_file(const Record& r) {
    if (r.output.empty()) return {};
    if (r.verdict == Verdict::done || r.olderKept) return r.output;
    return {};
}

Card make_card(const Record& r) {
    Card c;
    c.serial = r.serial;
    c.path = shown_file(r);
    const std::string& named = !r.output.empty() ? r.output : r.input;
    c.name = !named.empty() ? files::name_of(named) : r.command;
    c.size = size_text(r.measure);
    c.failed = r.verdict == Verdict::failed;
    c.cancelled = r.verdict == Verdict::cancelled;
    c.older = r.verdict != Verdict::done && r.olderKept;
    switch (r.verdict) {
    case Verdict::done:
        c.verdict = "Done";
        break;
    case Verdict::failed:
        c.verdict = "Failed: " + r.error;
        break;
    case Verdict::cancelled:
        c.verdict = "Cancelled";
        break;
    }
    c.pending = !c.path.empty();
    if (c.path.empty())
        c.drawing.problem = r.output.empty() ? "no file to show"
                                             : (r.verdict == Verdict::done ? "no file to show"
                                                                           : "nothing was written");
    return c;
}

Card& Cards::add(Card card) {
    cards_.push_back(std::move(card));
    while (cards_.size() > kCardsKept)
        cards_.pop_front();
    return cards_.back();
}

Card* Cards::find(std::uint64_t serial) {
    for (auto it = cards_.rbegin(); it != cards_.rend(); ++it)
        if (it->serial == serial) return &*it;
    return nullptr;
}

Measure reported_measure(const Record& r) {
    return r.verdict == Verdict::done ? r.measure : Measure{r.measure.known};
}

std::string json_line(const Record& r) {
    std::string out = "{\"input\":";
    json_string(out, r.input);
    out += ",\"output\":";
    json_string(out, r.output);
    out += ",\"verdict\":";
    json_string(out, verdict_name(r.verdict));
    out += ",\"error\":";
    json_string(out, r.error);
    const Measure m = reported_measure(r);
    out += ",\"width\":" + number(m.width);
    out += ",\"height\":" + number(m.height);
    out += ",\"pages\":" + std::to_string(m.pages);
    out += ",\"seconds\":" + number(r.seconds);
    out += ",\"older_kept\":";
    out += r.olderKept ? "true" : "false";
    out += ",\"command\":";
    json_string(out, r.command);
    out += '}';
    return out;
}

} // namespace vk::results
