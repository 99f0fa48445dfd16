// PackBits, the run-length scheme of PICT pixel rows: a count byte n then
// either n+1 literal bytes (0 <= n <= 127) or one byte repeated 1-n times
// (-127 <= n <= -1). A packet never covers more than 128 bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vk::quirepix {

inline constexpr std::size_t kPackBitsMaxPacket = 128;

// Worst case: all literals, one count byte per 128 data bytes.
constexpr std::size_t packbits_bound(std::size_t n) {
    return n + (n + kPackBitsMaxPacket - 1) / kPackBitsMaxPacket;
}

// Packs n bytes of row into packed, which holds packbits_bound(n) bytes;
// returns the packed length.
std::size_t packbits_encode(const std::uint8_t* row, std::size_t n, std::uint8_t* packed);

} // namespace vk::quirepix
