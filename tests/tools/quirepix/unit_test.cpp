// The tool's own pieces without MuPDF: arguments and names, the palette and
// its nearest-colour search, the dither, PackBits, the picture writer and
// the clean-up of temporaries left behind.
#include "tests/tools/quirepix/packbits_decode.h"
#include "tools/quirepix/dither.h"
#include "tools/quirepix/options.h"
#include "tools/quirepix/packbits.h"
#include "tools/quirepix/palette.h"
#include "tools/quirepix/pict_writer.h"
#include "tools/quirepix/temporaries.h"

#include "platform/processes/processes.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <set>
#include <unistd.h>

namespace vk::quirepix {
namespace {

using testing::packbits_decode;

// --- arguments --------------------------------------------------------------

struct ArgCase {
    const char* what;
    std::vector<std::string_view> args;
    Options::Action action;
    int resolution;
    const char* input;
    const char* output;
};

TEST(QuirepixArguments, Table) {
    const ArgCase cases[] = {
        {"nothing", {}, Options::Action::usage, 144, "", ""},
        {"input only", {"paper.pdf"}, Options::Action::convert, 144, "paper.pdf", ""},
        {"resolution then names",
         {"-r", "72", "a.pdf", "out.img"},
         Options::Action::convert,
         72,
         "a.pdf",
         "out.img"},
        {"later names replace the output",
         {"a.pdf", "b", "c"},
         Options::Action::convert,
         144,
         "a.pdf",
         "c"},
        {"-h after a name", {"a.pdf", "-h"}, Options::Action::usage, 144, "a.pdf", ""},
        {"-h taken as the value of -r",
         {"-r", "-h", "a.pdf"},
         Options::Action::convert,
         144,
         "a.pdf",
         ""},
        {"digits then letters",
         {"-r", "150dpi", "a.pdf"},
         Options::Action::convert,
         150,
         "a.pdf",
         ""},
        {"no number keeps the value",
         {"-r", "x", "a.pdf"},
         Options::Action::convert,
         144,
         "a.pdf",
         ""},
        {"leading blanks and sign",
         {"-r", "  +96", "a.pdf"},
         Options::Action::convert,
         96,
         "a.pdf",
         ""},
        {"negative read as is", {"-r", "-5", "a.pdf"}, Options::Action::convert, -5, "a.pdf", ""},
        {"dash names are names", {"-x", "-rr"}, Options::Action::convert, 144, "-x", "-rr"},
        {"no input name", {"-r", "72"}, Options::Action::no_input, 72, "", ""},
        {"-r last", {"a.pdf", "-r"}, Options::Action::error, 144, "a.pdf", ""},
        {"huge saturates",
         {"-r", "99999999999", "a.pdf"},
         Options::Action::convert,
         2147483647,
         "a.pdf",
         ""},
    };
    for (const ArgCase& c : cases) {
        SCOPED_TRACE(c.what);
        Options o = parse_arguments(c.args);
        EXPECT_EQ(o.action, c.action);
        if (c.action == Options::Action::usage) continue;
        EXPECT_EQ(o.resolution, c.resolution);
        EXPECT_EQ(o.input_name, c.input);
        EXPECT_EQ(o.output_name, c.output);
    }
}

TEST(QuirepixNames, Table) {
    struct Case {
        const char* input;
        const char* output;
        const char* base;
    } cases[] = {
        {"paper.pdf", "", "/home/alex/Documents/paper"},
        {"/abs/paper.pdf", "", "/abs/paper"},
        {"a.pdf", "out.img", "/home/alex/Documents/out"},
        {"a.pdf", "c", "/home/alex/Documents/c"},
        {"a.pdf", "/tmp/x.y.pict", "/tmp/x.y"},
        // A dot in a folder name is not an extension.
        {"dir.d/paper", "", "/home/alex/Documents/dir.d/paper"},
        {"a.pdf", "out.d/c", "/home/alex/Documents/out.d/c"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input + std::string(" ") + c.output);
        Options o;
        o.input_name = c.input;
        o.output_name = c.output;
        EXPECT_EQ(base_path("/home/alex/Documents", o), c.base);
    }
    EXPECT_EQ(page_file_name("/home/alex/Documents/paper", 1, 1),
              "/home/alex/Documents/paper.pict");
    EXPECT_EQ(page_file_name("/home/alex/Documents/paper", 3, 2),
              "/home/alex/Documents/paper-2.pict");
    EXPECT_EQ(page_file_name("/home/alex/Documents/paper", 12, 12),
              "/home/alex/Documents/paper-12.pict");
}

// --- palette ----------------------------------------------------------------

TEST(QuirepixPalette, StandardLayout) {
    const Palette& p = system_palette();
    std::set<std::tuple<int, int, int>> distinct;
    for (const Rgb& c : p)
        distinct.insert({c.r, c.g, c.b});
    EXPECT_EQ(distinct.size(), 256u);
    auto is = [](Rgb c, int r, int g, int b) { return c.r == r && c.g == g && c.b == b; };
    EXPECT_TRUE(is(p[0], 0xFF, 0xFF, 0xFF));
    EXPECT_TRUE(is(p[1], 0xFF, 0xFF, 0xCC));
    EXPECT_TRUE(is(p[6], 0xFF, 0xCC, 0xFF));
    EXPECT_TRUE(is(p[36], 0xCC, 0xFF, 0xFF));
    EXPECT_TRUE(is(p[214], 0x00, 0x00, 0x33));
    EXPECT_TRUE(is(p[215], 0xEE, 0x00, 0x00));
    EXPECT_TRUE(is(p[224], 0x11, 0x00, 0x00));
    EXPECT_TRUE(is(p[225], 0x00, 0xEE, 0x00));
    EXPECT_TRUE(is(p[235], 0x00, 0x00, 0xEE));
    EXPECT_TRUE(is(p[245], 0xEE, 0xEE, 0xEE));
    EXPECT_TRUE(is(p[254], 0x11, 0x11, 0x11));
    EXPECT_TRUE(is(p[255], 0x00, 0x00, 0x00));
}

int distance(const Rgb& c, int r, int g, int b) {
    return (c.r - r) * (c.r - r) + (c.g - g) * (c.g - g) + (c.b - b) * (c.b - b);
}

TEST(QuirepixPalette, NearestMatchesExhaustiveSearch) {
    const Palette& p = system_palette();
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> byte(0, 255), small(0, 24);
    for (int n = 0; n < 20000; ++n) {
        int r = byte(rng), g = byte(rng), b = byte(rng);
        // Half the samples near the axes and the grey line, where ramps win.
        if (n % 4 == 1) g = small(rng), b = small(rng);
        if (n % 4 == 2)
            g = std::clamp(r + small(rng) - 12, 0, 255),
            b = std::clamp(r - small(rng) + 12, 0, 255);
        // The first of the nearest, as the plain dither's search finds it.
        int best = 0;
        for (int i = 1; i < kPaletteSize; ++i)
            if (distance(p[i], r, g, b) < distance(p[best], r, g, b)) best = i;
        EXPECT_EQ(nearest_index(r, g, b), best) << r << "," << g << "," << b;
    }
}

TEST(QuirepixPalette, EveryColourFrom248UpIsNearestToWhite) {
    // The colour dither takes these for white without a search. Not far
    // below, white is no longer nearest: (246, 246, 246) goes to the grey
    // ramp's lightest step.
    const Palette& p = system_palette();
    const auto nearest = [&](int r, int g, int b) {
        int best = 0;
        for (int i = 1; i < kPaletteSize; ++i)
            if (distance(p[i], r, g, b) < distance(p[best], r, g, b)) best = i;
        return best;
    };
    for (int r = 248; r < 256; ++r)
        for (int g = 248; g < 256; ++g)
            for (int b = 248; b < 256; ++b)
                EXPECT_EQ(nearest(r, g, b), 0) << r << "," << g << "," << b;
    EXPECT_NE(nearest(246, 246, 246), 0);
}

// --- dither -----------------------------------------------------------------

std::vector<std::uint8_t> flat_rgb(int w, int h, int r, int g, int b) {
    std::vector<std::uint8_t> rgb;
    for (int i = 0; i < w * h; ++i)
        rgb.insert(rgb.end(), {std::uint8_t(r), std::uint8_t(g), std::uint8_t(b)});
    return rgb;
}

TEST(QuirepixDither, PaletteColourStaysExact) {
    const int w = 17, h = 5;
    auto rgb = flat_rgb(w, h, 0x33, 0x99, 0xFF);
    std::vector<std::uint8_t> out(w * h);
    Ditherer(w).dither_rows(rgb.data(), w * 3, h, out.data(), w);
    const std::uint8_t want = nearest_index(0x33, 0x99, 0xFF);
    for (std::uint8_t v : out)
        EXPECT_EQ(v, want);
}

TEST(QuirepixDither, MeanOfAnOffPaletteGreyIsKept) {
    const int w = 64, h = 64;
    auto rgb = flat_rgb(w, h, 0x80, 0x80, 0x80);
    std::vector<std::uint8_t> out(w * h);
    Ditherer(w).dither_rows(rgb.data(), w * 3, h, out.data(), w);
    const Palette& p = system_palette();
    double sum = 0;
    std::set<int> used;
    for (std::uint8_t v : out)
        sum += (p[v].r + p[v].g + p[v].b) / 3.0, used.insert(v);
    EXPECT_NEAR(sum / (w * h), 128.0, 1.0);
    EXPECT_GE(used.size(), 2u); // a mix, not one flat substitute
}

TEST(QuirepixDither, BandsGiveTheSameResultAsOnePass) {
    const int w = 31, h = 20;
    std::vector<std::uint8_t> rgb(w * h * 3);
    std::mt19937 rng(3);
    for (auto& v : rgb)
        v = std::uint8_t(rng());
    std::vector<std::uint8_t> whole(w * h), banded(w * h);
    Ditherer(w).dither_rows(rgb.data(), w * 3, h, whole.data(), w);
    Ditherer d(w);
    for (int y = 0; y < h; y += 7) {
        int rows = std::min(7, h - y);
        d.dither_rows(rgb.data() + y * w * 3, w * 3, rows, banded.data() + y * w, w);
    }
    EXPECT_EQ(whole, banded);
}

// Plain Floyd-Steinberg in sixteenths with an exhaustive nearest search: what
// the dither's shortcuts (white paper, greys) must reproduce exactly.
std::vector<std::uint8_t> reference_dither(const std::vector<std::uint8_t>& rgb, int w, int h) {
    const Palette& p = system_palette();
    std::vector<int> owed(std::size_t(w + 2) * (h + 1) * 3, 0);
    auto at = [&](int x, int y, int c) -> int& {
        return owed[(std::size_t(y) * (w + 2) + x + 1) * 3 + c];
    };
    std::vector<std::uint8_t> out(std::size_t(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            int want[3];
            for (int c = 0; c < 3; ++c)
                want[c] = std::clamp(
                    rgb[(std::size_t(y) * w + x) * 3 + c] + ((at(x, y, c) + 8) >> 4), 0, 255);
            int best = 0;
            for (int i = 1; i < 256; ++i)
                if (distance(p[i], want[0], want[1], want[2]) <
                    distance(p[best], want[0], want[1], want[2]))
                    best = i;
            out[std::size_t(y) * w + x] = std::uint8_t(best);
            const int got[3] = {p[best].r, p[best].g, p[best].b};
            for (int c = 0; c < 3; ++c) {
                int e = want[c] - got[c];
                at(x + 1, y, c) += 7 * e;
                at(x - 1, y + 1, c) += 3 * e;
                at(x, y + 1, c) += 5 * e;
                at(x + 1, y + 1, c) += e;
            }
        }
    return out;
}

TEST(QuirepixDither, ShortcutsMatchPlainFloydSteinberg) {
    // White paper, grey type with soft edges, a colour block, an odd width.
    const int w = 77, h = 40;
    std::vector<std::uint8_t> rgb(std::size_t(w) * h * 3, 255);
    std::mt19937 rng(5);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            std::uint8_t* px = &rgb[(std::size_t(y) * w + x) * 3];
            if (y % 10 < 4 && x % 9 < 5) px[0] = px[1] = px[2] = std::uint8_t(rng() % 256);
            if (y > 25 && x > 40 && x < 60) px[0] = 30, px[1] = 140, px[2] = 220;
        }
    std::vector<std::uint8_t> out(std::size_t(w) * h);
    Ditherer(w).dither_rows(rgb.data(), std::size_t(w) * 3, h, out.data(), w);
    EXPECT_EQ(out, reference_dither(rgb, w, h));
}

TEST(QuirepixDither, ColourInkOnWhiteMatchesPlainFloydSteinberg) {
    // Curves in strong and pale colours on white paper, which carries the
    // error they leave far into the white: the pale ones from 240 to 255, so
    // that nearly white colours meet the search's borders, in bands of 1 to
    // 7 rows (one row, two and four at once).
    const int w = 83, h = 45;
    std::mt19937 rng(21);
    std::vector<std::uint8_t> rgb(std::size_t(w) * h * 3, 255);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            std::uint8_t* px = &rgb[(std::size_t(y) * w + x) * 3];
            const int curve = (x * x / 40 + 3 * y) % 37;
            if (curve == 0) px[0] = 200, px[1] = 40, px[2] = 120;
            if (curve == 1) px[0] = std::uint8_t(rng() % 256), px[2] = std::uint8_t(rng() % 256);
            if (curve > 20 && curve < 24)
                for (int c = 0; c < 3; ++c)
                    px[c] = std::uint8_t(240 + rng() % 16);
        }
    for (int band : {1, 2, 4, 7}) {
        std::vector<std::uint8_t> out(std::size_t(w) * h);
        Ditherer d(w);
        for (int y = 0; y < h; y += band)
            d.dither_rows(rgb.data() + std::size_t(y) * w * 3, std::size_t(w) * 3,
                          std::min(band, h - y), out.data() + std::size_t(y) * w, w);
        EXPECT_EQ(out, reference_dither(rgb, w, h)) << "bands of " << band;
    }
}

TEST(QuirepixDither, GreyAndColourTurnsMatchPlainFloydSteinberg) {
    // Single colour pixels (first, middle and last of a row) whose error
    // passes and dies away: in grey type on white, and as the first colour
    // in flat grey, which feels every error carried to it. In bands of
    // seven rows.
    const int w = 53, h = 60;
    using Points = std::vector<std::pair<int, int>>;
    const std::pair<bool, Points> cases[] = {
        {false, {{0, 3}, {26, 3}, {52, 20}, {17, 33}, {40, 33}, {5, 47}}},
        {true, {{30, 52}, {52, 56}}},
    };
    for (const auto& [flat_grey, colour] : cases) {
        std::vector<std::uint8_t> rgb(std::size_t(w) * h * 3, 255);
        std::mt19937 rng(9);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                std::uint8_t* px = &rgb[(std::size_t(y) * w + x) * 3];
                if (y % 12 < 5 && x % 11 < 6) px[0] = px[1] = px[2] = std::uint8_t(rng() % 256);
                if (flat_grey && y >= 50) px[0] = px[1] = px[2] = 0x80;
            }
        for (auto [x, y] : colour) {
            std::uint8_t* px = &rgb[(std::size_t(y) * w + x) * 3];
            px[0] = 200, px[1] = 90, px[2] = 10;
        }
        std::vector<std::uint8_t> out(std::size_t(w) * h);
        Ditherer d(w);
        for (int y = 0; y < h; y += 7)
            d.dither_rows(rgb.data() + std::size_t(y) * w * 3, std::size_t(w) * 3,
                          std::min(7, h - y), out.data() + std::size_t(y) * w, w);
        EXPECT_EQ(out, reference_dither(rgb, w, h)) << (flat_grey ? "flat grey" : "type");
    }
}

