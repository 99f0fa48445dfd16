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

    // The same for a picture of grey levels, one byte a pixel: what an RGB
    // picture with the three channels equal gives. Only for a Ditherer
    // that has seen no colour row.
    void dither_grey_rows(const std::uint8_t* grey, std::size_t grey_stride, int rows,
                          std::uint8_t* indexed, std::size_t indexed_stride);

  private:
    // The leftmost pixel of the row from x on, in one channel, while every
    // pixel is grey; returns where a colour pixel stopped it, or width_.
    int grey_span(const std::uint8_t* in, std::uint8_t* out);
    // The row's pixels before end, all grey, channels bytes a pixel.
    template <int channels> void grey_run(const std::uint8_t* in, std::uint8_t* out, int end);
    // The rest of the row from x on, per channel.
    void colour_span(const std::uint8_t* in, std::uint8_t* out, int x);
    // n whole rows, while the owed error is not grey.
    template <int n>
    void colour_rows(const std::uint8_t* in, std::size_t in_stride, std::uint8_t* out,
                     std::size_t out_stride);
    void grey_to_colour(int x);
    bool colour_to_grey();

    int width_;
    // While all owed error is grey (the same in each channel, as on a page
    // of black type) it is kept once, in grey_this_row_ / grey_next_row_,
    // and the per-channel buffers are all zero; otherwise the other way
    // round. Grey in and grey error give grey out, so a grey page never
    // touches three channels.
    bool grey_ = true;
    // Error owed to this row and the next in sixteenths, with one guard
    // pixel on each side so the kernel needs no edge tests.
    std::vector<int> grey_this_row_;
    std::vector<int> grey_next_row_;
    std::vector<int> error_this_row_; // four lanes a pixel: red, green, blue, zero
    std::vector<int> error_next_row_;
    // The rows after next, all zero but while rows are dithered at once.
    static constexpr int kRowsAtOnce = 4;
    std::vector<int> error_later_[kRowsAtOnce - 1];
};

} // namespace vk::quirepix
