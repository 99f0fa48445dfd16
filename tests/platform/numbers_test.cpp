// The integer readers: what each accepts around the digits, and that none of
// them overflows on a value too large to hold.
#include "platform/numbers.h"

#include <gtest/gtest.h>

#include <climits>

namespace numbers = vk::numbers;

namespace {

// The used count takes in the sign as well as the digits, so "-12.5" gives 3, but a sign with no
// digit after it gives 0. A number past the int range still uses up its whole run of digits, 20
// for the unsigned row of nines, so a caller can go on reading right behind it.
TEST(Numbers, LeadingIntegerStopsAtTheFirstOtherByteAndSaturates) {
    struct Case {
        const char* text;
        int value;
        std::size_t used;
    } const cases[] = {{"42 17", 42, 2},
                       {"-12.5", -12, 3},
                       {"+7", 7, 2},
                       {" 7", 0, 0}, // no blanks before the digits
                       {"-", 0, 0},
                       {"", 0, 0},
                       {"2147483647", INT_MAX, 10},
                       {"99999999999999999999", INT_MAX, 20},
                       {"-2147483648", INT_MIN, 11},
                       {"-99999999999999999999", INT_MIN, 21}};
    for (const Case& c : cases) {
        const auto n = numbers::leading_integer(c.text);
        EXPECT_EQ(n.value, c.value) << c.text;
        EXPECT_EQ(n.used, c.used) << c.text;
    }
}

// Only skip_spaces crosses a line end; skip_blanks returns "\n72" unchanged, so a scan of one line
// stays on that line.
TEST(Numbers, BlanksAndSpacesDifferInWhatTheySkip) {
    EXPECT_EQ(numbers::skip_blanks(" \t 72"), "72");
    EXPECT_EQ(numbers::skip_blanks("\n72"), "\n72");
    EXPECT_EQ(numbers::skip_spaces(" \t\n\v\f\r72"), "72");
}

TEST(Numbers, WholeNumberWithinRefusesSignsJunkAndTheOutOfRange) {
    struct Case {
        const char* text;
        // A refusal can share the int column because -1 lies outside 1 to 10000, whose two ends
        // are both accepted.
        int value; // -1: refused
    } const cases[] = {{"300", 300},   {" 300\t", 300}, {"1", 1},     {"10000", 10000},
                       {"0", -1},      {"10001", -1},   {"+300", -1}, {"30 0", -1},
                       {"300dpi", -1}, {"", -1},        {"   ", -1},  {"99999999999999999999", -1}};
    for (const Case& c : cases) {
        const auto v = numbers::whole_number_within(c.text, 1, 10000);
        EXPECT_EQ(v.value_or(-1), c.value) << c.text;
    }
}

} // namespace
