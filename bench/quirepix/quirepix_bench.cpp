// The per-pixel loops of a page: dither of an RGB page render, PackBits and
// the writer's rows over the dithered result. A US Letter page at 144 dpi;
// with QUIREPIX_BENCH_PPM naming a folder of binary PPM files (say, mutool
// draw's pages of a document), also the dither of those pages, the grey
// ones in grey levels as quirepix draws them.
#include "tools/quirepix/dither.h"
#include "tools/quirepix/packbits.h"
#include "tools/quirepix/pict_writer.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

// 8.5 x 11 inches at 144 dpi: 8.5 * 144 = 1224 and 11 * 144 = 1584.
constexpr int kWidth = 1224, kHeight = 1584;

// Mostly white with text-like dark marks and a few colour blocks, as a
// document page is.
std::vector<std::uint8_t> page_rgb() {
    std::vector<std::uint8_t> rgb(std::size_t(kWidth) * kHeight * 3, 255);
    // The fixed seed makes each call return the same page, so the benchmarks built on it work on
    // equal input and their figures can be compared between runs.
    std::mt19937 rng(1);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            std::uint8_t* p = &rgb[(std::size_t(y) * kWidth + x) * 3];
            // Bands of 24 rows alternate: rows 0 to 23 carry marks, rows 24 to 47 stay white. In a
            // marked band about one pixel in five turns a dark grey of 0 to 89, the same in all
            // three channels.
            if ((y / 24) % 2 == 0 && rng() % 5 == 0) p[0] = p[1] = p[2] = std::uint8_t(rng() % 90);
            // The one coloured block, x 101 to 499 and y 1001 to 1299. It is painted after the
            // marks and so covers them.
            if (y > 1000 && y < 1300 && x > 100 && x < 500) p[0] = 200, p[1] = 40, p[2] = 40;
        }
    return rgb;
}

// Dithers the whole page in one call. The input stride is in bytes, three to a pixel; the result
// has one byte a pixel and no padding between rows, which pack_rows() relies on.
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
        // Built anew for each iteration, so nothing carries over from the page before; its
        // construction is part of the time.
        vk::quirepix::Ditherer d(kWidth);
        d.dither_rows(rgb.data(), kWidth * 3, kHeight, indexed.data(), kWidth);
        // Keeps the compiler from dropping the work because nobody reads the result.
        benchmark::DoNotOptimize(indexed.data());
    }
    // An item is a pixel, 1224 * 1584 = 1938816 to an iteration.
    state.SetItemsProcessed(state.iterations() * kWidth * kHeight);
}
BENCHMARK(BM_DitherPage)->Unit(benchmark::kMillisecond);

// The same page in grey levels, as quirepix draws a page without colour.
std::vector<std::uint8_t> page_grey() {
    const auto rgb = page_rgb();
    std::vector<std::uint8_t> grey(std::size_t(kWidth) * kHeight);
    // The green byte stands for the pixel: the marks keep their level, as their channels are
    // equal, and the coloured block becomes a flat 40.
    for (std::size_t i = 0; i < grey.size(); ++i)
        grey[i] = rgb[3 * i + 1];
    return grey;
}

void BM_DitherGreyPage(benchmark::State& state) {
    const auto grey = page_grey();
    std::vector<std::uint8_t> indexed(grey.size());
    for (auto _ : state) {
        // One Ditherer serves all the bands of a page, which are handed over from top to bottom.
        // 1584 rows make 16 bands of 97 and a last one of 32.
        vk::quirepix::Ditherer d(kWidth);
        // In bands, as the pages are drawn.
        for (int y = 0; y < kHeight; y += 97)
            d.dither_grey_rows(&grey[std::size_t(y) * kWidth], kWidth, std::min(97, kHeight - y),
                               &indexed[std::size_t(y) * kWidth], kWidth);
        benchmark::DoNotOptimize(indexed.data());
    }
    state.SetItemsProcessed(state.iterations() * kWidth * kHeight);
}
BENCHMARK(BM_DitherGreyPage)->Unit(benchmark::kMillisecond);