TEST(QuirepixDither, NarrowColourPicturesInAnyBandsMatchPlainFloydSteinberg) {
    // Colour noise, so every row after the first is dithered in colour,
    // several rows at once where a band holds them: pictures as narrow as
    // one pixel, bands of one to five rows; and widths whose last eight
    // pixels end the row or stop short of it, where the row's last byte is.
    std::mt19937 rng(13);
    for (int w : {1, 2, 3, 9, 17, 18}) {
        for (int band : {1, 2, 3, 4, 5}) {
            const int h = 7;
            std::vector<std::uint8_t> rgb(std::size_t(w) * h * 3);
            for (auto& v : rgb)
                v = std::uint8_t(rng());
            std::vector<std::uint8_t> out(std::size_t(w) * h);
            Ditherer d(w);
            for (int y = 0; y < h; y += band)
                d.dither_rows(rgb.data() + std::size_t(y) * w * 3, std::size_t(w) * 3,
                              std::min(band, h - y), out.data() + std::size_t(y) * w, w);
            EXPECT_EQ(out, reference_dither(rgb, w, h)) << "width " << w << ", bands of " << band;
        }
    }
}

TEST(QuirepixDither, GreyLevelsMatchPlainFloydSteinberg) {
    // A page drawn in grey levels, one byte a pixel: white paper, runs of
    // white long enough to be skipped eight at a time, soft-edged type and
    // flat greys, an odd width, in bands of seven rows with a row stride
    // wider than the row. The same picture in RGB is the reference.
    const int w = 61, h = 45;
    const std::size_t stride = w + 3;
    std::vector<std::uint8_t> grey(stride * h, 255), rgb(std::size_t(w) * h * 3);
    std::mt19937 rng(11);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            std::uint8_t& v = grey[std::size_t(y) * stride + x];
            if (y % 9 < 4 && x % 13 < 6) v = std::uint8_t(rng() % 256);
            if (y > 30 && x > 20 && x < 35) v = 0x80;
            std::fill_n(&rgb[(std::size_t(y) * w + x) * 3], 3, v);
        }
    std::vector<std::uint8_t> out(std::size_t(w) * h);
    Ditherer d(w);
    for (int y = 0; y < h; y += 7)
        d.dither_grey_rows(grey.data() + std::size_t(y) * stride, stride, std::min(7, h - y),
                           out.data() + std::size_t(y) * w, w);
    EXPECT_EQ(out, reference_dither(rgb, w, h));
}

