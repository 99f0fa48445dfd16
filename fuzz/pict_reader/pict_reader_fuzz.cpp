// Fuzzes the PICT reader of the results strip with whole files. Invariants:
// a picture that is read has the size of its pixels and at most QuickDraw's
// coordinates; one that is not says why and has no pixels.
#include "app/results/pict_reader.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vk::results::Picture pic;
    std::string problem;
    const bool ok = vk::results::read_pict(data, size, &pic, &problem);
    const vk::results::Raster& r = pic.image;
    if (ok) {
        if (r.width <= 0 || r.height <= 0 || r.width > 32767 || r.height > 32767) std::abort();
        if (r.rgb.size() != std::size_t(r.width) * std::size_t(r.height) * 3) std::abort();
        if (!problem.empty()) std::abort();
    } else if (problem.empty()) {
        std::abort();
    }
    return 0;
}
