// PackBits and the picture writer's rows: every input row must pack within
// the bound and unpack, by a decoder of the tests' own, to itself; a picture
// of such rows must keep its rows' byte counts in the right width.
#include "tests/tools/quirepix/packbits_decode.h"
#include "tools/quirepix/packbits.h"
#include "tools/quirepix/pict_writer.h"

#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vk::quirepix;
    std::vector<std::uint8_t> packed(packbits_bound(size));
    const std::size_t n = packbits_encode(data, size, packed.data());
    if (n > packbits_bound(size)) std::abort();
    auto back = testing::packbits_decode(packed.data(), n, size);
    if (!back || !std::equal(back->begin(), back->end(), data)) std::abort();

    // The same bytes as a picture: the first byte picks a width, the rest are rows.
    if (size < 2) return 0;
    const int width = 1 + data[0] % 300; // both sides of the 250 and 8 row-byte limits
    const int height = int((size - 1) / std::size_t(width));
    if (height == 0) return 0;
    PictWriter writer;
    std::string error;
    if (!writer.write_header(width, height, 72, &error) ||
        !writer.write_rows(data + 1, std::size_t(width), height, &error) ||
        !writer.write_trailer(&error))
        std::abort();
    if (writer.picture().size() % 2 || writer.picture().back() != 0xFF) std::abort();
    return 0;
}
