#include "app/runner/guard.h"

#include "app/console/output.h"
#include "app/state/state.h"
#include "platform/folders/folders.h"
#include "platform/utf8.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>

namespace vk {

std::string tempFolderProblem;

bool check_temp_folder() {
    std::string error;
    if (!tmpPath.empty()) {
        // A folder that the caller set itself (the tests, the benches) is
        // taken as it is. Ours is checked at every use: a temp cleaner may
        // remove it, and someone else may put a folder in its place.
        if (tmpPath != folders::held_temporary_folder()) return true;
        if (folders::check_temporary_folder(&error)) return true;
    }
    // Ours went away or was never had: a fresh one, in a parent checked anew.
    std::string tmp;
    if (have103 && folders::temporary_folder(tmp, &error) && tmp.size() < kPathSize - 4 - 10) {
        tmpPath = tmp;
        worksheet = tmpPath + "/worksheet";
        tempFolderProblem.clear();
        return true;
    }
    tmpPath.clear();
    worksheet.clear();
    if (!error.empty())
        tempFolderProblem = error;
    else if (tempFolderProblem.empty())
        tempFolderProblem = "its path is too long";
    text_printf("The temporary folder cannot be used: %s.\nNothing was run.\n",
                tempFolderProblem.c_str());
    return false;
}

bool check_input_file(const char* path) {
    struct stat st {};
    // A missing input is the conversion's to report, in its own words.
    if (!path || stat(path, &st) != 0 || S_ISREG(st.st_mode)) return true;
    // A FIFO would block the read for ever and a device never ends.
    text_printf("%s is not a regular file; it was not converted.\n", path);
    return false;
}

bool may_run(const char* input) {
    return check_temp_folder() && check_input_file(input);
}

// --- Ghostscript options -----------------------------------------------------

namespace {

constexpr int kEnd = -1;

// Ghostscript's reading of a text, one character at a time: UTF-8, with what
// does not decode dropped rather than refused, exactly as its argument
// reader does. A NUL ends the text, as it ends a C string.
class Characters {
  public:
    explicit Characters(std::string_view text) : text_(text) {}

    int next() {
        int c = byte();
        for (;;) {
            if (c == kEnd) return kEnd;
            if (c < 0x80) return c;
            int len = 0;
            std::uint32_t rune = 0;
            if (c < 0xc0) { // a continuation byte where a character should start
                c = byte();
                continue;
            } else if (c < 0xe0) {
                len = 1, rune = c & 0x1f;
            } else if (c < 0xf0) {
                len = 2, rune = c & 0xf;
            } else if (c < 0xf8) {
                len = 3, rune = c & 7;
            } else if (c < 0xfc) {
                len = 4, rune = c & 3;
            } else if (c < 0xfe) {
                len = 5, rune = c & 1;
            } else {
                c = byte();
                continue;
            }
            do {
                c = byte();
                if (c == kEnd) return kEnd;
                rune = rune << 6 | std::uint32_t(c & 0x3f);
            } while ((c & 0xc0) == 0x80 && --len);
            if (len) {
                // Cut short: a plain character that ended it counts, any
                // other byte starts the next character.
                if (c < 0x80) return c;
                continue;
            }
            if (rune == 0xfeff) { // a byte-order mark, anywhere
                c = byte();
                continue;
            }
            return int(rune);
        }
    }

  private:
    int byte() {
        if (at_ >= text_.size() || text_[at_] == '\0') return kEnd;
        return static_cast<unsigned char>(text_[at_++]);
    }