TEST(QuirepixDither, GreyLevelsInAnyWidthAndBandsMatchPlainFloydSteinberg) {
    // Rows go through several at a time, each behind the one above, and
    // white paper is skipped eight pixels at a time: widths around the
    // eight and the rows' lag, bands that leave one, two or three rows
    // over, and pages of near-white (owed error at the edge of what keeps
    // white white), type on white and noise.
    struct Case {
        const char* kind;
        int lo, hi;      // grey levels of the marks
        unsigned chance; // one pixel in chance is marked
    };
    const Case kinds[] = {{"near white", 240, 255, 2}, {"type", 0, 120, 6}, {"noise", 0, 255, 1}};
    std::mt19937 rng(17);
    for (const Case& kind : kinds)
        for (int w : {1, 2, 3, 5, 6, 7, 8, 9, 15, 16, 17, 23, 40, 67})
            for (int band : {1, 2, 3, 4, 5, 7, 13}) {
                const int h = 19;
                std::vector<std::uint8_t> grey(std::size_t(w) * h, 255),
                    rgb(std::size_t(w) * h * 3);
                for (std::size_t i = 0; i < grey.size(); ++i) {
                    // Marks come in stretches, so whole blocks of eight stay white.
                    if ((i / 11) % 3 == 0 && rng() % kind.chance == 0)
                        grey[i] =
                            std::uint8_t(kind.lo + int(rng() % unsigned(kind.hi - kind.lo + 1)));
                    std::fill_n(&rgb[3 * i], 3, grey[i]);
                }
                std::vector<std::uint8_t> out(grey.size());
                Ditherer d(w);
                for (int y = 0; y < h; y += band)
                    d.dither_grey_rows(grey.data() + std::size_t(y) * w, std::size_t(w),
                                       std::min(band, h - y), out.data() + std::size_t(y) * w,
                                       std::size_t(w));
                ASSERT_EQ(out, reference_dither(rgb, w, h))
                    << kind.kind << ", width " << w << ", bands of " << band;
            }
}

