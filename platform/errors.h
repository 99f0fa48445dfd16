// The one way our readers and writers report why they failed: a message put
// into an optional string, and false. Offsets in those messages are hex.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace vk::errors {

inline bool fail(std::string* error, std::string why) {
    if (error) *error = std::move(why);
    return false;
}

inline std::string hex(std::uint64_t v) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
    return buf;
}

} // namespace vk::errors
