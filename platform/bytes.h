// Numbers in the byte order of the formats we read and write: big-endian for
// everything of the classic Mac (resource files, AppleDouble companions,
// PICT), little-endian only for the DOS EPS header. Header-only and without
// dependencies, so that every program of ours can use it. Readers trust the
// caller to have checked the bounds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vk::bytes {

inline std::uint32_t be8(const void* p) {
    return *static_cast<const std::uint8_t*>(p);
}
inline std::uint32_t be16(const void* p) {
    const auto* b = static_cast<const std::uint8_t*>(p);
    return (std::uint32_t(b[0]) << 8) | b[1];
}
inline std::uint32_t be24(const void* p) {
    const auto* b = static_cast<const std::uint8_t*>(p);
    return (std::uint32_t(b[0]) << 16) | (std::uint32_t(b[1]) << 8) | b[2];
}
inline std::uint32_t be32(const void* p) {
    const auto* b = static_cast<const std::uint8_t*>(p);
    return (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) |
           b[3];
}
inline std::uint32_t le32(const void* p) {
    const auto* b = static_cast<const std::uint8_t*>(p);
    return b[0] | (std::uint32_t(b[1]) << 8) | (std::uint32_t(b[2]) << 16) |
           (std::uint32_t(b[3]) << 24);
}

// The same at an offset into an image.
inline std::uint32_t read8(std::string_view b, std::size_t at) {
    return be8(b.data() + at);
}
inline std::uint32_t read16(std::string_view b, std::size_t at) {
    return be16(b.data() + at);
}
inline std::uint32_t read24(std::string_view b, std::size_t at) {
    return be24(b.data() + at);
}
inline std::uint32_t read32(std::string_view b, std::size_t at) {
    return be32(b.data() + at);
}

// Stores over bytes that are there already.
inline void store16(void* p, std::uint32_t v) {
    auto* b = static_cast<std::uint8_t*>(p);
    b[0] = std::uint8_t(v >> 8);
    b[1] = std::uint8_t(v);
}
inline void store32(void* p, std::uint32_t v) {
    auto* b = static_cast<std::uint8_t*>(p);
    b[0] = std::uint8_t(v >> 24);
    b[1] = std::uint8_t(v >> 16);
    b[2] = std::uint8_t(v >> 8);
    b[3] = std::uint8_t(v);
}
template <class Bytes> void write16(Bytes& b, std::size_t at, std::uint32_t v) {
    store16(b.data() + at, v);
}
template <class Bytes> void write32(Bytes& b, std::size_t at, std::uint32_t v) {
    store32(b.data() + at, v);
}

// Appends to a byte container (std::string, std::vector<std::uint8_t>).
template <class Bytes> void put8(Bytes& out, std::uint32_t v) {
    out.push_back(typename Bytes::value_type(v & 0xFF));
}
template <class Bytes> void put16(Bytes& out, std::uint32_t v) {
    put8(out, v >> 8);
    put8(out, v);
}
template <class Bytes> void put24(Bytes& out, std::uint32_t v) {
    put8(out, v >> 16);
    put16(out, v);
}
template <class Bytes> void put32(Bytes& out, std::uint32_t v) {
    put16(out, v >> 16);
    put16(out, v);
}

} // namespace vk::bytes