// --- PackBits ---------------------------------------------------------------

std::vector<std::uint8_t> pack(const std::vector<std::uint8_t>& row) {
    std::vector<std::uint8_t> packed(packbits_bound(row.size()));
    packed.resize(packbits_encode(row.data(), row.size(), packed.data()));
    return packed;
}

void expect_round_trip(const std::vector<std::uint8_t>& row) {
    auto packed = pack(row);
    EXPECT_LE(packed.size(), packbits_bound(row.size()));
    auto back = packbits_decode(packed.data(), packed.size(), row.size());
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, row);
}

TEST(QuirepixPackBits, RunOfExactly128IsOnePacket) {
    std::vector<std::uint8_t> row(128, 7);
    EXPECT_EQ(pack(row), (std::vector<std::uint8_t>{0x81, 7}));
}

TEST(QuirepixPackBits, RunOf129SplitsAtTheLimit) {
    std::vector<std::uint8_t> row(129, 7);
    auto packed = pack(row);
    EXPECT_EQ(packed, (std::vector<std::uint8_t>{0x81, 7, 0x00, 7}));
    expect_round_trip(row);
}

TEST(QuirepixPackBits, LiteralsOf128And129) {
    for (std::size_t n : {128u, 129u, 300u}) {
        std::vector<std::uint8_t> row(n);
        for (std::size_t i = 0; i < n; ++i)
            row[i] = std::uint8_t(i * 7 % 251);
        auto packed = pack(row);
        EXPECT_EQ(packed[0], 0x7F); // a full literal packet first
        EXPECT_EQ(packed.size(), packbits_bound(n));
        expect_round_trip(row);
    }
}

