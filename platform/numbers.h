// Decimal integers read from text that someone typed or some file holds.
// The readers differ only in what they accept around the digits, and each
// says so in its name; all of them saturate instead of overflowing, so a
// value too large to hold is seen as the largest and refused by whatever
// limit its caller checks next.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vk::numbers {

struct Leading {
    std::int32_t value = 0; // saturated to the int32 range
    std::size_t used = 0;   // bytes read, sign included; 0 when no digit follows
};

// An optional sign and decimal digits at the very start of text; reading
// stops at the first other byte.
inline Leading leading_integer(std::string_view text) {
    constexpr std::int64_t kMax = INT32_MAX;
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    const std::size_t digits = i;
    std::int64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        if (value > kMax + 1) value = kMax + 1; // keeps the product in range
    }
    if (negative) value = -value;
    Leading r;
    r.value = std::int32_t(value > kMax ? kMax : value < -kMax - 1 ? -kMax - 1 : value);
    r.used = i > digits ? i : 0;
    return r;
}

// Spaces and tabs, as a settings value may carry them.
inline std::string_view skip_blanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    return text;
}

// White space as the C locale's isspace() has it, as a command line may.
inline std::string_view skip_spaces(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || (text.front() >= '\t' && text.front() <= '\r')))
        text.remove_prefix(1);
    return text;
}

// Nothing but digits between optional blanks, within [min, max]; no sign.
inline std::optional<int> whole_number_within(std::string_view text, int min, int max) {
    text = skip_blanks(text);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    if (text.empty()) return std::nullopt;
    long long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
        if (value > max) return std::nullopt;
    }
    if (value < min) return std::nullopt;
    return int(value);
}

} // namespace vk::numbers
