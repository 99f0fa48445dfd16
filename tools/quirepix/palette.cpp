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

int cube_index(int ri, int gi, int bi) {
    int index = (kCubeLevels - 1 - ri) * kCubeLevels * kCubeLevels +
                (kCubeLevels - 1 - gi) * kCubeLevels + (kCubeLevels - 1 - bi);
    return index == kCubeEntries ? kBlackIndex : index;
}

struct Tables {
    Palette palette{};
    std::uint8_t cube_level[256];   // channel value -> nearest cube level 0..5
    std::uint8_t ramp_step[256];    // channel value -> nearest ramp step 0..9
    std::uint8_t grey_step[766];    // r+g+b -> nearest grey ramp step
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
        for (int v = 0; v < 256; ++v) {
            cube_level[v] = static_cast<std::uint8_t>((v + kLevelStep / 2) / kLevelStep);
            ramp_step[v] = nearest_step(3 * v);
        }
        for (int sum = 0; sum < 766; ++sum)
            grey_step[sum] = nearest_step(sum);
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

inline int sq(int v) {
    return v * v;
}

} // namespace

const Palette& system_palette() {
    return tables().palette;
}

std::uint8_t nearest_grey_index(int v) {
    return tables().nearest_grey[v];
}

std::uint8_t nearest_index(int r, int g, int b) {
    const Tables& t = tables();
    int ri = t.cube_level[r], gi = t.cube_level[g], bi = t.cube_level[b];
    int best = cube_index(ri, gi, bi);
    int best_d = sq(r - ri * kLevelStep) + sq(g - gi * kLevelStep) + sq(b - bi * kLevelStep);
    if (best_d == 0) return static_cast<std::uint8_t>(best);

    // A ramp entry lies on an axis or on the grey diagonal; its distance is at
    // least the colour's distance from that line, which rules most out cheaply.
    auto consider = [&](int index, int d) {
        if (d < best_d) best = index, best_d = d;
    };
    if (sq(g) + sq(b) < best_d) {
        int s = t.ramp_step[r];
        consider(kRedRampStart + s, sq(r - kRamp[s]) + sq(g) + sq(b));
    }
    if (sq(r) + sq(b) < best_d) {
        int s = t.ramp_step[g];
        consider(kGreenRampStart + s, sq(r) + sq(g - kRamp[s]) + sq(b));
    }
    if (sq(r) + sq(g) < best_d) {
        int s = t.ramp_step[b];
        consider(kBlueRampStart + s, sq(r) + sq(g) + sq(b - kRamp[s]));
    }
    {
        int s = t.grey_step[r + g + b];
        int v = kRamp[s];
        consider(kGreyRampStart + s, sq(r - v) + sq(g - v) + sq(b - v));
    }
    return static_cast<std::uint8_t>(best);
}

} // namespace vk::quirepix
