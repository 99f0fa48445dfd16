#include "tools/quirepix/palette.h"

namespace vk::quirepix {

namespace {

constexpr int kLevelStep = 0x33;

// Ramp values: 0xEE down to 0x11 in steps of 0x11, skipping the cube's levels.
constexpr std::array<std::uint8_t, kRampSteps> make_ramp() {
    std::array<std::uint8_t, kRampSteps> ramp{};
    int n = 0;
    for (int v = 0xEE; v > 0; v -= 0x11)
        if (v % kLevelStep != 0) ramp[n++] = static_cast<std::uint8_t>(v);
    return ramp;
}

constexpr auto kRamp = make_ramp();

int sq(int v) {
    return v * v;
}

int cube_index(int ri, int gi, int bi) {
    int index = (kCubeLevels - 1 - ri) * kCubeLevels * kCubeLevels +
                (kCubeLevels - 1 - gi) * kCubeLevels + (kCubeLevels - 1 - bi);
    return index == kCubeEntries ? kBlackIndex : index;
}

struct Tables {
    Palette palette{};
    NearestTables nearest{};
    std::uint8_t nearest_grey[256]; // v -> nearest entry to (v, v, v), by exhaustive search

    Tables() {
        for (int ri = 0; ri < kCubeLevels; ++ri)
            for (int gi = 0; gi < kCubeLevels; ++gi)
                for (int bi = 0; bi < kCubeLevels; ++bi)
                    palette[cube_index(ri, gi, bi)] = {std::uint8_t(ri * kLevelStep),
                                                       std::uint8_t(gi * kLevelStep),
                                                       std::uint8_t(bi * kLevelStep)};
        for (int s = 0; s < kRampSteps; ++s) {
            std::uint8_t v = kRamp[s];
            palette[kRedRampStart + s] = {v, 0, 0};
            palette[kGreenRampStart + s] = {0, v, 0};
            palette[kBlueRampStart + s] = {0, 0, v};
            palette[kGreyRampStart + s] = {v, v, v};
        }
        // A ramp entry lies on an axis or on the grey line: its squared
        // distance is the colour's squares less those of the channels it
        // shares, plus the distance along the line.
        NearestTables& n = nearest;
        const int ramp_start[3] = {kRedRampStart, kGreenRampStart, kBlueRampStart};
        for (int v = 0; v < 256; ++v) {
            const int level = (v + kLevelStep / 2) / kLevelStep;
            const int step = nearest_step(3 * v);
            // The cube's index runs from white down, red slowest.
            const int weight[3] = {kCubeLevels * kCubeLevels, kCubeLevels, 1};
            for (int c = 0; c < 3; ++c) {
                const int shift = 8 * c;
                const std::uint32_t cube = std::uint32_t(weight[c] * (kCubeLevels - 1 - level))
                                               << 24 |
                                           std::uint32_t(level * kLevelStep) << shift;
                const std::uint32_t ramp =
                    std::uint32_t(ramp_start[c] + step) << 24 | std::uint32_t(kRamp[step]) << shift;
                n.cube_key[c][v] = nearest_key(sq(v - level * kLevelStep) - v * v, cube);
                n.ramp_key[c][v] = nearest_key(sq(v - kRamp[step]) - v * v, ramp);
            }
        }
        for (int sum = 0; sum < 766; ++sum) {
            const int step = nearest_step(sum);
            const int w = kRamp[step];
            n.grey_key[sum] =
                nearest_key(3 * w * w - 2 * w * sum, std::uint32_t(kGreyRampStart + step) << 24 |
                                                         std::uint32_t(w) * 0x010101u);
        }
        for (int v = 0; v < 256; ++v) {
            int best = 0, best_d = 1 << 30;
            for (int i = 0; i < kPaletteSize; ++i) {
                const Rgb c = palette[i];
                int d = (c.r - v) * (c.r - v) + (c.g - v) * (c.g - v) + (c.b - v) * (c.b - v);
                if (d < best_d) best = i, best_d = d;
            }
            nearest_grey[v] = static_cast<std::uint8_t>(best);
        }
    }

    // Nearest ramp step to sum/3, compared in thirds to stay in integers.
    static std::uint8_t nearest_step(int sum) {
        int best = 0, best_d = 1 << 30;
        for (int s = 0; s < kRampSteps; ++s) {
            int d = sum - 3 * kRamp[s];
            d = d < 0 ? -d : d;
            if (d < best_d) best = s, best_d = d;
        }
        return static_cast<std::uint8_t>(best);
    }
};

const Tables& tables() {
    static const Tables t;
    return t;
}

} // namespace

const Palette& system_palette() {
    return tables().palette;
}

const NearestTables& nearest_tables() {
    return tables().nearest;
}

std::uint8_t nearest_grey_index(int v) {
    return tables().nearest_grey[v];
}

} // namespace vk::quirepix
