#include "tools/quirepix/packbits.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>

namespace vk::quirepix {

namespace {

using Vec = std::uint8_t __attribute__((vector_size(16)));
constexpr bool kLittleEndian = std::endian::native == std::endian::little;

// Index of the first lane set in a lane mask, or 16 when none is.
inline std::size_t first_set(const Vec& mask) {
    std::uint64_t lanes[2];
    std::memcpy(lanes, &mask, 16);
    if (lanes[0]) return std::size_t(std::countr_zero(lanes[0])) / 8;
    if (lanes[1]) return 8 + std::size_t(std::countr_zero(lanes[1])) / 8;
    return 16;
}

std::size_t run_length_at(const std::uint8_t* row, std::size_t n, std::size_t i) {
    const std::size_t limit = std::min(n - i, kPackBitsMaxPacket);
    std::size_t run = 1;
    if constexpr (kLittleEndian) {
        // Sixteen bytes at a time, in the compiler's portable vectors.
        Vec value;
        std::memset(&value, row[i], 16);
        while (run + 16 <= limit) {
            Vec v;
            std::memcpy(&v, row + i + run, 16);
            const std::size_t differ = first_set(v != value);
            run += differ;
            if (differ < 16) return run;
        }
    }
    while (run < limit && row[i + run] == row[i])
        ++run;
    return run;
}

// First j >= i at which three equal bytes start, or n. In the greedy
// parse (take the run at each position, a run under three stays literal)
// this is where the next repeat packet begins: the bytes before it hold no
// three in a row, so each parse step there took a run of one or two.
std::size_t next_triple(const std::uint8_t* row, std::size_t n, std::size_t i) {
    if constexpr (kLittleEndian) {
        // Sixteen starts at a time.
        for (; i + 18 <= n; i += 16) {
            Vec a, b, c;
            std::memcpy(&a, row + i, 16);
            std::memcpy(&b, row + i + 1, 16);
            std::memcpy(&c, row + i + 2, 16);
            const std::size_t at = first_set((a == b) & (b == c));
            if (at < 16) return i + at;
        }
    }
    for (; i + 2 < n; ++i)
        if (row[i] == row[i + 1] && row[i + 1] == row[i + 2]) return i;
    return n;
}

// Whether all n bytes of row are row[0].
bool same_bytes(const std::uint8_t* row, std::size_t n) {
    std::size_t i = 1;
    if constexpr (kLittleEndian) {
        Vec value;
        std::memset(&value, row[0], 16);
        for (; i + 16 <= n; i += 16) {
            Vec v;
            std::memcpy(&v, row + i, 16);
            if (first_set(v != value) < 16) return false;
        }
    }
    for (; i < n; ++i)
        if (row[i] != row[0]) return false;
    return true;
}

} // namespace

// Three equal bytes are worth a repeat packet; two inside literals are not
// (breaking the literal would cost a count byte on each side).
std::size_t packbits_encode(const std::uint8_t* row, std::size_t n, std::uint8_t* packed) {
    std::size_t out = 0;
    // A blank row, the commonest, in repeat packets straight away: what the
    // parse below makes of it, without looking for each packet's run.
    if (n >= 3 && same_bytes(row, n)) {
        std::size_t i = 0;
        for (; n - i >= 3; i += std::min(n - i, kPackBitsMaxPacket)) {
            packed[out++] = static_cast<std::uint8_t>(1 - int(std::min(n - i, kPackBitsMaxPacket)));
            packed[out++] = row[0];
        }
        if (i < n) {
            packed[out++] = static_cast<std::uint8_t>(n - i - 1);
            std::memset(packed + out, row[0], n - i);
            out += n - i;
        }
        return out;
    }
    std::size_t literal_start = 0; // first byte not yet emitted

    auto flush_literals = [&](std::size_t end) {
        while (literal_start < end) {
            std::size_t count = end - literal_start;
            if (count > kPackBitsMaxPacket) count = kPackBitsMaxPacket;
            packed[out++] = static_cast<std::uint8_t>(count - 1);
            std::memcpy(packed + out, row + literal_start, count);
            out += count;
            literal_start += count;
        }
    };

    for (std::size_t i = next_triple(row, n, 0); i < n; i = next_triple(row, n, i)) {
        const std::size_t run = run_length_at(row, n, i);
        flush_literals(i);
        packed[out++] = static_cast<std::uint8_t>(1 - int(run)); // -(run-1)
        packed[out++] = row[i];
        i += run;
        literal_start = i;
    }
    flush_literals(n);
    assert(out <= packbits_bound(n));
    return out;
}

} // namespace vk::quirepix
