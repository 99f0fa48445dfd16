// Any bytes as a companion: parse must refuse or accept without reading out
// of bounds; on what it accepts, replacing the fork (with a size taken from
// the input) and the Finder information must keep every other entry's bytes
// and leave an image that parses again.
#include "platform/forks/appledouble.h"

#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

using namespace vk::forks::appledouble;

namespace {
std::map<std::uint32_t, std::string> contents(const std::string& bytes,
                                              const std::vector<Entry>& entries) {
    std::map<std::uint32_t, std::string> out;
    for (const Entry& e : entries)
        out[e.id] = bytes.substr(e.offset, e.length);
    return out;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string bytes(reinterpret_cast<const char*>(data), size);
    std::vector<Entry> entries;
    std::string error;
    if (!parse(bytes, entries, &error)) {
        if (error.empty()) std::abort();
        return 0;
    }
    auto before = contents(bytes, entries);
    const std::size_t forkSize = size ? data[size - 1] * 7u : 0;
    const std::string fork(forkSize, 'F');
    if (!set_entry(bytes, entries, 2, fork, &error)) std::abort();
    auto after = contents(bytes, entries);
    before[2] = fork;
    if (after != before) std::abort();

    const std::string info(32, 'I');
    if (!set_entry(bytes, entries, 9, info, &error)) std::abort();
    after = contents(bytes, entries);
    std::string& finder = before[9];
    if (finder.size() < 32)
        finder = info;
    else
        finder.replace(0, 32, info);
    if (after != before) std::abort();
    std::vector<Entry> check;
    if (!parse(bytes, check) || contents(bytes, check) != after) std::abort();
    return 0;
}
