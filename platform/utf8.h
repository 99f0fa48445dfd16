// Characters written as UTF-8. Header-only and without dependencies, like
// bytes.h, so that every layer of ours can use it.
#pragma once

#include <cstdint>
#include <string>

namespace vk::utf8 {

// Appends rune in the original forms of up to six bytes, the way Ghostscript
// reads and writes its arguments, so that every value up to 0x7FFFFFFF has
// one. Surrogates and values past Unicode are not refused: a caller that
// needs strict UTF-8 passes only characters that are valid.
inline void append(std::string& out, std::uint32_t rune) {
    if (rune < 0x80) {
        out += char(rune);
        return;
    }
    static constexpr std::uint8_t kLead[] = {0, 0xc0, 0xe0, 0xf0, 0xf8, 0xfc};
    int more = rune < 0x800       ? 1
               : rune < 0x10000   ? 2
               : rune < 0x200000  ? 3
               : rune < 0x4000000 ? 4
                                  : 5;
    out += char(kLead[more] | rune >> (6 * more));
    while (more-- > 0)
        out += char(0x80 | (rune >> (6 * more) & 0x3f));
}

} // namespace vk::utf8
