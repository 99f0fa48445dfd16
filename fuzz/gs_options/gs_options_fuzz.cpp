// Fuzzes the guard of the Ghostscript options with whole option strings,
// and with the same bytes as GS_OPTIONS. Invariants checked on every input:
//   - reading a word as Ghostscript does is stable: read again, it is the
//     same, and what Ghostscript drops before a word (white space, a
//     byte-order mark, a stray byte) changes nothing;
//   - whatever Ghostscript reads as -dNOSAFER, -dDELAYSAFER, an OutputFile
//     or stdout of its own, an @file or -P, spelled plainly after the
//     reading, is refused: an oracle that knows nothing of the table;
//   - the split of a GS_OPTIONS text gives no empty argument (white space
//     opens one only inside quotes), and the oracle holds for it too.
#include "app/console/output.h"
#include "app/runner/guard.h"
#include "fuzz/support/check.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

bool starts(const std::string& s, const std::string& prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
}

// True when arg is, plainly, -<letter><name> followed by its end, "=" or
// "#" (the letters and the name as given, in this case).
bool plain_switch(const std::string& arg, const char* letters, const std::string& name) {
    if (arg.size() < 2 + name.size() || arg[0] != '-') return false;
    bool letter = false;
    for (const char* l = letters; *l; ++l)
        letter = letter || arg[1] == *l;
    if (!letter || arg.compare(2, name.size(), name) != 0) return false;
    const std::size_t end = 2 + name.size();
    if (arg.size() == end || arg[end] == '=') return true;
    // "#" separates only where no "=" follows.
    return arg[end] == '#' && arg.find('=', end) == std::string::npos;
}

bool must_refuse(const std::string& arg) {
    return plain_switch(arg, "dDsS", "NOSAFER") || plain_switch(arg, "dDsS", "DELAYSAFER") ||
           plain_switch(arg, "sS", "OutputFile") || plain_switch(arg, "sS", "stdout") ||
           starts(arg, "@") || arg == "-P" || starts(arg, "--permit-file-");
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    std::vector<std::string> args;
    for (const std::string& word : vk::option_words(text)) {
        const std::string arg = vk::gs_argument(word);
        CHECK(vk::gs_argument(arg) == arg);
        for (const char* dropped : {" ", "\r", "\v", "\xef\xbb\xbf", "\x80", "\xfe"})
            CHECK(vk::gs_argument(dropped + word) == arg);
        if (!arg.empty()) args.push_back(arg);
    }
    vk::console::clear();
    const bool accepted = vk::check_gs_options(text);
    CHECK(accepted == !vk::gs_refusal(args));
    if (accepted)
        for (const std::string& arg : args)
            CHECK(!must_refuse(arg));
    CHECK(accepted == vk::console::document().empty());

    const std::vector<std::string> split = vk::gs_split(text);
    for (const std::string& arg : split) {
        CHECK(!arg.empty());
        CHECK(!is_space(arg[0]) || text.find('"') != std::string::npos);
    }
    if (!vk::gs_refusal(split))
        for (const std::string& arg : split)
            CHECK(!must_refuse(arg));
    return 0;
}
