// The UTF-8 writer: each length at its bounds. Up to U+10FFFF the bytes are
// Python's encoder's; past it, the six-byte forms that Ghostscript reads.
#include "platform/utf8.h"

#include <gtest/gtest.h>

namespace {

TEST(Utf8, EachLengthAtItsBounds) {
    struct Case {
        std::uint32_t rune;
        std::string bytes;
    } const cases[] = {
        {0x41, "A"},
        {0x7f, "\x7f"},
        {0x80, "\xc2\x80"},
        {0xe9, "\xc3\xa9"}, // the Latin-1 bytes' range
        {0xff, "\xc3\xbf"},
        {0x7ff, "\xdf\xbf"},
        {0x800, "\xe0\xa0\x80"},
        {0xffff, "\xef\xbf\xbf"},
        {0x10000, "\xf0\x90\x80\x80"},
        {0x10ffff, "\xf4\x8f\xbf\xbf"},
        {0x1fffff, "\xf7\xbf\xbf\xbf"},
        {0x200000, "\xf8\x88\x80\x80\x80"},
        {0x3ffffff, "\xfb\xbf\xbf\xbf\xbf"},
        {0x4000000, "\xfc\x84\x80\x80\x80\x80"},
        {0x7fffffff, "\xfd\xbf\xbf\xbf\xbf\xbf"},
    };
    for (const Case& c : cases) {
        std::string out = "x";
        vk::utf8::append(out, c.rune);
        EXPECT_EQ(out, "x" + c.bytes) << std::hex << c.rune;
    }
}

} // namespace
