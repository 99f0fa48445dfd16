#include "tools/quirepix/dither.h"

#include "tools/quirepix/palette.h"

#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vk::quirepix {

namespace {

// A grey pixel's value plus its owed error, in whole steps, lies within
// 255 of 0..255 (no pixel owes more than a full step of every neighbour).
constexpr int kGreyBias = 256;
constexpr int kGreyRange = 256 + 2 * kGreyBias;

// The grey dither's step as tables of value plus owed error, clamped and
// matched at once: the entry chosen and the error it leaves. They are
// indexed in sixteenths of a step, so the owed error goes in without its
// rounding shift, and the error carried right, which waits for the pixel
// before, is one load after the last: that wait sets the pace on a page.
constexpr int kGreySteps = 16 * kGreyRange;
struct GreyTables {
    std::uint8_t pick[kGreySteps];
    std::int8_t error[kGreySteps];
    std::int8_t error7[kGreySteps]; // 7/16 of it, for the right neighbour
    GreyTables() {
        const Palette& palette = system_palette();
        for (int i = 0; i < kGreySteps; ++i) {
            const int want = std::clamp(i / 16 - kGreyBias, 0, 255);
            pick[i] = nearest_grey_index(want);
            // The palette's greys are exact greys, 17 apart: an error is
            // at most 8, and 7 of it fits a byte.
            const int e = want - palette[pick[i]].r;
            error[i] = std::int8_t(e);
            error7[i] = std::int8_t(7 * e);
        }
    }
};

// The table index of value v owing owed sixteenths, rounding included.
inline std::ptrdiff_t grey_index(int v, int owed) {
    return 16 * std::ptrdiff_t(v + kGreyBias) + 8 + owed;
}

const GreyTables& grey_tables() {
    static const GreyTables t;
    return t;
}

// Eight pixels of channels bytes each, all 0xFF.
template <int channels> inline bool white8(const std::uint8_t* in) {
    static_assert(channels == 1 || channels == 3);
    std::uint64_t a, b, c;
    std::memcpy(&a, in, 8);
    if constexpr (channels == 1) return a == ~std::uint64_t(0);
    std::memcpy(&b, in + 8, 8);
    std::memcpy(&c, in + 16, 8);
    return (a & b & c) == ~std::uint64_t(0);
}

// The first pixel of the row whose channels differ, or width.
int first_colour(const std::uint8_t* in, int width) {
    int x = 0;
    if constexpr (std::endian::native == std::endian::little) {
        // Eight pixels at a time: each byte against the next, in words,
        // looking only at pairs within a pixel. The last word reads one
        // byte past the eight, so the row's last eight go byte by byte.
        constexpr std::uint64_t kWithin[3] = {0xFFFF00FFFF00FFFFull, 0xFF00FFFF00FFFF00ull,
                                              0x00FFFF00FFFF00FFull};
        for (; x + 8 < width; x += 8) {
            const std::uint8_t* p = in + 3 * x;
            std::uint64_t differ = 0;
            for (int w = 0; w < 3; ++w) {
                std::uint64_t a, b;
                std::memcpy(&a, p + 8 * w, 8);
                std::memcpy(&b, p + 8 * w + 1, 8);
                differ |= (a ^ b) & kWithin[w];
            }
            if (differ) break;
        }
    }
    for (; x < width; ++x)
        if (in[3 * x] != in[3 * x + 1] || in[3 * x + 1] != in[3 * x + 2]) break;
    return x;
}

// White paper owing at most half a step of darkening (or any lightening,
// which the clamp at 255 swallows) stays white and passes no error on:
// 255 + ((owed + 8) >> 4) is 255 or more, so the pick is white, exactly.
constexpr int kWhiteOwedMin = -8;

// n owed errors (a multiple of 4) that leave white paper white; four at a
// time, in the compiler's portable vectors.
template <int n> inline bool white_stays(const int* owed) {
    static_assert(n % 4 == 0);
    using Vec = int __attribute__((vector_size(16)));
    Vec low;
    std::memcpy(&low, owed, sizeof low);
    for (int i = 4; i < n; i += 4) {
        Vec v;
        std::memcpy(&v, owed + i, sizeof v);
        low = low < v ? low : v;
    }
    const Vec darker = low < kWhiteOwedMin;
    std::uint64_t lanes[2];
    std::memcpy(lanes, &darker, sizeof lanes);
    return (lanes[0] | lanes[1]) == 0;
}

} // namespace

Ditherer::Ditherer(int width)
    : width_(width), grey_this_row_(std::size_t(width) + 2, 0),
      grey_next_row_(std::size_t(width) + 2, 0), error_this_row_(4 * (std::size_t(width) + 2), 0),
      error_next_row_(4 * (std::size_t(width) + 2), 0) {
    for (std::vector<int>& later : error_later_)
        later.assign(4 * (std::size_t(width) + 2), 0);
    grey_tables();
}

