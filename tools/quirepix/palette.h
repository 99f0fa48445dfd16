// The platform's default colour table for 8-bit pixel maps: a 6x6x6 cube of
// the levels 0x00, 0x33, ... 0xFF ordered from white down, then ten-step
// ramps of pure red, green, blue and grey over the levels the cube lacks,
// then black. Generated from that description, not stored.
#pragma once

#include <algorithm>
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
// is a key: that distance in the high 32 bits, the entry packed as
// index << 24 | blue << 16 | green << 8 | red in the low ones, so the
// smallest key is the nearest entry and, among equally near ones, the one
// of lowest index. The cube's is the sum of one key per channel (the low
// halves never carry).
struct NearestTables {
    // Per channel c and value v, in arrays of keys, which a load indexes
    // by v without a multiply.
    std::int64_t cube_key[3][256]; // v's nearest cube level as channel c's part
    std::int64_t ramp_key[3][256]; // v's nearest step on channel c's ramp
    std::int64_t grey_key[766];    // s's nearest grey ramp step for (s/3, s/3, s/3)
};
const NearestTables& nearest_tables();

// A distance and a packed entry as a key.
constexpr std::int64_t nearest_key(std::int32_t distance, std::uint32_t entry) {
    return std::int64_t(distance) * (std::int64_t(1) << 32) + std::int64_t(entry);
}

// The palette entry nearest to (r, g, b) in squared RGB distance, the lowest
// index of those equally near, packed as above. Exact: the cube's nearest
// point is found per axis, each ramp's nearest step by table, and the
// smallest of those five keys wins; with no branch, since the winner of
// dithered colours is not predictable, and in a tree, since the error it
// leaves is what the next pixel waits for.
inline std::uint32_t nearest_entry(const NearestTables& t, int r, int g, int b) {
    // The cube's black is the palette's last entry, not its 215th; no ramp
    // step is ever as near as black to a colour it is nearest to.
    constexpr std::uint32_t kCubeBlack = std::uint32_t(kCubeEntries) << 24;
    constexpr std::int64_t kToBlack = std::int64_t(kBlackIndex - kCubeEntries) << 24;
    std::int64_t cube = t.cube_key[0][r] + t.cube_key[1][g] + t.cube_key[2][b];
    cube += std::uint32_t(cube) == kCubeBlack ? kToBlack : 0;
    const std::int64_t first = std::min(cube, t.ramp_key[0][r]);
    const std::int64_t second = std::min(t.ramp_key[1][g], t.ramp_key[2][b]);
    return std::uint32_t(std::min(std::min(first, second), t.grey_key[r + g + b]));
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
