// The platform's default colour table for 8-bit pixel maps: a 6x6x6 cube of
// the levels 0x00, 0x33, ... 0xFF ordered from white down, then ten-step
// ramps of pure red, green, blue and grey over the levels the cube lacks,
// then black. Generated from that description, not stored.
#pragma once

#include <array>
#include <cstdint>

namespace vk::quirepix {

struct Rgb {
    std::uint8_t r, g, b;
};

inline constexpr int kPaletteSize = 256;
inline constexpr int kCubeLevels = 6;
inline constexpr int kRampSteps = 10;
inline constexpr int kCubeEntries =
    kCubeLevels * kCubeLevels * kCubeLevels - 1;                    // black sits at 255
inline constexpr int kRedRampStart = kCubeEntries;                  // 215
inline constexpr int kGreenRampStart = kRedRampStart + kRampSteps;  // 225
inline constexpr int kBlueRampStart = kGreenRampStart + kRampSteps; // 235
inline constexpr int kGreyRampStart = kBlueRampStart + kRampSteps;  // 245
inline constexpr int kBlackIndex = 255;

using Palette = std::array<Rgb, kPaletteSize>;

const Palette& system_palette();

// What the nearest-entry search looks up, per channel value v or per sum
// s of the three. Every candidate's squared distance is less the colour's
// own squares (r * r + g * g + b * b), the same for all five, so that each
// is a sum of table entries and the order among them is kept. A candidate
// is an entry packed as index << 24 | blue << 16 | green << 8 | red, the
// cube's as the sum of one part per channel.
struct NearestTables {
    struct Channel {             // what value v of one channel brings
        std::uint32_t cube_part; // v's nearest cube level as this channel's part
        std::uint32_t ramp;      // v's nearest step on this channel's ramp, packed
        std::int32_t cube_term;  // squared distance of v to that level, less v * v
        std::int32_t ramp_term;  // squared distance of v to that step, less v * v
    };
    Channel channel[3][256];
    std::uint32_t grey[766];     // s's nearest grey ramp step for (s/3, s/3, s/3), packed
    std::int32_t grey_term[766]; // 3w * w - 2w * s for that step's value w
};
const NearestTables& nearest_tables();

// The palette entry nearest to (r, g, b) in squared RGB distance, the lowest
// index of those equally near, packed as above. Exact: the cube's nearest
// point is found per axis, each ramp's nearest step by table, and the
// smallest of those five candidates wins, the first in index order on a
// tie; with no branch, since the winner of dithered colours is not
// predictable, and in a tree, since the error it leaves is what the next
// pixel waits for.
inline std::uint32_t nearest_entry(const NearestTables& t, int r, int g, int b) {
    struct Candidate {
        std::uint32_t entry;
        int d;
    };
    // b only when strictly nearer, so the first of equals stays.
    auto nearer = [](Candidate a, Candidate b) {
        const bool take = b.d < a.d;
        return Candidate{take ? b.entry : a.entry, take ? b.d : a.d};
    };
    constexpr std::uint32_t kCubeBlack = std::uint32_t(kCubeEntries) << 24;
    const NearestTables::Channel& cr = t.channel[0][r];
    const NearestTables::Channel& cg = t.channel[1][g];
    const NearestTables::Channel& cb = t.channel[2][b];
    std::uint32_t cube = cr.cube_part + cg.cube_part + cb.cube_part;
    cube = cube == kCubeBlack ? std::uint32_t(kBlackIndex) << 24 : cube;
    const Candidate first =
        nearer({cube, cr.cube_term + cg.cube_term + cb.cube_term}, {cr.ramp, cr.ramp_term});
    const Candidate second = nearer({cg.ramp, cg.ramp_term}, {cb.ramp, cb.ramp_term});
    return nearer(nearer(first, second), {t.grey[r + g + b], t.grey_term[r + g + b]}).entry;
}

inline std::uint8_t nearest_index(const NearestTables& t, int r, int g, int b) {
    return static_cast<std::uint8_t>(nearest_entry(t, r, g, b) >> 24);
}

inline std::uint8_t nearest_index(int r, int g, int b) {
    return nearest_index(nearest_tables(), r, g, b);
}

// The same for the grey (v, v, v), by table: on black-on-white pages nearly
// every pixel the dither looks at is grey.
std::uint8_t nearest_grey_index(int v);

} // namespace vk::quirepix