int Ditherer::grey_span(const std::uint8_t* in, std::uint8_t* out) {
    const int end = first_colour(in, width_);
    grey_run<3>(in, out, end);
    return end;
}

template <int channels>
void Ditherer::grey_run(const std::uint8_t* in, std::uint8_t* out, int end) {
    const GreyTables& t = grey_tables();
    const int* const owed = grey_this_row_.data() + 1; // pixel x's error at owed[x]
    int* const below = grey_next_row_.data() + 1;
    // What the pixels done so far pass to the left neighbour's right (carry,
    // 7/16), and to the row below at x and x + 1, kept in hand: each pixel
    // then stores one finished entry below, and only the sum with carry and
    // the table look-up wait for the pixel before.
    std::ptrdiff_t carry = 0;
    int below_here = 0, below_right = 0;
    auto step = [&](int x, int v) {
        const std::ptrdiff_t k = grey_index(v, owed[x]) + carry;
        carry = t.error7[k];
        out[x] = t.pick[k];
        const int e = t.error[k];
        below[x - 1] += below_here + 3 * e;
        below_here = below_right + 5 * e;
        below_right = e;
    };
    // Eight pixels at a time: white paper that stays white, or one by one.
    int x = 0;
    for (; x + 8 <= end; x += 8) {
        const std::uint8_t* p = in + channels * x;
        if (carry == 0 && white8<channels>(p) && white_stays<8>(owed + x)) {
            below[x - 1] += below_here;
            below[x] += below_right;
            below_here = below_right = 0;
            std::memset(out + x, 0, 8);
            continue;
        }
        for (int i = 0; i < 8; ++i)
            step(x + i, p[channels * i]);
    }
    for (; x < end; ++x)
        step(x, in[channels * x]);
    below[x - 1] += below_here;
    below[x] += below_right;
    // The entry a colour pixel at end reads has this row's carry in it.
    if (end < width_) grey_this_row_[std::size_t(end) + 1] += int(carry);
}

namespace {

// A pixel's owed error in the colour dither, one lane a channel: red,
// green, blue, then a lane that stays zero, so that a pixel's bytes and a
// palette entry's colour (index << 24 | blue << 16 | green << 8 | red)
// widen into the same lanes.
using Channels = int __attribute__((vector_size(16)));

// A pixel's channels as a word of bytes (red lowest, as in a packed
// palette entry) and back to lanes; to bytes, each clamped to 0..255.
#if defined(__SSE2__)
inline std::uint32_t clamped_bytes(Channels v) {
    __m128i w = __m128i(v);
    w = _mm_packs_epi32(w, w); // no owed error takes a value past 16 bits
    w = _mm_packus_epi16(w, w);
    return std::uint32_t(_mm_cvtsi128_si32(w));
}
inline Channels lanes(std::uint32_t bytes) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i w = _mm_cvtsi32_si128(int(bytes));
    return Channels(_mm_unpacklo_epi16(_mm_unpacklo_epi8(w, zero), zero));
}
#else
inline std::uint32_t clamped_bytes(Channels v) {
    std::uint32_t bytes = 0;
    for (int c = 0; c < 4; ++c)
        bytes |= std::uint32_t(std::clamp(v[c], 0, 255)) << (8 * c);
    return bytes;
}
inline Channels lanes(std::uint32_t bytes) {
    return Channels{int(bytes & 0xFF), int(bytes >> 8 & 0xFF), int(bytes >> 16 & 0xFF),
                    int(bytes >> 24)};
}
#endif

