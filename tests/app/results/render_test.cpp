// The thumbnails of real outputs: the examples and what our conversions and
// quirepix make of them, drawn by the renderers; sizes checked against
// pdfinfo, pictures against ImageMagick's own reading of the same file. And
// the records that real runs leave through the runner's closing lines.
#include "app/conversions/conversions.h"
#include "app/results/pict_reader.h"
#include "app/results/render.h"
#include "app/results/results.h"
#include "tests/support/conversion_fixture.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using vktest::quote;
namespace r = vk::results;

const std::string kExamples = std::string(VK_SOURCE_DIR) + "/examples";
const std::string kQuirepix =
    std::string(VK_BINARY_DIR) + "/Vellumkit.app/Contents/Resources/bin/quirepix";

struct RenderTest : vktest::ConversionTest {
    void SetUp() override {
        ConversionTest::SetUp();
        r::forget_all();
        r::start_recording();
    }
    void TearDown() override {
        vk::set_run_observer({});
        ConversionTest::TearDown();
    }
    std::string copy(const std::string& name) {
        std::string to = work(name);
        vktest::write_file(to, vktest::read_file(kExamples + "/" + name));
        return to;
    }
    std::string sh(const std::string& cmd) {
        int st = 0;
        std::string out = vktest::run(cmd, &st);
        EXPECT_EQ(st, 0) << cmd << "\n" << out;
        return out;
    }
};

// A drawing that is a thumbnail of a w x h page: the longer side fills the
// thumbnail, the aspect kept, and something drawn inside.
void expect_thumbnail(const r::Drawing& d, double w, double h, int pages, const char* what) {
    SCOPED_TRACE(what);
    ASSERT_TRUE(d.problem.empty()) << d.problem;
    EXPECT_NEAR(d.width, w, 1.0);
    EXPECT_NEAR(d.height, h, 1.0);
    EXPECT_EQ(d.pages, pages);
    ASSERT_FALSE(d.image.empty());
    EXPECT_LE(std::max(d.image.width, d.image.height), r::kThumbnailSide);
    EXPECT_GE(std::max(d.image.width, d.image.height), r::kThumbnailSide - 2);
    EXPECT_NEAR(double(d.image.width) / d.image.height, w / h, 0.05);
    EXPECT_FALSE(d.ink.empty()) << "nothing drawn";
    EXPECT_LE(d.ink.right, d.image.width);
    EXPECT_LE(d.ink.bottom, d.image.height);
}

TEST_F(RenderTest, EveryKindOfOutputIsDrawn) {
    const std::string eps = copy("figure.eps"), ps = copy("page.ps");
    vk::epstopdf(eps.c_str(), nullptr);
    vk::do_ps2pdf(ps.c_str());
    const std::string figurePdf = work("figure.pdf"), pagePdf = work("page.pdf");
    ASSERT_TRUE(vktest::exists(figurePdf) && vktest::exists(pagePdf)) << console();
    sh(quote(kQuirepix) + " -r 72 " + quote(figurePdf) + " " + quote(work("quire.pict")));
    sh(quote(kQuirepix) + " -r 36 " + quote(pagePdf) + " " + quote(work("pages.pict")));
    vk::epstopict(eps.c_str(), work("magick.pict").c_str()); // ImageMagick writes it

    expect_thumbnail(r::draw_file(eps), 240, 160, 1, "EPS");
    expect_thumbnail(r::draw_file(ps), 595, 842, 2, "PostScript");
    expect_thumbnail(r::draw_file(figurePdf), 240, 160, 1, "PDF of the EPS");
    expect_thumbnail(r::draw_file(pagePdf), 595, 842, 2, "PDF of the PostScript");
    expect_thumbnail(r::draw_file(work("quire.pict")), 240, 160, 1, "quirepix's PICT");
    // A PICT set: quirepix names the pages page-1.pict, page-2.pict.
    expect_thumbnail(r::draw_file(work("pages.pict")), 595, 842, 2, "a PICT set");
    expect_thumbnail(r::draw_file(work("magick.pict")), 240, 160, 1, "ImageMagick's PICT");

    // The PDF's size is the page pdfinfo reads.
    double w = 0, h = 0;
    int pages = 0;
    ASSERT_TRUE(r::measure_pdf(pagePdf, &w, &h, &pages));
    std::string info = sh("pdfinfo " + quote(pagePdf));
    double iw = 0, ih = 0;
    std::sscanf(info.c_str() + info.find("Page size:") + 10, "%lf x %lf", &iw, &ih);
    EXPECT_NEAR(w, iw, 0.01);
    EXPECT_NEAR(h, ih, 0.01);
    EXPECT_EQ(pages, std::atoi(info.c_str() + info.find("Pages:") + 6));
}

