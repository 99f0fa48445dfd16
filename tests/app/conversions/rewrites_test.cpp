// PDF and PostScript rewrites with the real conversion script, Ghostscript and
// pdftops; every output is checked with a tool that did not write it.
#include "app/console/output.h"
#include "app/conversions/conversions.h"
#include "app/conversions/rewrites.h"
#include "app/runner/runner.h"
#include "app/runner/toolenv.h"
#include "app/settings/settings.h"
#include "app/state/state.h"
#include "platform/resfile/resfile.h"
#include "tests/support/conversion_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <regex>
#include <vector>

namespace {

using vktest::quote;
using vktest::TempDir;

// Both numbers are points, the unit that pdfinfo prints and that /PageSize takes. make_pdf writes
// them through int, so a fraction would be dropped on the way in; the tests use whole sizes and
// compare with a tolerance of one point.
struct Size {
    double w, h;
};

// Page count and every page's size, from pdfinfo.
std::vector<Size> pdf_pages(const std::string& pdf) {
    int status = 0;
    // Giving -f and -l makes pdfinfo print one numbered size line for each page; without them it
    // prints a single "Page size:" line, which the pattern below would not match. The high last
    // page simply means "to the end".
    std::string out = vktest::run("pdfinfo -f 1 -l 9999 " + quote(pdf) + " 2>/dev/null", &status);
    std::vector<Size> pages;
    // An unreadable or absent PDF comes back as an empty list, the same as one without pages.
    // Callers therefore assert the size of the list before they index into it.
    if (status != 0) return pages;
    // A line such as "Page    1 size:  300 x 400 pts" gives the captures 300 and 400. The spaces
    // before the page number vary with its width, hence the repeated blanks in the pattern.
    std::regex line(R"(Page +\d+ size: +([\d.]+) x ([\d.]+))");
    for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it)
        pages.push_back({std::stod((*it)[1]), std::stod((*it)[2])});
    return pages;
}

// Counts the lines that begin with the prefix by looking for a newline followed by it, so a match
// on the very first line of the text is not counted. Stepping one past each hit keeps the search
// moving. With "%%Page: " a line "%%Pages: 2" does not count, because the colon must follow
// directly.
int count_lines(const std::string& text, const std::string& prefix) {
    int n = 0;
    for (std::size_t p = 0; (p = text.find("\n" + prefix, p)) != std::string::npos; ++p)
        ++n;
    return n;
}

// Ghostscript interprets the PostScript without complaint.
bool gs_accepts(const std::string& ps) {
    int status = -1;
    // With -dNODISPLAY nothing is drawn or written, so the exit status alone is the verdict.
    // -dBATCH makes gs leave at the end instead of waiting at its prompt, and -dNOPAUSE keeps it
    // from stopping after each page; without them the test could hang.
    vktest::run("gs -q -dSAFER -dNODISPLAY -dBATCH -dNOPAUSE " + quote(ps) + " >/dev/null 2>&1",
                &status);
    return status == 0;
}

// A PDF with one page a size, "page N" written on each, made by Ghostscript
// itself from PostScript.
void make_pdf(const std::string& pdf, std::initializer_list<Size> sizes) {
    // The font is set once ahead of the pages and holds for them all, since neither setpagedevice
    // nor showpage resets the current font.
    std::string ps = "%!PS\n/Times-Roman findfont 20 scalefont setfont\n";
    int n = 0;
    // For {300, 400} as the first size this appends "<< /PageSize [300 400] >> setpagedevice 20 20
    // moveto (page 1) show showpage". The text starts at 20 20, which lies on even the smallest
    // page used here, so every page carries a mark that the text and box checks can find.
    for (Size s : sizes)
        ps += "<< /PageSize [" + std::to_string(int(s.w)) + " " + std::to_string(int(s.h)) +
              "] >> setpagedevice 20 20 moveto (page " + std::to_string(++n) + ") show showpage\n";
    // A fatal assertion in a helper returns from the helper alone. The calling test goes on after
    // a failed make_pdf, so later failures in the same test may only be its echo.
    ASSERT_TRUE(vktest::pdf_from_ps(pdf, ps)) << pdf;
}

// Reads one key with a separate Python reader instead of the application's own settings code, so
// an error shared by writing and reading cannot hide. "<missing>" stands for any failure of the
// reader, which keeps an absent key apart from one stored as an empty string.
std::string stored(const std::string& file, const std::string& key) {
    int status = -1;
    std::string v = vktest::run("python3 " VK_SOURCE_DIR "/tests/app/dialogs/read_prefs.py " +
                                    quote(file) + " " + quote(key),
                                &status);
    return status == 0 ? v : "<missing>";
}

// Conversions called without file arguments take their names from the globals vk::in_file and
// vk::out_file, which request sets together. They keep their values from one case to the next, so
// each case has to set both before it runs.
struct RewritesTest : vktest::ConversionTest {
    void TearDown() override {
        // The base class tears down first, so the check below sees what is left once that is
        // finished. It runs after every test of this fixture and of those derived from it, whether
        // the conversion succeeded, failed or was refused.
        ConversionTest::TearDown();
        EXPECT_FALSE(vktest::exists(vk::worksheet)) << "worksheet left behind";
    }
    std::string prefs() { return vk::prefsPath + "/VellumkitPrefsDF"; }
    void request(const std::string& in, const std::string& out) {
        vk::in_file = in;
        vk::out_file = out;
    }
};