inline Channels load(const int* p) {
    Channels v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void store(int* p, Channels v) {
    std::memcpy(p, &v, sizeof v);
}

// Colours whose channels are all 248 or more, as bits of the packed
// colour: white is nearer to each of them than any other entry (the
// nearest, 0xEE grey, is nearer from 246 down).
constexpr std::uint32_t kNearWhite = 0xF8F8F8;

// One row's walk through the colour dither. As in grey_run, the error
// carried right (7/16) and what the row below owes at x - 1 and x are kept
// in hand, so each pixel stores one finished entry below and the carry
// waits on no store; the three channels go side by side in one vector.
struct ColourRow {
    const std::uint8_t* in; // pixel x at in[3x]
    std::uint8_t* out;
    const int* owed; // pixel x's error at owed[4x]
    int* below;      // the next row's, likewise
    Channels carry{}, below_here{}, below_right{};

    // beyond: the byte after the pixel may be read. plain: without the
    // shortcuts for white and grey, whose results the search gives too.
    template <bool beyond = false, bool plain = false>
    [[gnu::always_inline]] inline void step(int x, const NearestTables& nearest,
                                            const GreyTables& t) {
        const std::uint8_t* p = in + 3 * x;
        const Channels o = load(owed + 4 * x) + carry;
        Channels e;
        if (!plain && (p[0] & p[1] & p[2]) == 255 &&
            std::min({o[0], o[1], o[2]}) >= kWhiteOwedMin) {
            out[x] = 0;
            e = Channels{};
        } else if (!plain && p[0] == p[1] && p[1] == p[2] && o[0] == o[1] && o[1] == o[2]) {
            // Grey in, grey out, so one channel's arithmetic serves all three.
            const std::ptrdiff_t k = grey_index(p[0], o[0]);
            out[x] = t.pick[k];
            const int g = t.error[k];
            e = Channels{g, g, g, 0};
        } else {
            // The pixel's word holds the next pixel's red in its top byte,
            // or, at the end of the row, nothing from beyond it.
            std::uint32_t bytes;
            if constexpr (beyond && std::endian::native == std::endian::little)
                std::memcpy(&bytes, p, sizeof bytes);
            else
                bytes = std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16;
            const std::uint32_t want = clamped_bytes(lanes(bytes) + ((o + 8) >> 4)) & 0xFFFFFF;
            if ((want & kNearWhite) == kNearWhite) {
                // Most of a page: paper owing a little of its neighbours'
                // darkening, whose nearest entry is white; no search.
                out[x] = 0;
                e = lanes(want) - Channels{255, 255, 255, 0};
            } else {
                const std::uint32_t entry = nearest_entry(nearest, int(want & 0xFF),
                                                          int(want >> 8 & 0xFF), int(want >> 16));
                out[x] = std::uint8_t(entry >> 24);
                e = lanes(want) - lanes(entry & 0xFFFFFF);
            }
        }
        int* b = below + 4 * x;
        carry = 7 * e;
        store(b - 4, load(b - 4) + below_here + 3 * e);
        below_here = below_right + 5 * e;
        below_right = e;
    }

    // Whether the eight pixels from x are white paper that stays white.
    bool white_ahead(int x) const {
        const Channels any = carry != 0;
        return (any[0] | any[1] | any[2]) == 0 && white8<3>(in + 3 * x) &&
               white_stays<32>(owed + 4 * x);
    }
    // Those eight, which pass nothing on.
    void skip_white(int x) {
        flush(x);
        std::memset(out + x, 0, 8);
    }

    // What is in hand for the row below, stored before pixel x.
    void flush(int x) {
        int* b = below + 4 * x;
        store(b - 4, load(b - 4) + below_here);
        store(b, load(b) + below_right);
        below_here = below_right = Channels{};
    }
};

} // namespace

void Ditherer::colour_span(const std::uint8_t* in, std::uint8_t* out, int x) {
    const NearestTables& nearest = nearest_tables();
    const GreyTables& t = grey_tables();
    ColourRow row{in, out, error_this_row_.data() + 4, error_next_row_.data() + 4};
    for (; x < width_; ++x) {
        // White paper that stays white, eight pixels at a time.
        while ((x & 7) == 0 && x + 8 <= width_ && row.white_ahead(x)) {
            row.skip_white(x);
            x += 8;
        }
        if (x >= width_) break;
        row.step(x, nearest, t);
    }
    row.flush(width_);
}

// Several rows at once, each two pixels behind the one above, whose errors
// it waits for: the error carried from pixel to pixel sets the pace of a
// row, and the rows carry theirs side by side. Where the rows above skip
// white paper, they owe the next one nothing there, so it catches up,
// skipping too if it can.
template <int n>
void Ditherer::colour_rows(const std::uint8_t* in, std::size_t in_stride, std::uint8_t* out,
                           std::size_t out_stride) {
    static_assert(n >= 2 && n <= kRowsAtOnce);
    const NearestTables& nearest = nearest_tables();
    const GreyTables& t = grey_tables();
    // Row r is owed errors[r] and owes errors[r + 1].
    std::vector<int>* errors[n + 1] = {&error_this_row_, &error_next_row_};
    for (int r = 2; r <= n; ++r)
        errors[r] = &error_later_[r - 2];
    ColourRow row[n];
    for (int r = 0; r < n; ++r)
        row[r] = ColourRow{in + std::size_t(r) * in_stride, out + std::size_t(r) * out_stride,
                           errors[r]->data() + 4, errors[r + 1]->data() + 4};
    constexpr int lag = 2 * (n - 1); // of the last row behind the first
    int x = 0;
    for (; x < std::min(lag, width_); ++x)
        for (int r = 0; r < n; ++r)
            if (x - 2 * r >= 0) row[r].step(x - 2 * r, nearest, t);
    // Eight pixels at a time, so that the look for white paper stays off
    // the path from pixel to pixel.
    for (; x + 8 <= width_; x += 8) {
        int skipped = 0;
        while (skipped < n && row[skipped].white_ahead(x - 2 * skipped)) {
            row[skipped].skip_white(x - 2 * skipped);
            ++skipped;
        }
        if (skipped == 0 && x + 8 < width_) {
            // The rows unrolled, so that what each has in hand stays in
            // registers: looped over, GCC keeps it in memory.
            for (int i = x; i < x + 8; ++i)
#pragma GCC unroll 4
                for (int r = 0; r < n; ++r)
                    row[r].template step<true, true>(i - 2 * r, nearest, t);
            continue;
        }
        for (int i = x; i < x + 8; ++i)
            for (int r = skipped; r < n; ++r)
                row[r].step(i - 2 * r, nearest, t);
    }
    for (; x < width_; ++x)
        for (int r = 0; r < n; ++r)
            row[r].step(x - 2 * r, nearest, t);
    for (int r = 0; r < n; ++r) {
        for (int p = std::max(0, width_ - 2 * r); p < width_; ++p)
            row[r].step(p, nearest, t);
        row[r].flush(width_);
    }
    // The rows' errors owed are used up; the last row's below is owed next.
    for (int r = 0; r < n; ++r)
        std::fill(errors[r]->begin(), errors[r]->end(), 0);
    for (int r = n; r > 0; --r)
        errors[r]->swap(*errors[r - 1]);
}

