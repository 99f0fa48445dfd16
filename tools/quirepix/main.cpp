#include "tools/quirepix/quirepix.h"
#include "tools/quirepix/temporaries.h"

int main(int argc, char** argv) {
#ifdef QUIREPIX_OTHER_BUILD
    // The other shipped build: page filled exactly, an empty page refused.
    const vk::quirepix::Variant variant{true, true};
    const char* name = "quirepix102";
#else
    const vk::quirepix::Variant variant{};
    const char* name = "quirepix";
#endif
    vk::quirepix::temporaries::install();
    return vk::quirepix::run(argc, argv, name, variant);
}