// Each rewrite of a two-page PDF (or an EPS, for eps2eps), and what a foreign
// tool must find in the result.
TEST_F(RewritesTest, EachRewriteEndToEnd) {
    // The two pages differ in width as well as height, so a lost, doubled or swapped page shows up
    // in the sizes.
    make_pdf(dir / "two.pdf", {{300, 400}, {500, 200}});
    // The stroke runs from 12 22 to 100 200 with a line width of 2, so its marks stay inside the
    // declared box of 10 20 110 220 with room on each side. The eps2eps check further down depends
    // on these numbers.
    vktest::write_file(dir / "fig.eps", "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 10 20 110 220\n"
                                        "%%EndComments\nnewpath 12 22 moveto 100 200 lineto "
                                        "2 setlinewidth stroke\n%%EOF\n");
    // Each page has a word of its own. Finding both in the text output shows that the conversion
    // went on past the first page.
    vktest::write_file(dir / "words.ps", "%!PS\n/Times-Roman findfont 20 scalefont setfont\n"
                                         "72 700 moveto (alpha) show showpage\n"
                                         "72 700 moveto (omega) show showpage\n");
    // One row is one conversion: run starts it, out names its result inside the test folder, tool
    // is what vk::unixTool must hold afterwards, and check inspects the file. The loop at the end
    // does the checks that are common to the rows.
    struct Case {
        const char* name;
        std::function<void()> run;
        const char* out;
        const char* tool;
        std::function<void(const std::string& out)> check;
    };
    auto ps_of_two = [&](const std::string& out) {
        std::string ps = vktest::read_file(out);
        // Searching backwards from position 0 can match only at the very start, so this is a test
        // that the text begins with the DSC header line.
        EXPECT_EQ(ps.rfind("%!PS-Adobe-3.0", 0), 0u) << out;
        EXPECT_EQ(count_lines(ps, "%%Page: "), 2) << out;
        EXPECT_NE(ps.find("\n%%BoundingBox: "), std::string::npos);
        EXPECT_TRUE(gs_accepts(out));
    };
    // The pdftops and ps2ascii rows blank in_file and pass the input as an argument, so they
    // succeed only if the argument is what gets read. The other rows use both globals, and pdf2ps
    // gets a null option string. The order matters for the last check of the test: ps2ascii comes
    // last, so in_file must end up as words.ps.
    Case cases[] = {
        {"pdf2ps", [&] { request(dir / "two.pdf", dir / "gs.ps"), vk::do_pdf2ps(nullptr); },
         "gs.ps", "gs", ps_of_two},
        {"pdftops",
         [&] { request("", dir / "poppler.ps"), vk::do_pdftops((dir / "two.pdf").c_str()); },
         "poppler.ps", "pdftops", ps_of_two},
        {"pdf2pdf", [&] { request(dir / "two.pdf", dir / "again.pdf"), vk::do_pdf2pdf(); },
         "again.pdf", "gs",
         [&](const std::string& out) {
             auto pages = pdf_pages(out);
             // This leaves the lambda, not the test, when the count is wrong; it has to come
             // before the two lines that index the pages.
             ASSERT_EQ(pages.size(), 2u);
             EXPECT_NEAR(pages[0].w, 300, 1);
             EXPECT_NEAR(pages[1].h, 200, 1);
             std::string text = vktest::run("pdftotext " + quote(out) + " -");
             EXPECT_NE(text.find("page 2"), std::string::npos);
         }},
        {"eps2eps", [&] { request(dir / "fig.eps", dir / "fig2.eps"), vk::do_eps2eps(); },
         "fig2.eps", "gs",
         [&](const std::string& out) {
             std::string eps = vktest::read_file(out);
             std::smatch m;
             // The leading newline and the whole-number groups pick the plain box comment and pass
             // over the %%HiResBoundingBox one. Without a match the groups of m would be empty and
             // std::stoi would throw, so the assertion must stop the lambda here.
             ASSERT_TRUE(std::regex_search(
                 eps, m, std::regex(R"(\n%%BoundingBox: (\d+) (\d+) (\d+) (\d+))")));
             // The marks lie inside the original box, and so must the new one.
             EXPECT_GE(std::stoi(m[1]), 9);
             EXPECT_GE(std::stoi(m[2]), 19);
             EXPECT_LE(std::stoi(m[3]), 111);
             EXPECT_LE(std::stoi(m[4]), 221);
             // The limits above would also accept an empty box. The line is 100 - 12 = 88 points
             // wide before its stroke width is added, so a box more than 80 wide shows that the
             // drawing is still there.
             EXPECT_GT(std::stoi(m[3]) - std::stoi(m[1]), 80);
             EXPECT_TRUE(gs_accepts(out));
         }},
        {"ps2ascii",
         [&] { request("", dir / "words.txt"), vk::do_ps2ascii((dir / "words.ps").c_str()); },
         "words.txt", "gs",
         [&](const std::string& out) {
             std::string text = vktest::read_file(out);
             EXPECT_NE(text.find("alpha"), std::string::npos) << text;
             EXPECT_NE(text.find("omega"), std::string::npos);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared before each run, so that the messages checked below belong to this case and not
        // to an earlier one.
        vk::console::clear();
        c.run();
        EXPECT_FALSE(vk::last_run_failed()) << console();
        EXPECT_EQ(vk::unixTool, c.tool);
        EXPECT_TRUE(has("\rProcessing complete.\rElapsed time = ")) << console();
        c.check(dir / c.out);
    }
    // The callers' input stays in in_file.
    EXPECT_EQ(vk::in_file, dir / "words.ps");
}

TEST_F(RewritesTest, StartLinesAndOptionWords) {
    make_pdf(dir / "a.pdf", {{200, 200}});
    request(dir / "a.pdf", dir / "a.ps");
    vk::do_pdf2ps(nullptr);
    EXPECT_TRUE(has("Converting " + dir / "a.pdf" + " to " + dir / "a.ps" + "\r")) << console();
    // The null option string still has to fill its place on the command line; left out, the script
    // would get one argument fewer.
    EXPECT_TRUE(vk::command_line.ends_with(" ''")) << "a missing option string is one empty word";

    request(dir / "a.pdf", dir / "b.pdf");
    vk::do_pdf2pdf();
    // The three switches sit inside one pair of single quotes, so the shell hands them to the
    // script as a single argument.
    EXPECT_NE(vk::command_line.find(
                  " '-dPDFSETTINGS=/printer -dCompatibilityLevel=1.3 -sPAPERSIZE=letter'"),
              std::string::npos)
        << vk::command_line;

    // ps2ascii prints its whole command; when it fails, the tool's messages
    // and why reach the console too, its first error line again as the cause.
    vk::console::clear();
    // Loading a name that is defined nowhere raises the PostScript error "undefined" in the
    // operator load. That is exactly the text the Cause line of the pattern below expects.
    vktest::write_file(dir / "bad.ps", "%!PS\n/nosuchoperator load\n");
    request("", dir / "bad.txt");
    vk::do_ps2ascii((dir / "bad.ps").c_str());
    // regex_match has to cover the whole console, so an extra or missing line fails the test.
    // Console lines end in a carriage return: [^\r]* therefore stays within one line, while
    // [\s\S]* runs over the tool's messages, however many lines they take.
    std::regex shape("Processing: gs\\.script ps2ascii [0-9]+ '[^']*bad\\.txt' '[^']*bad\\.ps'\r\r"
                     "[\\s\\S]*Unrecoverable error[\\s\\S]*"
                     "\rAn error occurred when running gs\\.script\\.\r[^\r]*exit status 1[^\r]*\r"
                     "Cause: Error: /undefined in --load--\r"
                     "[^\r]*bad\\.txt was not written\\.\r"
                     "Processing failed\\.\rElapsed time = [0-9.]+ sec\\.\r\r");
    EXPECT_TRUE(std::regex_match(console(), shape)) << console();
}

TEST_F(RewritesTest, OptionsReachGhostscript) {
    // The widths 100, 200 and 400 are all different, so a result with one page of width 200 can
    // only be page 2. That shows the stored option string took effect, and was split into its two
    // switches on the way to Ghostscript.
    make_pdf(dir / "three.pdf", {{100, 100}, {200, 300}, {400, 100}});
    settings({{"PS2PDF_OPTION_STR", "-dFirstPage=2 -dLastPage=2"}});
    request(dir / "three.pdf", dir / "middle.pdf");
    vk::do_pdf2pdf();
    auto pages = pdf_pages(dir / "middle.pdf");
    ASSERT_EQ(pages.size(), 1u) << console();
    EXPECT_NEAR(pages[0].w, 200, 1);
}

TEST_F(RewritesTest, FailedRewriteKeepsTheOldOutput) {
    vktest::write_file(dir / "junk.pdf", "this is no PDF at all\n");
    // Unlike in the end-to-end test, pdftops gets a null argument here and so works from in_file,
    // as the other rows do. Every row is given the same junk file as input, eps2eps included.
    struct Case {
        const char* out;
        std::function<void()> run;
    } cases[] = {
        {"junk.ps", [] { vk::do_pdf2ps(nullptr); }},
        {"junk.ps", [] { vk::do_pdftops(nullptr); }},
        {"junk2.pdf", [] { vk::do_pdf2pdf(); }},
        {"junk.eps", [] { vk::do_eps2eps(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.out);
        // Written anew for each row because two of them share junk.ps; what is compared after the
        // run is then this row's own old output.
        vktest::write_file(dir / c.out, "OLD");
        vk::console::clear();
        request(dir / "junk.pdf", dir / c.out);
        c.run();
        EXPECT_TRUE(has("An error occurred when running gs.script.")) << console();
        EXPECT_TRUE(has("was not written")) << "the script's own words reach the console";
        EXPECT_EQ(vktest::read_file(dir / c.out), "OLD");
    }
}

// A PDF that cannot be read whole fails on every PDF route of the
// application: the console says why in the script's one line, and the older
// output is kept byte for byte.
TEST_F(RewritesTest, UnreadablePdfsFailOnEveryRoute) {
    make_pdf(dir / "good.pdf", {{300, 400}, {500, 200}});
    int status = -1;
    // The user password is the one needed to open a file, so the PDF made here cannot be read
    // without it. The status is asserted afterwards, because with no password.pdf the routes would
    // fail for another reason than the one under test.
    vktest::run("gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=pdfwrite -sOwnerPassword=o "
                "-sUserPassword=u -sOutputFile=" +
                    quote(dir / "password.pdf") + " " + quote(dir / "good.pdf") + " 2>&1",
                &status);
    ASSERT_EQ(status, 0);
    std::string good = vktest::read_file(dir / "good.pdf");
    // Half the bytes keep the PDF header but lose the end of the file, where the cross-reference
    // data and the end marker are.
    vktest::write_file(dir / "truncated.pdf", good.substr(0, good.size() / 2));
    vktest::write_file(dir / "empty.pdf", "");
    vktest::write_file(dir / "short.pdf", "%PDF"); // read as PostScript, it is a blank page
    vktest::write_file(dir / "nopages.pdf",
                       vktest::read_file(VK_SOURCE_DIR "/tests/resources/fixtures/nopages.pdf"));
    // The length is given because the text holds a zero byte, at which a plain C string would end:
    // 5 + 1 + 6 + 1 = 13 bytes. The zero and the carriage return would reveal an output that was
    // copied as text rather than left alone.
    const std::string older("older\0output\r", 13);
    // why goes unescaped into the regular expression below, so it must stay free of pattern
    // characters.
    struct Kind {
        const char* name;
        const char* why;
    } kinds[] = {{"password", "needs a password to be opened"},
                 {"empty", "is empty"},
                 {"truncated", "is cut short"},
                 {"short", "is cut short"},
                 {"nopages", "found no pages in"}};
    struct Route {
        const char* name;
        std::function<void(const std::string& in, const std::string& out)> run;
    } routes[] = {
        {"pdf2ps", [&](auto& in, auto& out) { request(in, out), vk::do_pdf2ps(nullptr); }},
        {"pdftops", [&](auto& in, auto& out) { request(in, out), vk::do_pdftops(nullptr); }},
        {"pdf2pdf", [&](auto& in, auto& out) { request(in, out), vk::do_pdf2pdf(); }},
        {"pdf2dsc", [&](auto& in, auto& out) { vk::do_pdf2dsc(in.c_str(), out.c_str()); }},
        {"pdfmerge",
         [&](auto& in, auto& out) {
             // The merge takes names relative to the folder in its third argument, so the path is
             // cut to what follows its last slash: the list becomes, for example, "good.pdf
             // empty.pdf". One good file must not be enough to let the merge succeed.
             vk::do_pdfmerge_files("good.pdf " + in.substr(in.rfind('/') + 1), out, dir.path());
         }},
    };
    // Each kind goes through each route, 25 runs in all. The output is named after both, such as
    // empty.pdf2ps, so no two runs share a file.
    for (const Kind& k : kinds) {
        for (const Route& r : routes) {
            SCOPED_TRACE(std::string(r.name) + " on a " + k.name + " PDF");
            std::string out = dir / (std::string(k.name) + "." + r.name);
            vktest::write_file(out, older);
            vk::console::clear();
            r.run(dir / (std::string(k.name) + ".pdf"), out);
            EXPECT_TRUE(vk::last_run_failed()) << console();
            EXPECT_EQ(vktest::read_file(out), older);
            // Reason and output name must stand on the same console line, since [^\r]* cannot
            // cross a line end. For an empty PDF through pdf2ps it accepts "gs.script: ... is
            // empty ...; ... empty.pdf2ps was not written."
            std::regex line("\rgs\\.script: [^\r]*" + std::string(k.why) + "[^\r]*; [^\r]*" +
                            std::string(k.name) + "\\." + r.name + " was not written\\.\r");
            EXPECT_TRUE(std::regex_search(console(), line)) << console();
        }
    }
}

// Each page's box as gs finds it when it renders a DSC file from the folder
// the file is in: a page with nothing on it has an empty box.
std::vector<std::string> dsc_boxes(const std::string& folder, const std::string& dsc) {
    // The DSC file names its PDF relative to its own folder, so gs has to start there, and
    // -dNOSAFER lets the PostScript open that file. The bbox device reports on standard error,
    // hence 2>&1. The grep keeps the whole-number boxes and drops the %%HiResBoundingBox lines.
    std::string out =
        vktest::run("cd " + quote(folder) + " && gs -q -dNOSAFER -dBATCH -dNOPAUSE -sDEVICE=bbox " +
                    quote(dsc) + " 2>&1 | grep '^%%BoundingBox: '");
    std::vector<std::string> boxes;
    for (std::size_t at = 0, end; at < out.size(); at = end + 1) {
        end = out.find('\n', at);
        if (end == std::string::npos) end = out.size();
        // "%%BoundingBox: " is 15 characters long, so "%%BoundingBox: 0 0 0 0" leaves "0 0 0 0".
        // The line above lets a last line without a newline be read to the end of the text.
        boxes.push_back(out.substr(at + 15, end - at - 15));
    }
    return boxes;
}

// Written into another folder than the PDF's, the DSC file names the PDF
// by its plain name and a copy of the PDF is kept beside it, so the folder
// can move as a whole; in the PDF's own folder nothing is copied.
TEST_F(RewritesTest, PdfToDscKeepsACopyOfThePdfBesideIt) {
    mkdir((dir / "a").c_str(), 0700);
    mkdir((dir / "b").c_str(), 0700);
    mkdir((dir / "b/deeper").c_str(), 0700);
    // link is a second way into b. A path through it must give the same result as the direct one,
    // which is why the expected folder is listed apart from the output path.
    symlink((dir / "b").c_str(), (dir / "link").c_str());
    make_pdf(dir / "a/doc's.pdf", {{300, 400}, {500, 200}});
    std::string before = vktest::read_file(dir / "a/doc's.pdf");
    // The rows build on each other because the folders are not emptied between them: the second
    // finds the copy that the first left in b. The last two put the DSC file in the PDF's own
    // folder, once with the input path written in a roundabout way, and must make no copy.
    struct Case {
        const char* in;
        const char* out;
        const char* folder; // where the DSC lies, as the file system has it
        bool copy;
    } cases[] = {
        {"a/doc's.pdf", "b/doc's.dsc", "b", true},
        {"a/doc's.pdf", "b/again.dsc", "b", true}, // the copy already there is used
        {"a/doc's.pdf", "b/deeper/x.dsc", "b/deeper", true},
        {"a/doc's.pdf", "link/deeper/y.dsc", "b/deeper", true},
        {"a/doc's.pdf", "a/same.dsc", "a", false},
        {"link/../a/doc's.pdf", "a/same2.dsc", "a", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.out);
        vk::console::clear();
        vk::do_pdf2dsc((dir / c.in).c_str(), (dir / c.out).c_str());
        EXPECT_FALSE(vk::last_run_failed()) << console();
        EXPECT_TRUE(has("Processing: gs.script pdf2dsc ")) << console();
        std::string dsc = vktest::read_file(dir / c.out);
        EXPECT_NE(dsc.find("\n%%Pages: 2"), std::string::npos) << console();
        EXPECT_EQ(count_lines(dsc, "%%Page: "), 2);
        EXPECT_NE(dsc.find("(./doc's.pdf) (r) file"), std::string::npos) << "by its plain name";
        std::string name = std::string(c.out).substr(std::string(c.out).rfind('/') + 1);
        EXPECT_EQ(dsc_boxes(dir / c.folder, name).size(), 2u) << dsc;
        // The conversion changes the directory of the whole process. getcwd gives the real path
        // with links resolved, so the row that goes through link is expected in b/deeper.
        char cwd[4096];
        ASSERT_TRUE(getcwd(cwd, sizeof cwd));
        EXPECT_EQ(std::string(cwd), dir / c.folder) << "runs in the output folder";
        EXPECT_EQ(vktest::read_file(dir / "a/doc's.pdf"), before);
        if (c.copy) {
            EXPECT_EQ(vktest::read_file(dir / c.folder + "/doc's.pdf"), before) << "the copy kept";
        }
    }
    // The complete listing shows that the runs into the PDF's own folder added their DSC files and
    // nothing else.
    EXPECT_EQ(entries(dir / "a"), (std::vector<std::string>{"doc's.pdf", "same.dsc", "same2.dsc"}));

    // The folder moves as a whole, and its DSC files still draw their pages.
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    ASSERT_EQ(rename((dir / "b").c_str(), (dir / "moved").c_str()), 0);
    // With the original folder renamed too, a DSC file that still pointed at the first PDF could
    // no longer draw its pages.
    ASSERT_EQ(rename((dir / "a").c_str(), (dir / "gone").c_str()), 0);
    for (const char* f : {"doc's.dsc", "again.dsc"}) {
        std::vector<std::string> boxes = dsc_boxes(dir / "moved", f);
        ASSERT_EQ(boxes.size(), 2u) << f;
        for (const std::string& box : boxes)
            EXPECT_NE(box, "0 0 0 0") << f << ": a page without its content";
    }
}

// Ghostscript opens only UTF-8 names: a PDF named in other bytes (Latin-1,
// from another system) is named in the DSC file by a link beside it, of its
// name read as Latin-1, so the DSC file draws its pages and the folder still
// moves as a whole. A file of the link's name that is not ours stays.
TEST_F(RewritesTest, PdfToDscOfAPdfWhoseNameIsNotUtf8) {
    // The byte E9 is é in Latin-1 but is not valid UTF-8 when a full stop follows it; C3 A9 is the
    // same letter in UTF-8. The two names look alike when shown but are different names in the
    // folder.
    const std::string latin1 = "caf\xe9.pdf", utf8 = "caf\xc3\xa9.pdf";
    mkdir((dir / "a").c_str(), 0700);
    mkdir((dir / "b").c_str(), 0700);
    make_pdf(dir / "a/plain.pdf", {{300, 400}, {500, 200}});
    // The PDF is made under a plain name and renamed afterwards, because Ghostscript could not
    // write to the Latin-1 name itself.
    ASSERT_EQ(rename((dir / "a/plain.pdf").c_str(), (dir / ("a/" + latin1)).c_str()), 0);
    const std::string before = vktest::read_file(dir / ("a/" + latin1));
    struct Case {
        const char* out;
        const char* folder;
        // The rows run in order without cleaning up, so the second list also holds doc.dsc from
        // the first. Folder b gains a copy under the old name and the link; in a the PDF is there
        // already and just the link is added.
        std::vector<std::string> names; // what the folder then holds
    } cases[] = {
        {"b/doc.dsc", "b", {latin1, utf8, "doc.dsc"}},
        {"b/again.dsc", "b", {latin1, utf8, "again.dsc", "doc.dsc"}}, // the link is used again
        {"a/same.dsc", "a", {latin1, utf8, "same.dsc"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.out);
        vk::console::clear();
        vk::do_pdf2dsc((dir / ("a/" + latin1)).c_str(), (dir / c.out).c_str());
        EXPECT_FALSE(vk::last_run_failed()) << console();
        const std::string dsc = vktest::read_file(dir / c.out);
        // pdf2dsc.ps writes the name's bytes past ASCII in octal.
        EXPECT_NE(dsc.find("(./caf\\303\\251.pdf) (r) file"), std::string::npos) << dsc;
        // Drops the two characters "b/" or "a/" in front of the file name.
        const std::string name = std::string(c.out).substr(2);
        EXPECT_EQ(dsc_boxes(dir / c.folder, name).size(), 2u) << console();
        std::vector<std::string> names = c.names;
        std::sort(names.begin(), names.end());
        EXPECT_EQ(entries(dir / c.folder), names);
        // Read through the UTF-8 name, so the link has to lead to a file with the PDF's bytes.
        EXPECT_EQ(vktest::read_file(dir / c.folder + "/" + utf8), before);
    }
    EXPECT_EQ(vktest::read_file(dir / ("a/" + latin1)), before);

    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    ASSERT_EQ(rename((dir / "b").c_str(), (dir / "moved").c_str()), 0);
    // The folder has a new name now, so a link that spelled out its old path would lead nowhere
    // and the pages could not be drawn.
    EXPECT_EQ(dsc_boxes(dir / "moved", "doc.dsc").size(), 2u);

    // The link's name taken by a file of the user's: refused, nothing changed.
    mkdir((dir / "c").c_str(), 0700);
    vktest::write_file(dir / ("c/" + utf8), "MINE");
    vk::console::clear();
    vk::do_pdf2dsc((dir / ("a/" + latin1)).c_str(), (dir / "c/doc.dsc").c_str());
    EXPECT_TRUE(has(dir / ("c/" + utf8) + " is another file")) << console();
    // The start line is absent, so the refusal came before the script was run.
    EXPECT_FALSE(has("Processing")) << console();
    EXPECT_EQ(entries(dir / "c"), std::vector<std::string>{utf8});
    EXPECT_EQ(vktest::read_file(dir / ("c/" + utf8)), "MINE");

    // A failed run takes its link and copy away again.
    vktest::write_file(dir / "a/junk\xe9.pdf", "%PDF-1.4 nothing here\n");
    mkdir((dir / "d").c_str(), 0700);
    vk::console::clear();
    vk::do_pdf2dsc((dir / "a/junk\xe9.pdf").c_str(), (dir / "d/junk.dsc").c_str());
    EXPECT_TRUE(vk::last_run_failed()) << console();
    EXPECT_EQ(entries(dir / "d"), std::vector<std::string>{});
}

// A file of the input's name in the output folder that is not the input
// nor a copy of it is the user's: the conversion is refused with one line,
// and nothing in the folder changes. A failed run removes the copy it made.
TEST_F(RewritesTest, PdfToDscNeverReplacesAnotherFileOfThePdfsName) {
    mkdir((dir / "a").c_str(), 0700);
    mkdir((dir / "b").c_str(), 0700);
    make_pdf(dir / "a/doc.pdf", {{300, 400}});
    vktest::write_file(dir / "b/doc.dsc", "OLDER DSC");
    // Each plant puts a different kind of thing under the name the copy would need. The link
    // points at a name that does not exist, so a check that follows links would take the place for
    // free.
    struct Case {
        const char* what;
        std::function<void()> plant;
    } cases[] = {
        {"another file", [&] { vktest::write_file(dir / "b/doc.pdf", "MINE"); }},
        {"a link", [&] { symlink((dir / "b/elsewhere").c_str(), (dir / "b/doc.pdf").c_str()); }},
        {"a folder", [&] { mkdir((dir / "b/doc.pdf").c_str(), 0700); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The last plant may have been a folder, which a plain file removal would not take away.
        vktest::run("rm -rf " + quote(dir / "b/doc.pdf"));
        c.plant();
        // Listing and content are taken after planting and compared with themselves after the
        // refused run, so the checks work alike for a file, a link and a folder.
        std::vector<std::string> folder = entries(dir / "b");
        std::string mine = vktest::read_file(dir / "b/doc.pdf");
        vk::console::clear();
        vk::do_pdf2dsc((dir / "a/doc.pdf").c_str(), (dir / "b/doc.dsc").c_str());
        EXPECT_TRUE(has("b/doc.pdf is another file, and the DSC file needs a copy of its PDF "
                        "under that name; nothing was changed.\r"))
            << console();
        EXPECT_FALSE(has("Processing")) << console();
        EXPECT_EQ(entries(dir / "b"), folder);
        EXPECT_EQ(vktest::read_file(dir / "b/doc.pdf"), mine);
        EXPECT_EQ(vktest::read_file(dir / "b/doc.dsc"), "OLDER DSC");
        EXPECT_FALSE(vktest::exists(dir / "elsewhere"));
    }

    vktest::run("rm -rf " + quote(dir / "b/doc.pdf"));
    vktest::write_file(dir / "a/junk.pdf", "%PDF-1.4 nothing here\n");
    vk::console::clear();
    vk::do_pdf2dsc((dir / "a/junk.pdf").c_str(), (dir / "b/junk.dsc").c_str());
    EXPECT_TRUE(vk::last_run_failed()) << console();
    EXPECT_EQ(entries(dir / "b"), std::vector<std::string>{"doc.dsc"}) << "the copy went again";

    vk::console::clear();
    // Here the output has the very name the copy of the PDF would need, so the two could not both
    // exist.
    vk::do_pdf2dsc((dir / "a/doc.pdf").c_str(), (dir / "b/doc.pdf").c_str());
    EXPECT_TRUE(has("the DSC file would take the name of its PDF")) << console();

    vk::console::clear();
    vk::do_pdf2dsc("doc.pdf", (dir / "b/x.dsc").c_str());
    EXPECT_TRUE(has("both must be full file paths")) << console();
}

// A cancel that comes once the script is putting the DSC file in place is
// too late for it: the DSC file appears, and so must the copy it names.
TEST_F(RewritesTest, PdfToDscCancelledTooLateKeepsTheCopy) {
    mkdir((dir / "a").c_str(), 0700);
    mkdir((dir / "b").c_str(), 0700);
    mkdir((dir / "slow").c_str(), 0700);
    make_pdf(dir / "a/doc.pdf", {{300, 400}});
    // The script's rename, held back a moment once it has begun.
    const std::string marker = dir / "renaming";
    // This mv comes first on PATH, so a script that calls mv by its bare name gets it. It creates
    // the marker, waits half a second and then hands over to the real mv, which leaves a gap in
    // which the cancel can arrive.
    vktest::write_file(dir / "slow/mv",
                       "#!/bin/sh\ntouch " + quote(marker) + "\nsleep 0.5\nexec /bin/mv \"$@\"\n");
    chmod((dir / "slow/mv").c_str(), 0755);
    setenv("PATH", (dir.path() + "/slow:" + std::getenv("PATH")).c_str(), 1);
    // The hook waits up to 1000 times 10 ms, ten seconds, for the marker and then cancels. By then
    // the rename has been started, which is the late moment this test is about.
    vk::set_wait_hooks({[&] {
        for (int i = 0; i < 1000 && !vktest::exists(marker); ++i)
            usleep(10 * 1000);
        vk::cancel_from_sheet();
    }});
    vk::do_pdf2dsc((dir / "a/doc.pdf").c_str(), (dir / "b/doc.dsc").c_str());
    // The script may still be running when do_pdf2dsc returns after a cancel. The files are looked
    // at once its pid is cleared, or after three seconds at the latest.
    for (int i = 0; i < 300 && vk::running_script_pid() != 0; ++i)
        usleep(10 * 1000);
    ASSERT_TRUE(has("doc.dsc had already been written when the run was cancelled.")) << console();
    EXPECT_NE(vktest::read_file(dir / "b/doc.dsc").find("(./doc.pdf) (r) file"), std::string::npos);
    EXPECT_EQ(vktest::read_file(dir / "b/doc.pdf"), vktest::read_file(dir / "a/doc.pdf"))
        << "the DSC file names a copy that is gone";
}

// The names hold a space, an apostrophe and brackets, which the merge list must quote or escape.
// The page widths 300, 500, 100, 250 and 120 are all different, so the widths of a merged file
// tell which pages it has and in what order.
struct MergeTest : RewritesTest {
    void SetUp() override {
        RewritesTest::SetUp();
        mkdir((dir / "m").c_str(), 0700);
        make_pdf(dir / "m/a.pdf", {{300, 400}});
        make_pdf(dir / "m/b c.pdf", {{500, 200}, {100, 150}});
        make_pdf(dir / "m/it's.pdf", {{250, 250}});
        make_pdf(dir / "m/x[1].pdf", {{120, 130}});
        vktest::write_file(dir / "m/notes.pdf", "plain text, no PDF\n");
    }
};

TEST_F(MergeTest, PagesAndSizesFollowTheList) {
    // The lists are read by shell rules: quotes, backslashes and patterns all count. "[ab]*.pdf"
    // becomes a.pdf and then "b c.pdf", the latter still one name in spite of its space, which
    // gives the widths 300, 500, 100.
    struct Case {
        const char* list;
        std::vector<double> widths; // one a page, in order
    } cases[] = {
        {"a.pdf 'b c.pdf'", {300, 500, 100}}, {"\"b c.pdf\"  a.pdf", {500, 100, 300}},
        {"it\\'s.pdf a.pdf", {250, 300}},     {"\"it's.pdf\" b\\ c.pdf", {250, 500, 100}},
        {"[ab]*.pdf", {300, 500, 100}},       {"x\\[1\\].pdf", {120}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.list);
        vk::console::clear();
        // Removed first, so that a merge that writes nothing cannot pass on the output of the case
        // before.
        unlink((dir / "m/out.pdf").c_str());
        vk::do_pdfmerge_files(c.list, "out.pdf", dir / "m");
        auto pages = pdf_pages(dir / "m/out.pdf");
        ASSERT_EQ(pages.size(), c.widths.size()) << console();
        for (std::size_t i = 0; i < pages.size(); ++i)
            EXPECT_NEAR(pages[i].w, c.widths[i], 1);
        EXPECT_TRUE(has(std::string("Merging ") + c.list + " to out.pdf.\rCurrent directory -- " +
                        dir / "m" + ".\r"))
            << console();
    }
    // The values are stored back, as a foreign reader sees them.
    EXPECT_EQ(stored(prefs(), "PDFMERGE_INFILES"), "x\\[1\\].pdf");
    EXPECT_EQ(stored(prefs(), "PDFMERGE_OUTFILE"), "out.pdf");
    EXPECT_EQ(stored(prefs(), "PDFMERGE_DIR"), dir / "m");
}

TEST_F(MergeTest, BadListsLoseNothing) {
    struct Case {
        const char* list;
        const char* says;
        // With true the files are at fault, and that comes out when the script runs. With false
        // the list itself is refused, and the "Merging" line must not appear.
        bool runs; // whether the script runs (and fails) or nothing runs at all
    } cases[] = {
        {"a.pdf missing.pdf", "was not written", true},
        {"a.pdf notes.pdf", "was not written", true},
        {"a.pdf $(touch pwned).pdf", "command substitution", false},
        {"a.pdf `touch pwned`.pdf", "command substitution", false},
        {"\"$(touch pwned)\"", "command substitution", false},
        {"a.pdf; touch pwned", "operator", false},
        {"a.pdf $NO_SUCH_VARIABLE_HERE", "undefined", false},
        {"'a.pdf", "unbalanced", false},
        {"   ", "empty", false},
    };
    // Written once for the whole table: no case may touch it, so it has to last through every one.
    vktest::write_file(dir / "m/out.pdf", "OLD");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.list);
        vk::console::clear();
        vk::do_pdfmerge_files(c.list, "out.pdf", dir / "m");
        EXPECT_TRUE(has(c.says)) << console();
        EXPECT_EQ(has("Merging "), c.runs) << console();
        EXPECT_EQ(vktest::read_file(dir / "m/out.pdf"), "OLD");
    }
    // A command run out of the list would leave this file in whatever directory it ran in, so the
    // merge folder, the test folder and the current directory are each looked at.
    EXPECT_FALSE(vktest::exists(dir / "m/pwned"));
    EXPECT_FALSE(vktest::exists(dir / "pwned"));
    EXPECT_FALSE(vktest::exists("pwned"));
}

TEST_F(MergeTest, ValuesOverTheirLimitsAreRefused) {
    settings({{"PDFMERGE_OUTFILE", "before.pdf"}});
    // 600 characters are too many for the list, and 300 in the next call are too many for the
    // output name. The stored name must stay before.pdf, so the lengths have to be checked before
    // the settings are written.
    vk::do_pdfmerge_files(std::string(600, 'a'), "out.pdf", dir / "m");
    EXPECT_TRUE(has("list of files to merge is too long")) << console();
    vk::do_pdfmerge_files("a.pdf", std::string(300, 'o'), dir / "m");
    EXPECT_TRUE(has("merge output name is too long")) << console();
    EXPECT_EQ(stored(prefs(), "PDFMERGE_OUTFILE"), "before.pdf");
    EXPECT_FALSE(has("Merging "));

    vk::console::clear();
    vk::do_pdfmerge_files("a.pdf", "out.pdf", dir / "no such folder");
    EXPECT_TRUE(has("Cannot change to the folder")) << console();
    EXPECT_FALSE(has("Merging "));
}

TEST_F(MergeTest, DialogDecidesWhetherAnythingRuns) {
    settings({{"PDFMERGE_INFILES", "a.pdf"}, {"PDFMERGE_OUTFILE", "o.pdf"}});
    // The replacement dialogs below capture nothing, so what they record and the folder they hand
    // back are kept in statics, which a lambda can use without capturing them.
    static std::string seenFiles, seenOut, folder;
    folder = dir / "m";
    // It changes the folder and then returns false, which means cancelled. The changed value must
    // be dropped, so PDFMERGE_DIR stays missing.
    vk::set_merge_dialog([](std::string& f, std::string& o, std::string& d) {
        seenFiles = f, seenOut = o, d = folder;
        return false;
    });
    vk::do_pdfmerge();
    EXPECT_EQ(seenFiles, "a.pdf");
    EXPECT_EQ(seenOut, "o.pdf");
    EXPECT_EQ(console(), "");
    EXPECT_EQ(stored(prefs(), "PDFMERGE_DIR"), "<missing>") << "a cancelled dialog stores nothing";

    vk::set_merge_dialog([](std::string& f, std::string& o, std::string& d) {
        f = "a.pdf a.pdf", o = "twice.pdf", d = folder;
        return true;
    });
    vk::do_pdfmerge();
    EXPECT_EQ(pdf_pages(dir / "m/twice.pdf").size(), 2u) << console();
    // Takes the replacement out again, so that it does not answer for the dialog in a later test.
    vk::set_merge_dialog(nullptr);
}

} // namespace
