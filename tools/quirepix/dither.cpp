#include "tools/quirepix/dither.h"

#include "tools/quirepix/palette.h"

#include <algorithm>

namespace vk::quirepix {

Ditherer::Ditherer(int width)
    : width_(width), error_this_row_(3 * (std::size_t(width) + 2), 0),
      error_next_row_(3 * (std::size_t(width) + 2), 0) {}

void Ditherer::dither_rows(const std::uint8_t* rgb, std::size_t rgb_stride, int rows,
                           std::uint8_t* indexed, std::size_t indexed_stride) {
    const Palette& palette = system_palette();
    for (int y = 0; y < rows; ++y) {
        const std::uint8_t* in = rgb + std::size_t(y) * rgb_stride;
        std::uint8_t* out = indexed + std::size_t(y) * indexed_stride;
        int* owed = error_this_row_.data() + 3; // pixel x's error at owed[3x]
        int* below = error_next_row_.data() + 3;
        for (int x = 0; x < width_; ++x, in += 3, owed += 3, below += 3) {
            int want[3];
            for (int c = 0; c < 3; ++c) want[c] = std::clamp(in[c] + ((owed[c] + 8) >> 4), 0, 255);
            std::uint8_t index = nearest_index(want[0], want[1], want[2]);
            out[x] = index;
            const Rgb got = palette[index];
            const int err[3] = {want[0] - got.r, want[1] - got.g, want[2] - got.b};
            for (int c = 0; c < 3; ++c) {
                const int e = err[c];
                if (e == 0) continue;
                owed[3 + c] += 7 * e;
                below[-3 + c] += 3 * e;
                below[c] += 5 * e;
                below[3 + c] += e;
            }
        }
        error_this_row_.swap(error_next_row_);
        std::fill(error_next_row_.begin(), error_next_row_.end(), 0);
    }
}

} // namespace vk::quirepix