// Our reader decodes every pixel as ImageMagick does, for both writers.
TEST_F(RenderTest, PictReaderAgreesWithImageMagick) {
    const std::string eps = copy("figure.eps");
    vk::epstopdf(eps.c_str(), nullptr);
    sh(quote(kQuirepix) + " -r 50 " + quote(work("figure.pdf")) + " " + quote(work("q.pict")));
    settings({{"PICT_RES", "30"}});
    vk::epstopict(eps.c_str(), work("m.pict").c_str()); // ImageMagick writes it
    for (const char* name : {"q.pict", "m.pict"}) {
        SCOPED_TRACE(name);
        const std::string bytes = vktest::read_file(work(name));
        r::Picture pic;
        std::string problem;
        ASSERT_TRUE(r::read_pict(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(),
                                 &pic, &problem))
            << problem;
        const std::string ppm = sh("convert PICT:" + quote(work(name)) + " -depth 8 PPM:-");
        r::Raster theirs;
        // "P6\nW H\n255\n" then the pixels.
        int w = 0, h = 0, max = 0, used = 0;
        ASSERT_EQ(std::sscanf(ppm.c_str(), "P6 %d %d %d%n", &w, &h, &max, &used), 3);
        ASSERT_EQ(pic.image.width, w);
        ASSERT_EQ(pic.image.height, h);
        const std::string pixels = ppm.substr(std::size_t(used) + 1);
        ASSERT_EQ(pixels.size(), pic.image.rgb.size());
        std::size_t differ = 0;
        for (std::size_t i = 0; i < pixels.size(); ++i)
            differ +=
                std::abs(int(static_cast<unsigned char>(pixels[i])) - int(pic.image.rgb[i])) > 1;
        EXPECT_EQ(differ, 0u);
    }
}

TEST_F(RenderTest, DamagedFilesGetAReasonNotAPicture) {
    const std::string eps = copy("figure.eps");
    vk::epstopdf(eps.c_str(), nullptr);
    sh(quote(kQuirepix) + " -r 72 " + quote(work("figure.pdf")) + " " + quote(work("q.pict")));
    const std::string pict = vktest::read_file(work("q.pict"));
    // Cut at every length of the header and at a few places in the rows.
    for (std::size_t cut :
         {std::size_t(0), std::size_t(100), std::size_t(512 + 20), std::size_t(512 + 60),
          std::size_t(512 + 1200), pict.size() / 2, pict.size() - 3}) {
        vktest::write_file(work("cut.pict"), pict.substr(0, cut));
        r::Drawing d = r::draw_file(work("cut.pict"));
        EXPECT_FALSE(d.problem.empty()) << cut;
        EXPECT_TRUE(d.image.empty()) << cut;
    }
    vktest::write_file(work("junk.pdf"), "%PDF-1.4\nnot really\n");
    EXPECT_FALSE(r::draw_file(work("junk.pdf")).problem.empty());
    vktest::write_file(work("junk.ps"), "%!PS\n/undefined-thing\n");
    EXPECT_FALSE(r::draw_file(work("junk.ps")).problem.empty());
    EXPECT_FALSE(r::draw_file(work("missing.pdf")).problem.empty());
    EXPECT_FALSE(r::draw_file(work("notes.txt")).problem.empty());
}