TEST(QuirepixPackBits, MixedAndShortRows) {
    expect_round_trip({});
    expect_round_trip({1});
    expect_round_trip({1, 1});
    expect_round_trip({1, 2, 2, 3, 3, 3, 4});
    std::mt19937 rng(11);
    for (int n = 0; n < 500; ++n) {
        std::vector<std::uint8_t> row(rng() % 700);
        for (auto& v : row)
            v = std::uint8_t(rng() % 3); // long and short runs
        expect_round_trip(row);
    }
}

// The plain greedy parse, a byte at a time: at each position take its run
// (at most 128); three or more become a repeat packet, shorter ones join
// the literals. The encoder's word-at-a-time search must give these bytes.
std::vector<std::uint8_t> greedy_pack(const std::vector<std::uint8_t>& row) {
    std::vector<std::uint8_t> out, literal;
    auto flush = [&] {
        for (std::size_t at = 0; at < literal.size(); at += 128) {
            const std::size_t count = std::min<std::size_t>(128, literal.size() - at);
            out.push_back(std::uint8_t(count - 1));
            out.insert(out.end(), literal.begin() + at, literal.begin() + at + count);
        }
        literal.clear();
    };
    for (std::size_t i = 0; i < row.size();) {
        std::size_t run = 1;
        while (run < 128 && i + run < row.size() && row[i + run] == row[i])
            ++run;
        if (run >= 3) {
            flush();
            out.push_back(std::uint8_t(1 - int(run)));
            out.push_back(row[i]);
        } else {
            literal.insert(literal.end(), row.begin() + i, row.begin() + i + run);
        }
        i += run;
    }
    flush();
    return out;
}