struct Render {
    int width = 0, height = 0;
    // Starts true because the scan in renders() can only clear it.
    bool grey = true;
    std::vector<std::uint8_t> pixels; // grey levels when grey, else RGB
};

// The "P6" files of a folder, maximum value 255, in name order.
std::vector<Render> renders(const char* folder) {
    std::vector<std::filesystem::path> paths;
    for (const auto& e : std::filesystem::directory_iterator(folder))
        if (e.path().extension() == ".ppm") paths.push_back(e.path());
    // A directory is listed in no particular order; sorting makes every run take the pages in the
    // same one.
    std::sort(paths.begin(), paths.end());
    std::vector<Render> out;
    for (const auto& path : paths) {
        std::ifstream in(path, std::ios::binary);
        std::string magic;
        int max = 0;
        Render r;
        in >> magic >> r.width >> r.height >> max;
        // Exactly one whitespace byte parts the header from the pixels. Extraction stops in front
        // of it, and leaving it there would shift every sample by one byte.
        in.get();
        // A file that cannot be opened, or whose header does not parse, ends up here too: its
        // magic stays empty or the number that failed is 0. Such files are passed over and the
        // rest still load.
        if (magic != "P6" || max != 255 || r.width <= 0 || r.height <= 0) continue;
        r.pixels.resize(std::size_t(r.width) * std::size_t(r.height) * 3);
        in.read(reinterpret_cast<char*>(r.pixels.data()), std::streamsize(r.pixels.size()));
        // Stops at the first pixel whose channels differ, so a coloured page is seldom scanned to
        // its end.
        for (std::size_t i = 0; r.grey && i < r.pixels.size(); i += 3)
            r.grey = r.pixels[i] == r.pixels[i + 1] && r.pixels[i + 1] == r.pixels[i + 2];
        // Packs the grey levels in place. Going forward is safe for the data, since the target i
        // never passes the source 3 * i: pixel 2 moves from byte 6 to byte 2. The vector is cut to
        // a third only afterwards, as the loop's bound needs the RGB size.
        if (r.grey)
            for (std::size_t i = 0; i < r.pixels.size() / 3; ++i)
                r.pixels[i] = r.pixels[3 * i];
        if (r.grey) r.pixels.resize(r.pixels.size() / 3);
        out.push_back(std::move(r));
    }
    return out;
}

void BM_DitherRenders(benchmark::State& state) {
    const char* folder = std::getenv("QUIREPIX_BENCH_PPM");
    if (!folder) {
        // This only marks the run as failed; the return is what keeps the timed loop from being
        // entered.
        state.SkipWithError("QUIREPIX_BENCH_PPM names no folder of PPM pages");
        return;
    }
    // Read before the loop, so file access and the grey scan are not timed.
    const std::vector<Render> pages = renders(folder);
    std::vector<std::uint8_t> indexed;
    std::int64_t pixels = 0;
    for (auto _ : state) {
        for (const Render& r : pages) {
            indexed.resize(std::size_t(r.width) * std::size_t(r.height));
            // The width is fixed at construction and pages may differ in it, so each page has its
            // own.
            vk::quirepix::Ditherer d(r.width);
            // In bands, as the pages are drawn.
            constexpr int kBand = 97;
            // Bytes from one input row to the next: a page 612 pixels wide has 612 when grey and
            // 1836 in RGB.
            const std::size_t stride = std::size_t(r.width) * (r.grey ? 1 : 3);
            for (int y = 0; y < r.height; y += kBand) {
                // The last band takes what is left: 200 rows go as 97, 97 and 6.
                const int rows = std::min(kBand, r.height - y);
                const std::uint8_t* in = r.pixels.data() + std::size_t(y) * stride;
                std::uint8_t* out = indexed.data() + std::size_t(y) * std::size_t(r.width);
                if (r.grey)
                    d.dither_grey_rows(in, stride, rows, out, std::size_t(r.width));
                else
                    d.dither_rows(in, stride, rows, out, std::size_t(r.width));
            }
            benchmark::DoNotOptimize(indexed.data());
            // Added up page by page because sizes differ; the cast makes the product 64-bit.
            pixels += std::int64_t(r.width) * r.height;
        }
    }
    state.SetItemsProcessed(pixels);
    // Shows how many files were usable, without which the time per iteration says little.
    state.counters["pages"] = double(pages.size());
}
BENCHMARK(BM_DitherRenders)->Unit(benchmark::kMillisecond);

