// Prepared EPS files through real Ghostscript: the PDF page must be the
// figure's box (pdfinfo), and the drawing must sit inside it where the box
// says (Ghostscript's bbox device on the PDF).
#include "app/console/output.h"
#include "app/eps/eps.h"
#include "app/state/state.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <regex>
#include <sys/stat.h>

namespace {

using vktest::quote;
using vktest::run;
using vktest::TempDir;

// Sends small EPS texts through vk::prepare_eps and then through real tools, to check that the
// result prints as one page of the figure's size. cases() pairs each text, built with figure and
// dos_wrap, with the page it must give. The test writes the text to a file, prepares it, makes a
// PDF with gs, reads the page size with pdfinfo and measures the ink with a second gs run.
// vk::tmpPath must name an existing folder before the preparation. Without gs or pdfinfo the test
// is skipped.
struct GsCase {
    const char* name;
    std::string eps;
    double width, height; // expected page
};

// A figure that fills its box less a 10 pt margin, in the file's own
// coordinates.
std::string figure(int llx, int lly, int urx, int ury, const char* nl = "\n") {
    char buf[256];
    // The four corners run counterclockwise, each 10 in from the box: 10 20 110 220 gives a
    // rectangle from 20 30 to 100 210.
    std::snprintf(buf, sizeof buf,
                  "newpath %d %d moveto %d %d lineto %d %d lineto %d %d lineto closepath fill%s",
                  llx + 10, lly + 10, urx - 10, lly + 10, urx - 10, ury - 10, llx + 10, ury - 10,
                  nl);
    return buf;
}

// Puts the PostScript right behind a 30-byte DOS EPS header and a filler preview behind that, so
// the header's offset and length tell where the PostScript stops.
std::string dos_wrap(const std::string& ps) {
    std::string preview(64, '\x7f');
    std::string head(30, '\0');
    const unsigned char magic[4] = {0xC5, 0xD0, 0xD3, 0xC6};
    for (int i = 0; i < 4; ++i)
        head[i] = char(magic[i]);
    // Header numbers are 32 bits, low byte first, whatever the byte order of the machine.
    auto put = [&](int at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            head[at + i] = char((v >> (8 * i)) & 0xFF);
    };
    put(4, 30);
    put(8, std::uint32_t(ps.size()));
    put(20, std::uint32_t(30 + ps.size()));
    put(24, std::uint32_t(preview.size()));
    head[28] = head[29] = char(0xFF);
    return head + ps + preview;
}

const std::vector<GsCase>& cases() {
    // The expected page is upper minus lower corner with fractions cut off: hires_first runs from
    // 72 72 to 300 400, so 228 by 328.
    static const std::vector<GsCase> c = {
        {"plain_offset_box",
         "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 10 20 110 220\n%%EndComments\n" +
             figure(10, 20, 110, 220) + "showpage\n%%EOF\n",
         100, 200},
        {"negative_origin",
         "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: -50 -50 50 150\n%%EndComments\n" +
             figure(-50, -50, 50, 150) + "showpage\n%%EOF\n",
         100, 200},
        {"atend_crlf",
         "%!PS-Adobe-3.0 EPSF-3.0\r\n%%BoundingBox: (atend)\r\n%%EndComments\r\n" +
             figure(0, 0, 50, 60, "\r\n") +
             "showpage\r\n%%Trailer\r\n%%BoundingBox: 0 0 50 60\r\n%%EOF\r\n",
         50, 60},
        {"hires_first",
         "%!PS-Adobe-3.0 EPSF-3.0\n%%HiResBoundingBox: 72.3 72.7 300.9 400.2\n%%BoundingBox: 72 72 "
         "301 401\n" +
             figure(72, 72, 300, 400) + "showpage\n",
         228, 328},
        {"dos_binary_header",
         dos_wrap("%!PS-Adobe-3.0 EPSF-3.0\r%%BoundingBox: 36 36 336 236\r%%EndComments\r" +
                  figure(36, 36, 336, 236, "\r") + "showpage\r%%EOF\r"),
         300, 200},
        // The deferred box's lines, filled in after the copy, padded with
        // blanks: Ghostscript must take the page size and the translation.
        {"dos_atend_offset_box",
         dos_wrap("%!PS-Adobe-3.0 EPSF-3.0\r%%BoundingBox: (atend)\r%%EndComments\r" +
                  figure(-40, 36, 260, 236, "\r") +
                  "showpage\r%%Trailer\r%%BoundingBox: -40 36 260 236\r%%EOF\r"),
         300, 200},
    };
    return c;
}

bool have(const char* tool) {
    int st = 0;
    run(std::string("command -v ") + tool + " >/dev/null 2>&1", &st);
    return st == 0;
}

class PreparedThroughGs : public ::testing::TestWithParam<GsCase> {};

// GoogleTest calls this to print a parameter, so a failure shows the case name and not the file's
// bytes.
void PrintTo(const GsCase& c, std::ostream* os) {
    *os << c.name;
}

TEST_P(PreparedThroughGs, PageIsTheBox) {
    if (!have("gs") || !have("pdfinfo")) GTEST_SKIP() << "gs or pdfinfo missing";
    const GsCase& c = GetParam();
    TempDir dir;
    vk::tmpPath = dir / "tmp";
    ASSERT_EQ(mkdir(vk::tmpPath.c_str(), 0700), 0);
    std::string input = dir / "figure.eps";
    vktest::write_file(input, c.eps);
    std::string tmpname;
    int w = 0, h = 0;
    ASSERT_EQ(vk::prepare_eps(input.c_str(), tmpname, &w, &h), 1) << vk::console::document();

    std::string pdf = dir / "x.pdf";
    // Starts as a failure, so a status that was not filled in cannot pass the check below.
    int st = -1;
    // NOPAUSE and BATCH keep gs from waiting at a prompt; stderr is merged so that a failure can
    // show its reason.
    std::string gsout =
        run("cd " + quote(dir.path()) +
                " && gs -q -dNOPAUSE -dBATCH -dSAFER -sDEVICE=pdfwrite -sOutputFile=" + quote(pdf) +
                " " + quote(tmpname) + " 2>&1",
            &st);
    ASSERT_EQ(st, 0) << gsout;

    std::string info = run("pdfinfo " + quote(pdf));
    std::smatch m;
    ASSERT_TRUE(std::regex_search(info, m, std::regex(R"(Page size:\s+([0-9.]+) x ([0-9.]+) pts)")))
        << info;
    EXPECT_NEAR(std::stod(m[1]), c.width, 1.0);
    EXPECT_NEAR(std::stod(m[2]), c.height, 1.0);
    EXPECT_NEAR(w, c.width, 1.0);
    EXPECT_NEAR(h, c.height, 1.0);
    EXPECT_NE(info.find("Pages:           1"), std::string::npos) << info;

    // The ink: the figure minus its margin, moved to the origin.
    std::string ink = run("gs -q -dNOPAUSE -dBATCH -dSAFER -sDEVICE=bbox " + quote(pdf) + " 2>&1");
    // The bbox device reports on stderr, hence the redirection above. The pattern takes minus
    // signs, so a figure shifted off the page fails on its numbers and not on the match.
    ASSERT_TRUE(std::regex_search(
        ink, m, std::regex(R"(%%HiResBoundingBox: ([-0-9.]+) ([-0-9.]+) ([-0-9.]+) ([-0-9.]+))")))
        << ink;
    // For plain_offset_box the ink must run from 10 10 to 90 190; without the translation it would
    // start at 20 30.
    EXPECT_NEAR(std::stod(m[1]), 10, 1.0);
    EXPECT_NEAR(std::stod(m[2]), 10, 1.0);
    EXPECT_NEAR(std::stod(m[3]), c.width - 10, 1.0);
    EXPECT_NEAR(std::stod(m[4]), c.height - 10, 1.0);
}

INSTANTIATE_TEST_SUITE_P(Figures, PreparedThroughGs, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<GsCase>& info) {
                             // GoogleTest wants unique names of letters, digits and underscores,
                             // so the case names must keep to that.
                             return std::string(info.param.name);
                         });

} // namespace