TEST(QuirepixPackBits, SameBytesAsTheGreedyParse) {
    std::mt19937 rng(13);
    for (int n = 0; n < 2000; ++n) {
        std::vector<std::uint8_t> row(rng() % 400);
        const unsigned kinds = 2 + rng() % 3;
        for (std::size_t i = 0; i < row.size();) { // runs of 1 to 40, some past 128
            const std::size_t len = rng() % 8 == 0 ? 100 + rng() % 100 : 1 + rng() % 40 / 8;
            const std::uint8_t v = std::uint8_t(rng() % kinds);
            for (std::size_t k = 0; k < len && i < row.size(); ++k, ++i)
                row[i] = v;
        }
        ASSERT_EQ(pack(row), greedy_pack(row)) << "row " << n;
    }
    // Rows of one byte, as blank rows are, of every length around the
    // packet limit, and with one byte off at either end.
    for (std::size_t n = 0; n < 400; ++n)
        for (int off : {-1, 0, 1}) {
            std::vector<std::uint8_t> row(n, 0);
            if (n && off < 0) row.front() = 7;
            if (n && off > 0) row.back() = 7;
            ASSERT_EQ(pack(row), greedy_pack(row)) << n << " bytes, off " << off;
        }
}

// --- picture writer ---------------------------------------------------------

