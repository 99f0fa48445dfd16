// The per-pixel loops of a page: dither of an RGB page render, PackBits and
// the writer's rows over the dithered result. A US Letter page at 144 dpi.
#include "tools/quirepix/dither.h"
#include "tools/quirepix/packbits.h"
#include "tools/quirepix/pict_writer.h"

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

namespace {

constexpr int kWidth = 1224, kHeight = 1584;

// Mostly white with text-like dark marks and a few colour blocks, as a
// document page is.
std::vector<std::uint8_t> page_rgb() {
    std::vector<std::uint8_t> rgb(std::size_t(kWidth) * kHeight * 3, 255);
    std::mt19937 rng(1);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            std::uint8_t* p = &rgb[(std::size_t(y) * kWidth + x) * 3];
            if ((y / 24) % 2 == 0 && rng() % 5 == 0) p[0] = p[1] = p[2] = std::uint8_t(rng() % 90);
            if (y > 1000 && y < 1300 && x > 100 && x < 500) p[0] = 200, p[1] = 40, p[2] = 40;
        }
    return rgb;
}

std::vector<std::uint8_t> dithered(const std::vector<std::uint8_t>& rgb) {
    std::vector<std::uint8_t> indexed(std::size_t(kWidth) * kHeight);
    vk::quirepix::Ditherer(kWidth).dither_rows(rgb.data(), kWidth * 3, kHeight, indexed.data(),
                                               kWidth);
    return indexed;
}

void BM_DitherPage(benchmark::State& state) {
    const auto rgb = page_rgb();
    std::vector<std::uint8_t> indexed(std::size_t(kWidth) * kHeight);
    for (auto _ : state) {
        vk::quirepix::Ditherer d(kWidth);
        d.dither_rows(rgb.data(), kWidth * 3, kHeight, indexed.data(), kWidth);
        benchmark::DoNotOptimize(indexed.data());
    }
    state.SetItemsProcessed(state.iterations() * kWidth * kHeight);
}
BENCHMARK(BM_DitherPage)->Unit(benchmark::kMillisecond);

void BM_PackBitsPage(benchmark::State& state) {
    const auto indexed = dithered(page_rgb());
    std::vector<std::uint8_t> packed(vk::quirepix::packbits_bound(kWidth));
    for (auto _ : state) {
        std::size_t total = 0;
        for (int y = 0; y < kHeight; ++y)
            total += vk::quirepix::packbits_encode(&indexed[std::size_t(y) * kWidth], kWidth,
                                                   packed.data());
        benchmark::DoNotOptimize(total);
    }
    state.SetBytesProcessed(state.iterations() * kWidth * kHeight);
}
BENCHMARK(BM_PackBitsPage)->Unit(benchmark::kMillisecond);

void BM_PictWriterPage(benchmark::State& state) {
    const auto indexed = dithered(page_rgb());
    for (auto _ : state) {
        vk::quirepix::PictWriter w;
        w.write_header(kWidth, kHeight, 144, nullptr);
        w.write_rows(indexed.data(), kWidth, kHeight, nullptr);
        w.write_trailer(nullptr);
        benchmark::DoNotOptimize(w.picture().data());
    }
    state.SetBytesProcessed(state.iterations() * kWidth * kHeight);
}
BENCHMARK(BM_PictWriterPage)->Unit(benchmark::kMillisecond);

} // namespace
