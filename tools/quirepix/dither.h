// Error diffusion (Floyd-Steinberg) of RGB rows to the default 8-bit palette.
// The diffused error of the last row is carried to the next call, so a page
// can be rendered and reduced band by band with the same result as in one go.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vk::quirepix {

class Ditherer {
  public:
    explicit Ditherer(int width);

    // rgb: rows of width pixels, 3 bytes each, rgb_stride bytes apart.
    // indexed: rows of at least width bytes, indexed_stride apart.
    void dither_rows(const std::uint8_t* rgb, std::size_t rgb_stride, int rows,
                     std::uint8_t* indexed, std::size_t indexed_stride);

  private:
    int width_;
    // Error owed to this row and the next, per channel, in sixteenths,
    // with one guard pixel on each side so the kernel needs no edge tests.
    std::vector<int> error_this_row_;
    std::vector<int> error_next_row_;
    std::uint8_t grey_index_[256]; // nearest palette entry of each grey, kept at hand
};

} // namespace vk::quirepix
