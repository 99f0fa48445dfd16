// The in-memory side of the companion code: checking an AppleDouble image
// and changing one entry in it. forks.h is the interface for files; this is
// what it is built on, kept apart so that it can be fuzzed without files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vk::forks::appledouble {

struct Entry {
    std::uint32_t id, offset, length; // offset and length absolute in the image
};

// Checks the header and every entry against the image's size, and that no
// two entries overlap; fills entries in table order.
bool parse(std::string_view bytes, std::vector<Entry>& entries, std::string* error = nullptr);

// Sets entry id of a parsed image to data, keeping every other byte: for
// Finder information (9) only the first data.size() bytes of an entry at
// least that long are replaced; otherwise the entry is resized in place (what
// follows moves) or added (descriptor first for 9, last otherwise; data
// appended). The result is checked again; false (with error) if that fails.
bool set_entry(std::string& bytes, std::vector<Entry>& entries, std::uint32_t id,
               std::string_view data, std::string* error = nullptr);

} // namespace vk::forks::appledouble
