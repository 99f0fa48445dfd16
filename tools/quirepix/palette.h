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

// Index of the palette entry nearest to (r, g, b) in squared RGB distance.
// Exact: the cube's nearest point is found per axis, each ramp's nearest
// step by table, and the smallest of those five candidates wins.
std::uint8_t nearest_index(int r, int g, int b);

// The same for the grey (v, v, v), by table: on black-on-white pages nearly
// every pixel the dither looks at is grey.
std::uint8_t nearest_grey_index(int v);

} // namespace vk::quirepix