    std::string_view text_;
    std::size_t at_ = 0;
};

// White space as the C library has it outside any locale.
bool is_space(int c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_eol(int c) {
    return c == '\r' || c == '\n';
}

// Skips a comment up to and past its line end; returns the character after.
int skip_comment(Characters& in) {
    int c;
    do
        c = in.next();
    while (c != kEnd && c != 0 && !is_eol(c));
    if (c == '\r') c = in.next();
    if (c == '\n') c = in.next();
    return c;
}

// An over-long form of NUL decodes to one: Ghostscript's argument is a C
// string, and ends there.
std::string until_nul(std::string text) {
    if (std::size_t nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
    return text;
}

bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char ch) { return ch >= 'A' && ch <= 'Z' ? char(ch - 'A' + 'a') : ch; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

bool starts_with_name(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && same_name(text.substr(0, prefix.size()), prefix);
}

constexpr const char* kLifts = "it turns -dSAFER off";
constexpr const char* kDelays = "it delays -dSAFER";
constexpr const char* kWeakens = "it weakens -dSAFER, letting code evade it";
constexpr const char* kPermits = "it widens the files -dSAFER lets the document reach";
constexpr const char* kOutput =
    "it names an output file, which -dSAFER then lets the document write";
constexpr const char* kStream = "it sends Ghostscript's standard output into a file";
constexpr const char* kArgFile = "it reads further options from a file";
constexpr const char* kHereFirst = "it lets files in the working folder run before -dSAFER applies";

// What a name defined with -d or -s does to SAFER.
struct DefinedName {
    std::string_view name;
    const char* why;     // null: a folder list Ghostscript may read
    bool trueIsHarmless; // -dNAME and -dNAME=true ask for what we ask ourselves
};
constexpr DefinedName kDefinedNames[] = {
    {"NOSAFER", kLifts, false},
    {"SAFER", kLifts, true},
    {"DELAYSAFER", kDelays, false},
    {"OLDSAFER", kWeakens, false},
    {"DELAYBIND", kWeakens, false},
    {"NOBIND", kWeakens, false},
    {"WRITESYSTEMDICT", kWeakens, false},
    {"OutputFile", kOutput, false}, // also the obsolete OUTPUTFILE
    {"stdout", kStream, false},
    {"FONTPATH", nullptr, false},
    {"GenericResourceDir", nullptr, false},
    {"ICCProfilesDir", nullptr, false},
};

// What a switch does, by the letter after its "-" (Ghostscript tells these
// letters apart by case). A letter not listed is harmless.
enum class Switch { Define, Long, Output, ReadPath, SearchHere, Undefine };
struct SwitchLetter {
    char letter;
    Switch kind;
};
constexpr SwitchLetter kSwitches[] = {
    {'d', Switch::Define},   {'D', Switch::Define},     {'s', Switch::Define},
    {'S', Switch::Define},   {'-', Switch::Long},       {'o', Switch::Output},
    {'I', Switch::ReadPath}, {'P', Switch::SearchHere}, {'u', Switch::Undefine},
};

// Why a folder list Ghostscript is to read is refused; "" when it is not.
// Empty entries are skipped, as Ghostscript skips them.
std::string read_path_problem(std::string_view list) {
    while (!list.empty()) {
        std::size_t colon = list.find(':');
        std::string_view folder = list.substr(0, colon);
        if (folder.find('%') != std::string_view::npos)
            return std::string(folder) + " names a device, not a folder";
        if (!folder.empty() && folder[0] != '/')
            return std::string(folder) +
                   " is not an absolute folder; Ghostscript would look for it in the working "
                   "folder, whose files may run before -dSAFER applies";
        if (colon == std::string_view::npos) break;
        list.remove_prefix(colon + 1);
    }
    return {};
}

// Why one switch is refused (the next argument is its value for some); ""
// when it is not. *used is set to 2 when it takes the next argument.
std::string switch_problem(std::string_view arg, const std::string* next, std::size_t* used) {
    *used = 1;
    if (arg.empty()) return {};
    if (arg[0] == '@') return kArgFile;
    if (arg[0] != '-' || arg.size() < 2) return {}; // a file to run, under SAFER
    const char letter = arg[1];
    const std::string_view rest = arg.substr(2);
    const SwitchLetter* sw = nullptr;
    for (const SwitchLetter& s : kSwitches)
        if (s.letter == letter) sw = &s;
    if (!sw) return {};
    switch (sw->kind) {
    case Switch::Long:
        return starts_with_name(rest, "permit") ? kPermits : "";
    case Switch::Output:
        return kOutput;
    case Switch::SearchHere:
        return rest == "-" ? "" : kHereFirst;
    case Switch::Undefine:
        return same_name(rest, "SAFER") ? kLifts : "";
    case Switch::ReadPath:
        if (!rest.empty()) return read_path_problem(rest);
        if (!next) return {};
        *used = 2;
        return read_path_problem(*next);
    case Switch::Define:
        break;
    }
    // The name ends at the first "=", or, with none, at the first "#".
    std::size_t eq = rest.find('=');
    if (eq == std::string_view::npos) eq = rest.find('#');
    const std::string_view name = rest.substr(0, eq);
    const std::optional<std::string_view> value =
        eq == std::string_view::npos ? std::nullopt : std::optional(rest.substr(eq + 1));
    for (const DefinedName& d : kDefinedNames) {
        if (!same_name(name, d.name)) continue;
        if (!d.why) return value ? read_path_problem(*value) : "";
        const bool isDefine = letter == 'd' || letter == 'D';
        if (d.trueIsHarmless && isDefine && (!value || *value == "true")) return {};
        return d.why;
    }
    return {};
}

// A word for a console line: what is not printable ASCII as escapes, so
// that a hidden byte shows.
std::string printable(std::string_view word) {
    std::string out;
    for (char ch : word) {
        auto b = static_cast<unsigned char>(ch);
        if (b >= 0x20 && b < 0x7f) {
            out += ch;
            continue;
        }
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\x%02x", b);
        out += hex;
    }
    return out;
}

} // namespace

std::string gs_argument(std::string_view word) {
    Characters in(word);
    int c;
    do
        c = in.next();
    while (c != kEnd && c < 256 && is_space(c));
    std::string out;
    bool eol = false;
    while (c != kEnd) {
        if (c == '#' && eol) {
            c = skip_comment(in);
            continue;
        }
        utf8::append(out, std::uint32_t(c));
        eol = is_eol(c);
        c = in.next();
    }
    return until_nul(std::move(out));
}

std::vector<std::string> gs_split(std::string_view text) {
    Characters in(text);
    std::vector<std::string> args;
    for (;;) {
        int c;
        do
            c = in.next();
        while (c != kEnd && c < 256 && is_space(c));
        if (c == kEnd) return args;
        std::string out;
        bool inQuote = false, eol = true, afterEquals = false;
        for (;;) {
            if (c == kEnd) {
                // Ghostscript stops at an open quote: nothing after it runs.
                if (inQuote) return args;
                break;
            }
            if (!inQuote && c < 256 && is_space(c)) break;
            if (c == '#' && eol) {
                c = skip_comment(in);
                afterEquals = false;
                continue;
            }
            if (c == '\\') {
                c = in.next();
                if (is_eol(c)) { // a continued line
                    if (c == '\r') c = in.next();
                    if (c == '\n') c = in.next();
                    eol = true;
                    afterEquals = false;
                    continue;
                }
                if (c == '"') {
                    out += '"';
                    c = in.next();
                } else {
                    out += '\\';
                }
                eol = afterEquals = false;
                continue;
            }
            if (c == '"') {
                if ((out.empty() || afterEquals) && !inQuote) {
                    inQuote = true;
                } else if (inQuote) {
                    c = in.next();
                    if (c != kEnd && c < 256 && is_space(c)) break; // the closing quote
                    out += '"';
                    eol = afterEquals = false;
                    continue;
                } else {
                    out += '"';
                }
            } else {
                utf8::append(out, std::uint32_t(c));
            }
            eol = is_eol(c);
            afterEquals = c == '=' || c == '#';
            c = in.next();
        }
        out = until_nul(std::move(out));
        if (!out.empty()) args.push_back(std::move(out));
    }
}

std::optional<GsRefusal> gs_refusal(const std::vector<std::string>& args) {
    for (std::size_t i = 0; i < args.size();) {
        std::size_t used = 1;
        std::string why =
            switch_problem(args[i], i + 1 < args.size() ? &args[i + 1] : nullptr, &used);
        if (!why.empty()) return GsRefusal{i, used, std::move(why)};
        i += used;
    }
    return std::nullopt;
}

std::vector<std::string> option_words(std::string_view options) {
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < options.size()) {
        std::size_t end = options.find_first_of(" \t\n", i);
        if (end == std::string_view::npos) end = options.size();
        if (end > i) words.emplace_back(options.substr(i, end - i));
        i = end + 1;
    }
    return words;
}

bool check_gs_options(std::string_view options) {
    std::vector<std::string> words = option_words(options), args;
    std::vector<std::size_t> wordOf; // the word each argument came from
    for (std::size_t i = 0; i < words.size(); ++i) {
        std::string arg = gs_argument(words[i]);
        if (arg.empty()) continue; // Ghostscript skips it
        args.push_back(std::move(arg));
        wordOf.push_back(i);
    }
    std::optional<GsRefusal> r = gs_refusal(args);
    if (!r) return true;
    std::string named = printable(words[wordOf[r->at]]);
    for (std::size_t k = 1; k < r->count; ++k)
        named += " " + printable(words[wordOf[r->at + k]]);
    text_printf("The option %s in the preferences would let the document reach past -dSAFER: "
                "%s. It is not accepted there (a typed command line may use it); nothing was "
                "run.\n",
                named.c_str(), r->why.c_str());
    return false;
}

bool check_gs_environment() {
    const char* env = std::getenv("GS_OPTIONS");
    if (!env) return true;
    std::vector<std::string> args = gs_split(env);
    std::optional<GsRefusal> r = gs_refusal(args);
    if (!r) return true;
    std::string named = printable(args[r->at]);
    for (std::size_t k = 1; k < r->count; ++k)
        named += " " + printable(args[r->at + k]);
    text_printf("GS_OPTIONS in the environment holds %s, which would let the document reach past "
                "-dSAFER: %s. Nothing was run; remove it from GS_OPTIONS (a typed command line "
                "may use it).\n",
                named.c_str(), r->why.c_str());
    return false;
}

} // namespace vk