void Ditherer::dither_grey_rows(const std::uint8_t* grey, std::size_t grey_stride, int rows,
                                std::uint8_t* indexed, std::size_t indexed_stride) {
    for (int y = 0; y < rows; ++y) {
        grey_run<1>(grey + std::size_t(y) * grey_stride, indexed + std::size_t(y) * indexed_stride,
                    width_);
        std::fill(grey_this_row_.begin(), grey_this_row_.end(), 0);
        grey_this_row_.swap(grey_next_row_);
    }
}

// Mid-row, at the first colour pixel: the owed error of this row (the
// pixels not yet done) and the next goes over to three channels.
void Ditherer::grey_to_colour(int x) {
    const std::size_t n = grey_this_row_.size();
    // This row's entries before x are used up; they become the row after
    // next and must start from zero.
    for (std::size_t i = std::size_t(x) + 1; i < n; ++i)
        for (int c = 0; c < 3; ++c)
            error_this_row_[4 * i + c] = grey_this_row_[i];
    for (std::size_t i = 0; i < n; ++i)
        for (int c = 0; c < 3; ++c)
            error_next_row_[4 * i + c] = grey_next_row_[i];
    std::fill(grey_this_row_.begin(), grey_this_row_.end(), 0);
    std::fill(grey_next_row_.begin(), grey_next_row_.end(), 0);
    grey_ = false;
}

// Between rows, once the colour has passed: back to one channel if the
// error now owed is grey again.
bool Ditherer::colour_to_grey() {
    const std::size_t n = grey_this_row_.size();
    for (std::size_t i = 0; i < n; ++i) {
        const int* e = &error_this_row_[4 * i];
        if (e[0] != e[1] || e[1] != e[2]) return false;
    }
    for (std::size_t i = 0; i < n; ++i)
        grey_this_row_[i] = error_this_row_[4 * i];
    std::fill(error_this_row_.begin(), error_this_row_.end(), 0);
    grey_ = true;
    return true;
}

void Ditherer::dither_rows(const std::uint8_t* rgb, std::size_t rgb_stride, int rows,
                           std::uint8_t* indexed, std::size_t indexed_stride) {
    for (int y = 0; y < rows; ++y) {
        const std::uint8_t* in = rgb + std::size_t(y) * rgb_stride;
        std::uint8_t* out = indexed + std::size_t(y) * indexed_stride;
        if (!grey_ && y + kRowsAtOnce <= rows) {
            colour_rows<kRowsAtOnce>(in, rgb_stride, out, indexed_stride);
            y += kRowsAtOnce - 1;
            colour_to_grey();
            continue;
        }
        if (!grey_ && y + 1 < rows) {
            colour_rows<2>(in, rgb_stride, out, indexed_stride);
            ++y;
            colour_to_grey();
            continue;
        }
        int x = 0;
        if (grey_) {
            x = grey_span(in, out);
            if (x < width_) grey_to_colour(x);
        }
        // This row's buffer serves as the row after next: both paths only
        // read it, and it is cleared here in one go.
        if (grey_) {
            std::fill(grey_this_row_.begin(), grey_this_row_.end(), 0);
            grey_this_row_.swap(grey_next_row_);
        } else {
            colour_span(in, out, x);
            std::fill(error_this_row_.begin(), error_this_row_.end(), 0);
            error_this_row_.swap(error_next_row_);
            colour_to_grey();
        }
    }
}

} // namespace vk::quirepix
