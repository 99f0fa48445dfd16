#include "tools/quirepix/packbits.h"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace vk::quirepix {

namespace {

// Three equal bytes are worth a repeat packet; two inside literals are not
// (breaking the literal would cost a count byte on each side).
constexpr std::size_t kMinRun = 3;

std::size_t run_length_at(const std::uint8_t* row, std::size_t n, std::size_t i) {
    const std::size_t limit = std::min(n - i, kPackBitsMaxPacket);
    std::size_t run = 1;
    // Long runs (white paper) eight bytes at a time.
    if (limit >= 9 && row[i + 1] == row[i]) {
        const std::uint64_t pattern = 0x0101010101010101ull * row[i];
        while (run + 8 <= limit) {
            std::uint64_t word;
            std::memcpy(&word, row + i + run, 8);
            if (word != pattern) break;
            run += 8;
        }
    }
    while (run < limit && row[i + run] == row[i])
        ++run;
    return run;
}

} // namespace

std::size_t packbits_encode(const std::uint8_t* row, std::size_t n, std::uint8_t* packed) {
    std::size_t out = 0;
    std::size_t literal_start = 0; // first byte not yet emitted
    std::size_t i = 0;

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

    while (i < n) {
        std::size_t run = run_length_at(row, n, i);
        if (run >= kMinRun) {
            flush_literals(i);
            packed[out++] = static_cast<std::uint8_t>(1 - int(run)); // -(run-1)
            packed[out++] = row[i];
            i += run;
            literal_start = i;
        } else {
            i += run;
        }
    }
    flush_literals(n);
    assert(out <= packbits_bound(n));
    return out;
}

} // namespace vk::quirepix
