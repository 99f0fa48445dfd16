// A PackBits decoder of the tests' own, to check the writer's rows against.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace vk::quirepix::testing {

// Unpacks exactly want bytes from packed; nullopt when a packet runs past
// the input or the output would exceed want, or bytes are left over.
inline std::optional<std::vector<std::uint8_t>>
packbits_decode(const std::uint8_t* packed, std::size_t size, std::size_t want) {
    std::vector<std::uint8_t> out;
    std::size_t i = 0;
    while (i < size) {
        const int n = static_cast<std::int8_t>(packed[i++]);
        if (n >= 0) {
            const std::size_t count = std::size_t(n) + 1;
            if (i + count > size || out.size() + count > want) return std::nullopt;
            out.insert(out.end(), packed + i, packed + i + count);
            i += count;
        } else if (n != -128) {
            const std::size_t count = std::size_t(1 - n);
            if (i >= size || out.size() + count > want) return std::nullopt;
            out.insert(out.end(), count, packed[i++]);
        }
    }
    if (out.size() != want) return std::nullopt;
    return out;
}

} // namespace vk::quirepix::testing