TEST(QuirepixPictWriter, RefusesWhatSixteenBitFieldsCannotHold) {
    EXPECT_EQ(picture_size_problem(1224, 1584), "");
    EXPECT_EQ(picture_size_problem(16382, 32727), "");
    EXPECT_NE(picture_size_problem(16383, 100).find("row bytes"), std::string::npos);
    EXPECT_NE(picture_size_problem(100, 32728).find("height"), std::string::npos);
    EXPECT_NE(picture_size_problem(32748, 10).find("width"), std::string::npos);
    PictWriter w;
    std::string error;
    EXPECT_FALSE(w.write_header(10, 40000, 144, &error));
    EXPECT_NE(error.find("16-bit"), std::string::npos);
}

TEST(QuirepixPictWriter, CountsRows) {
    // Nine pixels pack each blank row into three bytes (count, repeat,
    // value), so three rows end the pixel data on an odd byte that the
    // trailer must pad before the end opcode.
    PictWriter w;
    std::string error;
    ASSERT_TRUE(w.write_header(9, 3, 72, &error));
    std::uint8_t rows[9 * 4] = {};
    EXPECT_TRUE(w.write_rows(rows, 9, 2, &error));
    EXPECT_FALSE(w.write_trailer(&error)); // one row short
    PictWriter full;
    ASSERT_TRUE(full.write_header(9, 3, 72, &error));
    EXPECT_FALSE(full.write_rows(rows, 9, 4, &error)); // one too many
    EXPECT_TRUE(full.write_rows(rows, 9, 3, &error));
    EXPECT_TRUE(full.write_trailer(&error));
    const auto& pic = full.picture();
    EXPECT_EQ(pic.size() % 2, 0u);
    EXPECT_EQ(pic[pic.size() - 2], 0x00);
    EXPECT_EQ(pic[pic.size() - 1], 0xFF);
    EXPECT_EQ((pic[0] << 8 | pic[1]), int(pic.size()));
}