// PackBits over every row of an indexed picture: the packed bytes in all.
std::size_t pack_rows(const std::uint8_t* indexed, int width, int height,
                      std::vector<std::uint8_t>& packed) {
    // Room for one row. Each row overwrites the one before, as only the lengths are summed.
    packed.resize(vk::quirepix::packbits_bound(std::size_t(width)));
    std::size_t total = 0;
    for (int y = 0; y < height; ++y)
        total += vk::quirepix::packbits_encode(indexed + std::size_t(y) * std::size_t(width),
                                               std::size_t(width), packed.data());
    return total;
}

void BM_PackBitsPage(benchmark::State& state) {
    const auto indexed = dithered(page_rgb());
    std::vector<std::uint8_t> packed;
    for (auto _ : state)
        benchmark::DoNotOptimize(pack_rows(indexed.data(), kWidth, kHeight, packed));
    // Counts the bytes that go in, one a pixel, not the packed ones.
    state.SetBytesProcessed(state.iterations() * kWidth * kHeight);
}
BENCHMARK(BM_PackBitsPage)->Unit(benchmark::kMillisecond);

// PackBits over the dithered pages of QUIREPIX_BENCH_PPM.
void BM_PackBitsRenders(benchmark::State& state) {
    const char* folder = std::getenv("QUIREPIX_BENCH_PPM");
    if (!folder) {
        state.SkipWithError("QUIREPIX_BENCH_PPM names no folder of PPM pages");
        return;
    }
    // An indexed page with its own pixels, so that the RGB or grey render can be let go before
    // timing.
    struct Page {
        int width, height;
        std::vector<std::uint8_t> indexed;
    };
    std::vector<Page> pages;
    // All dithering happens here, outside the timed loop, and leaves PackBits alone to be
    // measured.
    for (const Render& r : renders(folder)) {
        Page p{r.width, r.height, std::vector<std::uint8_t>(std::size_t(r.width) * r.height)};
        vk::quirepix::Ditherer d(r.width);
        if (r.grey)
            d.dither_grey_rows(r.pixels.data(), std::size_t(r.width), r.height, p.indexed.data(),
                               std::size_t(r.width));
        else
            d.dither_rows(r.pixels.data(), std::size_t(r.width) * 3, r.height, p.indexed.data(),
                          std::size_t(r.width));
        pages.push_back(std::move(p));
    }
    // Shared by all iterations, so its memory is reused from row to row and page to page.
    std::vector<std::uint8_t> packed;
    std::int64_t bytes = 0;
    for (auto _ : state) {
        std::size_t total = 0;
        for (const Page& p : pages) {
            total += pack_rows(p.indexed.data(), p.width, p.height, packed);
            bytes += std::int64_t(p.width) * p.height;
        }
        benchmark::DoNotOptimize(total);
    }
    state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_PackBitsRenders)->Unit(benchmark::kMillisecond);

// PackBits over the grey page's dither: white rows and type.
void BM_PackBitsGreyPage(benchmark::State& state) {
    const auto grey = page_grey();
    std::vector<std::uint8_t> indexed(grey.size());
    vk::quirepix::Ditherer(kWidth).dither_grey_rows(grey.data(), kWidth, kHeight, indexed.data(),
                                                    kWidth);
    std::vector<std::uint8_t> packed;
    for (auto _ : state)
        benchmark::DoNotOptimize(pack_rows(indexed.data(), kWidth, kHeight, packed));
    state.SetBytesProcessed(state.iterations() * kWidth * kHeight);
}
BENCHMARK(BM_PackBitsGreyPage)->Unit(benchmark::kMillisecond);

void BM_PictWriterPage(benchmark::State& state) {
    const auto indexed = dithered(page_rgb());
    for (auto _ : state) {
        // Each iteration makes a whole picture with a writer of its own: header, then all rows,
        // then trailer.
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