// A PDF drawn and measured with the bundle's Contents at `elsewhere`, then
// drawn from `bundle`; says on standard error what came of it, and exits 0
// when the first found no module and the second did.
[[noreturn]] void draw_without_then_with_the_module(const std::string& pdf,
                                                    const std::string& elsewhere,
                                                    std::string bundle) {
    vk::contentsPath = elsewhere;
    const r::Drawing d = r::draw_file(pdf);
    double w = -1, h = -1;
    int pages = -1;
    const bool measured = r::measure_pdf(pdf, &w, &h, &pages);
    std::fprintf(stderr, "problem: %s\n", d.problem.c_str());
    vk::contentsPath = bundle;
    const r::Drawing found = r::draw_file(pdf);
    const bool ok = d.image.empty() && !measured && w == 0 && pages == 0 && found.problem.empty() &&
                    found.width == 240 && found.pages == 1;
    std::fprintf(stderr, "%s (then %g x %g, %d pages; %s)\n",
                 ok ? "as expected" : "not as expected", found.width, found.height, found.pages,
                 found.problem.c_str());
    std::exit(ok ? 0 : 1);
}

// MuPDF is a module of the bundle: a bundle without it says so on the card
// and measures nothing; the module is looked for again at the next PDF. In a
// process of its own, where no PDF has loaded the module yet.
TEST_F(RenderTest, APdfWithoutItsReaderModuleGetsTheReason) {
    const std::string eps = copy("figure.eps");
    vk::epstopdf(eps.c_str(), nullptr);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(draw_without_then_with_the_module(work("figure.pdf"),
                                                  dir / "Elsewhere.app/Contents", vk::contentsPath),
                ::testing::ExitedWithCode(0),
                "problem: the PDF cannot be drawn: its reader Vellumkit-pdf.so cannot be loaded: "
                ".*Elsewhere.app/Contents/MacOS/Vellumkit-pdf.so.*\n"
                "as expected \\(then 240 x 160, 1 pages; \\)");
}

// Real runs, through the runner's closing lines: what the user gave, what
// was written, the verdict and the tool's first error line.
TEST_F(RenderTest, RunsLeaveTheirRecords) {
    const std::string eps = copy("figure.eps");
    vk::epstopdf(eps.c_str(), nullptr);
    vktest::write_file(work("broken.ps"),
                       "%!PS\n/Helvetica findfont 12 scalefont setfont\nnosuchname\n");
    vktest::write_file(work("broken.pdf"), vktest::read_file(work("figure.pdf")));
    vk::do_ps2pdf(work("broken.ps").c_str());

    // PDF to DSC runs in the output's folder with names from there.
    vk::do_pdf2dsc(work("figure.pdf").c_str(), work("figure.dsc").c_str());

    const auto& recs = r::records();
    ASSERT_EQ(recs.size(), 3u) << console();
    EXPECT_EQ(recs[2].input, work("figure.pdf"));
    EXPECT_EQ(recs[2].output, work("figure.dsc"));
    EXPECT_EQ(recs[2].verdict, r::Verdict::done) << console();
    EXPECT_EQ(recs[0].input, eps);
    EXPECT_EQ(recs[0].output, work("figure.pdf"));
    EXPECT_EQ(recs[0].verdict, r::Verdict::done);
    EXPECT_GT(recs[0].seconds, 0);
    EXPECT_FALSE(recs[0].existedBefore);
    EXPECT_EQ(recs[1].input, work("broken.ps"));
    EXPECT_EQ(recs[1].verdict, r::Verdict::failed);
    EXPECT_EQ(recs[1].error, "Error: /undefined in nosuchname");
    EXPECT_TRUE(recs[1].existedBefore);
    EXPECT_TRUE(recs[1].olderKept);
    // The failed card shows the older PDF, which is the figure.
    r::Card card = r::make_card(recs[1]);
    EXPECT_TRUE(card.older);
    expect_thumbnail(r::draw_file(card.path), 240, 160, 1, "the older file");
}

} // namespace
