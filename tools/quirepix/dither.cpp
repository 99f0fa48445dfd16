#include "tools/quirepix/dither.h"

#include "tools/quirepix/palette.h"

#include <algorithm>
#include <cstring>

namespace vk::quirepix {

namespace {

// Eight RGB pixels all 0xFF and their 24 owed errors all zero.
inline bool white_and_clear(const std::uint8_t* in, const int* owed) {
    std::uint64_t a, b, c;
    std::memcpy(&a, in, 8);
    std::memcpy(&b, in + 8, 8);
    std::memcpy(&c, in + 16, 8);
    if ((a & b & c) != ~std::uint64_t(0)) return false;
    int any = 0;
    for (int i = 0; i < 24; ++i)
        any |= owed[i];
    return any == 0;
}

} // namespace

Ditherer::Ditherer(int width)
    : width_(width), error_this_row_(3 * (std::size_t(width) + 2), 0),
      error_next_row_(3 * (std::size_t(width) + 2), 0) {
    for (int v = 0; v < 256; ++v)
        grey_index_[v] = nearest_grey_index(v);
}

void Ditherer::dither_rows(const std::uint8_t* rgb, std::size_t rgb_stride, int rows,
                           std::uint8_t* indexed, std::size_t indexed_stride) {
    const Palette& palette = system_palette();
    for (int y = 0; y < rows; ++y) {
        const std::uint8_t* in = rgb + std::size_t(y) * rgb_stride;
        std::uint8_t* out = indexed + std::size_t(y) * indexed_stride;
        int* owed = error_this_row_.data() + 3; // pixel x's error at owed[3x]
        int* below = error_next_row_.data() + 3;
        for (int x = 0; x < width_; ++x, in += 3, owed += 3, below += 3) {
            // Eight pixels of white paper, owing nothing, at a time.
            while ((x & 7) == 0 && x + 8 <= width_ && white_and_clear(in, owed)) {
                std::memset(out + x, 0, 8);
                x += 8, in += 24, owed += 24, below += 24;
            }
            if (x >= width_) break;
            // Most of a page is white paper with no error owed: palette
            // entry 0, nothing to pass on. This test is most of the speed.
            if ((owed[0] | owed[1] | owed[2]) == 0 && (in[0] & in[1] & in[2]) == 255) {
                out[x] = 0;
                continue;
            }
            if (owed[0] == owed[1] && owed[1] == owed[2] && in[0] == in[1] && in[1] == in[2]) {
                // Grey in, grey out (the palette's greys are exact greys), so
                // one channel's arithmetic serves all three.
                const int want = std::clamp(in[0] + ((owed[0] + 8) >> 4), 0, 255);
                owed[0] = owed[1] = owed[2] = 0;
                const std::uint8_t index = grey_index_[want];
                out[x] = index;
                const int e = want - palette[index].r;
                if (e != 0) {
                    for (int c = 0; c < 3; ++c) {
                        owed[3 + c] += 7 * e;
                        below[-3 + c] += 3 * e;
                        below[c] += 5 * e;
                        below[3 + c] += e;
                    }
                }
                continue;
            }
            int want[3];
            for (int c = 0; c < 3; ++c) {
                want[c] = std::clamp(in[c] + ((owed[c] + 8) >> 4), 0, 255);
                owed[c] = 0; // this buffer serves as the row below next time
            }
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
        // Every owed entry of this row was consumed and cleared; only the
        // guard pixels, which no pixel reads, still hold error.
        std::fill_n(error_this_row_.begin(), 3, 0);
        std::fill_n(error_this_row_.end() - 3, 3, 0);
        error_this_row_.swap(error_next_row_);
    }
}

} // namespace vk::quirepix
