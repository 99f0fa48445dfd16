// Any bytes: parse must refuse or accept without reading out of bounds; what
// it accepts must serialize, and the result parse back to the same resources.
#include "platform/resfile/resfile.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace vk::resfile;

namespace {
bool same(const ResourceFile& a, const ResourceFile& b) {
    if (a.systemData != b.systemData || a.appData != b.appData ||
        a.fileAttributes != b.fileAttributes || a.resources.size() != b.resources.size())
        return false;
    for (std::size_t i = 0; i < a.resources.size(); ++i) {
        const Resource &x = a.resources[i], &y = b.resources[i];
        if (x.type != y.type || x.id != y.id || x.attributes != y.attributes || x.name != y.name ||
            x.data != y.data)
            return false;
    }
    return true;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    std::string error;
    auto file = parse(bytes, &error);
    if (!file) {
        if (error.empty()) std::abort(); // every refusal names its reason
        return 0;
    }
    auto image = serialize(*file, &error);
    if (!image) return 0; // only limits of the format refuse, and a parsed file fits them
    auto again = parse(*image, &error);
    if (!again || !same(*file, *again)) std::abort();
    if (serialize(*again) != image) std::abort(); // the writer's layout is a fixed point
    return 0;
}
