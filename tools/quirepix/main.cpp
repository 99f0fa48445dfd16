#include "tools/quirepix/quirepix.h"
#include "tools/quirepix/temporaries.h"

#include <cstring>

namespace {

// One program, both shipped builds: started by the other build's name (a
// link to this file), it is that build. The name is the last part of
// argv[0], whatever folder it was started from.
bool called_as(const char* argv0, const char* name) {
    if (!argv0) return false;
    const char* slash = std::strrchr(argv0, '/');
    return std::strcmp(slash ? slash + 1 : argv0, name) == 0;
}

} // namespace

int main(int argc, char** argv) {
    // The other build: page filled exactly, an empty page refused.
    const bool other = argc > 0 && called_as(argv[0], "quirepix102");
    const vk::quirepix::Variant variant =
        other ? vk::quirepix::Variant{true, true} : vk::quirepix::Variant{};
    vk::quirepix::reserve_descriptors();
    vk::quirepix::temporaries::install();
    return vk::quirepix::run(argc, argv, other ? "quirepix102" : "quirepix", variant);
}