// Handed out band by band, with the size word put in place at the end, a
// picture is the same bytes as one held whole: odd widths (a pad byte per
// row and an odd total before the end opcode), both row-count sizes, and a
// picture past 64 KB, whose size word keeps only the low 16 bits.
TEST(QuirepixPictWriter, StreamedPictureIsThePictureHeldWhole) {
    for (const auto& [width, height] : {std::pair{5, 7}, {301, 9}, {251, 600}}) {
        SCOPED_TRACE(width);
        std::vector<std::uint8_t> rows(std::size_t(width) * std::size_t(height));
        // Rows of one run, and rows of noise that packs to literals.
        for (std::size_t i = 0; i < rows.size(); ++i)
            rows[i] = i / std::size_t(width) % 2 ? 3 : std::uint8_t((i * 2654435761u) >> 13);
        std::string error;
        PictWriter whole;
        ASSERT_TRUE(whole.write_header(width, height, 144, &error));
        ASSERT_TRUE(whole.write_rows(rows.data(), std::size_t(width), height, &error));
        ASSERT_TRUE(whole.write_trailer(&error));

        PictWriter streamed;
        streamed.stream();
        std::vector<std::uint8_t> out;
        const auto hand_out = [&] {
            out.insert(out.end(), streamed.picture().begin(), streamed.picture().end());
            streamed.handed_out();
        };
        ASSERT_TRUE(streamed.write_header(width, height, 144, &error));
        hand_out();
        for (int y = 0; y < height; y += 3) {
            const int n = std::min(3, height - y);
            ASSERT_TRUE(streamed.write_rows(rows.data() + std::size_t(y) * std::size_t(width),
                                            std::size_t(width), n, &error));
            hand_out();
        }
        ASSERT_TRUE(streamed.write_trailer(&error));
        hand_out();
        out[0] = std::uint8_t(streamed.size_word() >> 8);
        out[1] = std::uint8_t(streamed.size_word());
        EXPECT_EQ(out, whole.picture());
        if (width == 251) {
            EXPECT_GT(out.size(), 65536u);
        }
    }
}

} // namespace
// --- temporaries left behind --------------------------------------------------

// A run removes the temporaries of this host's processes that are gone, and
// of earlier builds' names (no host) in a local folder; never another host's,
// whose processes cannot be seen from here, however its name reads.
TEST(QuirepixTemporaries, OnlyThisHostsOfProcessesGoneAreRemoved) {
    // A pid with another start time is a process gone, its pid taken since.
    const unsigned long long start = processes::stat_field(::getpid(), 22);
    ASSERT_NE(start, 0u);
    const std::string alive = std::to_string(::getpid()) + "-" + std::to_string(start);
    const std::string gone = std::to_string(::getpid()) + "-" + std::to_string(start + 1);
    const std::string host = temporaries::host_part();
    struct Case {
        const char* what;
        std::string name;
        bool removed;
    };
    const Case cases[] = {
        {"this host's, gone", ".quirepix-" + host + "-" + gone + "-abcd1234", true},
        {"this host's, alive", ".quirepix-" + host + "-" + alive + "-abcd1234", false},
        {"another host's", ".quirepix-" + host + "x-" + gone + "-abcd1234", false},
        {"another host's, named in digits and dashes", ".quirepix-12-34-" + gone + "-abcd1234",
         false},
        {"an earlier build's, gone", ".quirepix-" + gone + "-abcd1234", true},
        {"an earlier build's, alive", ".quirepix-" + alive + "-abcd1234", false},
        {"no random part", ".quirepix-" + host + "-" + gone + "-abcd123", false},
        {"a name that says no process", ".quirepix-abcd1234", false},
    };
    vktest::TempDir tmp;
    for (const Case& c : cases)
        vktest::write_file(tmp / c.name, "left behind");
    EXPECT_EQ(temporaries::remove_stale(tmp.path()), 2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(std::filesystem::exists(tmp / c.name), !c.removed);
    }
    EXPECT_EQ(temporaries::prefix(), ".quirepix-" + host + "-" + alive + "-");
}

} // namespace vk::quirepix
