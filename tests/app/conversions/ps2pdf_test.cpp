// PostScript and EPS to PDF with the real conversion script and Ghostscript;
// every PDF is checked with pdfinfo.
#include "app/console/output.h"
#include "app/conversions/conversions.h"
#include "app/runner/runner.h"
#include "app/runner/toolenv.h"
#include "app/settings/settings.h"
#include "app/state/state.h"
#include "platform/resfile/resfile.h"
#include "tests/support/conversion_fixture.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using vktest::TempDir;
using namespace std::string_literals;

// The defaults mean "not known": -1 pages and a size of 0 by 0 match no expected value, so a
// missing or unreadable PDF shows up as a failed comparison.
struct PageInfo {
    int pages = -1;
    double width = 0, height = 0;
};

PageInfo pdfinfo(const std::string& pdf) {
    int status = 0;
    std::string out = vktest::run("pdfinfo " + vktest::quote(pdf) + " 2>&1", &status);
    PageInfo info;
    if (status != 0) return info;
    auto p = out.find("Pages:");
    // 6 is the length of "Pages:", and atoi skips the blanks after it. In the same way 10 below is
    // the length of "Page size:"; the scan stops after the second number and ignores the unit.
    if (p != std::string::npos) info.pages = std::atoi(out.c_str() + p + 6);
    auto s = out.find("Page size:");
    if (s != std::string::npos)
        std::sscanf(out.c_str() + s + 10, "%lf x %lf", &info.width, &info.height);
    return info;
}

// Makes a small EPS with one stroked line. Header and trailer are inserted as they are, so they
// must end in the same eol as the rest. An empty header gives a file without a bounding box, which
// the refusal test relies on.
std::string eps(const std::string& eol, const std::string& header,
                const std::string& trailer = "") {
    std::string text = "%!PS-Adobe-3.0 EPSF-3.0" + eol + header + "%%EndComments" + eol +
                       "newpath 12 22 moveto 100 200 lineto 2 setlinewidth stroke" + eol + trailer +
                       "%%EOF" + eol;
    return text;
}

// A DOS EPS: 30-byte binary header, PostScript section, then a fake preview.
std::string dos_eps(const std::string& ps) {
    std::string preview(64, '\x7f');
    // Writes the lowest byte first whatever the machine's own order, so 30 becomes 1E 00 00 00.
    auto le32 = [](std::uint32_t v) {
        std::string s(4, '\0');
        for (int i = 0; i < 4; ++i)
            s[i] = char((v >> (8 * i)) & 0xff);
        return s;
    };
    std::string h = "\xC5\xD0\xD3\xC6";
    // Offset and length of the PostScript, then a pair of zeros for a section that is absent, then
    // offset and length of the preview. The sizes add up to the first offset: 4 bytes of
    // signature, six numbers of 4 and 2 closing bytes make 30. A field added here would shift both
    // offsets.
    h += le32(30) + le32(std::uint32_t(ps.size())) + le32(0) + le32(0) +
         le32(std::uint32_t(30 + ps.size())) + le32(std::uint32_t(preview.size())) + "\xff\xff";
    return h + ps + preview;
}

struct Ps2PdfTest : vktest::ConversionTest {};

TEST_F(Ps2PdfTest, EpsPageIsTheBoundingBox) {
    struct Case {
        const char* name;
        std::string bytes;
        // The expected page is the box's extent and not its upper corner: 10 20 110 220 gives 100
        // by 200, and 10.5 20.5 109.5 219.5 gives 99 by 199. For "atend" the numbers come from the
        // trailer, 50 by 60.
        double w, h;
    } cases[] = {
        {"lf", eps("\n", "%%BoundingBox: 10 20 110 220\n"), 100, 200},
        {"cr", eps("\r", "%%BoundingBox: 10 20 110 220\r"), 100, 200},
        {"crlf", eps("\r\n", "%%BoundingBox: 10 20 110 220\r\n"), 100, 200},
        {"atend", eps("\n", "%%BoundingBox: (atend)\n", "%%Trailer\n%%BoundingBox: 0 0 50 60\n"),
         50, 60},
        {"hires first",
         eps("\n", "%%HiResBoundingBox: 10.5 20.5 109.5 219.5\n%%BoundingBox: 10 20 110 220\n"), 99,
         199},
        {"long dsc line",
         eps("\n", "%%Title: " + std::string(25000, 't') + "\n%%BoundingBox: 0 0 72 36\n"), 72, 36},
        {"dos header", dos_eps(eps("\n", "%%BoundingBox: 5 5 105 55\n")), 100, 50},
    };
    for (const Case& c : cases) {
        std::string in = dir / (std::string(c.name) + ".eps");
        vktest::write_file(in, c.bytes);
        vk::console::clear();
        // With a null output name the PDF is expected beside the input, under the same name with
        // .pdf.
        vk::epstopdf(in.c_str(), nullptr);
        PageInfo info = pdfinfo(dir / (std::string(c.name) + ".pdf"));
        EXPECT_EQ(info.pages, 1) << c.name << "\n" << console();
        EXPECT_NEAR(info.width, c.w, 1.0) << c.name;
        EXPECT_NEAR(info.height, c.h, 1.0) << c.name;
        EXPECT_TRUE(
            has("Converting " + in + " to " + dir / (std::string(c.name) + ".pdf") + ".\r"));
        EXPECT_TRUE(has("\rProcessing complete.\rElapsed time = ")) << c.name;
        // The work files are looked for after each case, since a leftover from one could be picked
        // up by the next.
        EXPECT_FALSE(vktest::exists(vk::tmpPath + "/tmp1.eps")) << "temporary EPS left behind";
        EXPECT_FALSE(vktest::exists(vk::worksheet));
    }
}

TEST_F(Ps2PdfTest, PostScriptKeepsItsPages) {
    std::string in = dir / "two pages.ps";
    vktest::write_file(in,
                       "%!PS\n/Times-Roman findfont 20 scalefont setfont\n"
                       "72 700 moveto (one) show showpage\n72 700 moveto (two) show showpage\n");
    vk::do_ps2pdf(in.c_str());
    EXPECT_EQ(pdfinfo(dir / "two pages.pdf").pages, 2) << console();
    // The "-" sends the text to standard output. Finding "two" shows that the second page has its
    // contents and is not just counted.
    std::string text = vktest::run("pdftotext " + vktest::quote(dir / "two pages.pdf") + " -");
    EXPECT_NE(text.find("two"), std::string::npos);
}

TEST_F(Ps2PdfTest, HostileNamesConvertAndRunNothing) {
    // Each name holds something a shell or an option parser would act on if it were passed without
    // quoting: a quote, command substitution in both spellings, a newline, a leading dash, a
    // semicolon and an ampersand.
    const char* names[] = {"it's.ps",       "$(touch pwned).ps", "`touch pwned`.eps",
                           "new\nline.eps", "-leading.ps",       "semi;colon & amp.eps"};
    for (const char* n : names) {
        std::string in = dir / n;
        // The ending chooses the entry point, so both routes meet awkward names.
        bool isEps = std::string(n).ends_with(".eps");
        vktest::write_file(in, isEps ? eps("\n", "%%BoundingBox: 0 0 40 30\n")
                                     : "%!PS\n0 0 moveto 100 100 lineto stroke showpage\n");
        if (isEps)
            vk::epstopdf(in.c_str(), nullptr);
        else
            vk::do_ps2pdf(in.c_str());
        std::string out = vk::derive_output(in, ".pdf");
        EXPECT_EQ(pdfinfo(out).pages, 1) << n << "\n" << console();
    }
    // A substituted touch would create the file in whatever folder the shell was in, so both the
    // test's folder and the current one are looked at.
    EXPECT_FALSE(vktest::exists(dir / "pwned"));
    EXPECT_FALSE(vktest::exists("pwned"));
}

TEST_F(Ps2PdfTest, FailingGhostscriptKeepsTheOldOutput) {
    std::string in = dir / "broken.ps";
    vktest::write_file(in, "%!PS\n/notanoperator_at_all load exec\nshowpage\n");
    // These three bytes are no PDF, so even a partial write by the failing run would show in the
    // comparison below.
    vktest::write_file(dir / "broken.pdf", "OLD");
    vk::do_ps2pdf(in.c_str());
    EXPECT_TRUE(has("An error occurred when running gs.script.")) << console();
    EXPECT_TRUE(has("undefined")) << "Ghostscript's own message reaches the console";
    EXPECT_TRUE(
        has(dir / "broken.pdf" + " was not written; the older file is kept.\rProcessing failed.\r"))
        << console();
    EXPECT_FALSE(has("Processing complete."));
    EXPECT_EQ(vktest::read_file(dir / "broken.pdf"), "OLD");
    // The failure must be readable by the program as well as printed, since a caller cannot rely
    // on the console text.
    EXPECT_TRUE(vk::last_run_failed());
}

// A typo in a figure: Ghostscript's own words stand again beside the
// verdict, however many lines of its stack dump came before.
TEST_F(Ps2PdfTest, TyposCauseStandsBesideTheVerdict) {
    std::string in = dir / "typo.ps";
    vktest::write_file(in, "%!PS\n/Helvetica findfont 12 scalefont setfont\n"
                           "72 72 moveto (Hi) shwo\nshowpage\n");
    vk::do_ps2pdf(in.c_str());
    // One unbroken string is searched for, so nothing may come between the cause and the verdict.
    // It begins at the semicolon, which leaves the wording before it open. No older PDF exists
    // here, so the verdict lacks the words about keeping one.
    EXPECT_TRUE(has("; its messages are above.\rCause: Error: /undefined in shwo\r" +
                    dir / "typo.pdf" + " was not written.\rProcessing failed.\r"))
        << console();
}

TEST_F(Ps2PdfTest, BadEpsInputsAreRefusedClearly) {
    vktest::write_file(dir / "nobox.eps", eps("\n", ""));
    vktest::write_file(dir / "nobox.pdf", "OLD");
    vk::epstopdf((dir / "nobox.eps").c_str(), nullptr);
    EXPECT_TRUE(has("Bounding Box comment not found in " + dir / "nobox.eps" + "!\r"));
    EXPECT_EQ(vktest::read_file(dir / "nobox.pdf"), "OLD");

    vk::console::clear();
    vk::epstopdf((dir / "absent.eps").c_str(), nullptr);
    // Compares the whole console, so a missing input must give this single line and nothing from a
    // script.
    EXPECT_EQ(console(), dir / "absent.eps" + ": File not found!\r");

    // Truncated in the middle of the drawing: Ghostscript complains, the run
    // says so, no PDF is left half-written.
    vk::console::clear();
    std::string full = eps("\n", "%%BoundingBox: 0 0 100 100\n");
    // Adding 3 keeps "lin" of "lineto": the file stops inside an operator, after its two operands,
    // and has no %%EOF.
    vktest::write_file(dir / "cut.eps", full.substr(0, full.find("lineto") + 3));
    vk::epstopdf((dir / "cut.eps").c_str(), nullptr);
    // Either outcome is accepted, but the console and the disk must agree: a PDF goes with
    // "complete" and has one page, no PDF goes with "failed".
    if (vktest::exists(dir / "cut.pdf")) {
        EXPECT_TRUE(has("Processing complete.")) << console();
        EXPECT_EQ(pdfinfo(dir / "cut.pdf").pages, 1);
    } else {
        EXPECT_TRUE(has("Processing failed.")) << console();
    }
}

// Nothing to convert, or no page to make of the box: refused in one line
// before Ghostscript runs, and the older PDF is kept byte for byte.
struct Unconvertible {
    const char* name;
    // A std::string because one case consists of NUL bytes, which a C string could not carry.
    std::string bytes;
    // Ends in the console's CR; the batch test swaps it for a newline before it searches the
    // program's output.
    const char* says;
};

const std::vector<Unconvertible>& unconvertible() {
    // Shared by the in-process test and the batch test, so a case added here must hold for both.
    // The sizes in the messages are upper minus lower corner: 0 0 100 0 gives 100 by 0, and 100
    // 100 0 0 gives -100 by -100.
    static const std::vector<Unconvertible> cases = {
        {"empty.ps", "", " is empty; nothing was converted.\r"},
        {"nuls.ps", std::string(70000, '\0'),
         " holds nothing but NUL bytes; nothing was converted.\r"},
        {"empty.eps", "", " is empty; nothing was converted.\r"},
        {"flat.eps", eps("\n", "%%BoundingBox: 0 0 100 0\n"),
         " has no area (100 by 0 points); nothing was converted.\r"},
        {"inverted.eps",
         eps("\r\n", "%%BoundingBox: (atend)\r\n", "%%Trailer\r\n%%BoundingBox: 100 100 0 0\r\n"),
         " has no area (-100 by -100 points); nothing was converted.\r"},
    };
    return cases;
}

// The s suffix keeps the NUL and the byte after it. Without it the string would end at the
// newline, and a copy cut at a NUL would go unnoticed.
const std::string kOldPdf = "%PDF-1.4 an older figure\n\0\xff"s;

TEST_F(Ps2PdfTest, EmptyInputsAndBoxesWithoutAreaAreRefused) {
    for (const Unconvertible& c : unconvertible()) {
        SCOPED_TRACE(c.name);
        vk::console::clear();
        const std::string in = dir / c.name, out = vk::derive_output(in, ".pdf");
        vktest::write_file(in, c.bytes);
        // empty.ps and empty.eps share the output empty.pdf, so the old contents are written again
        // for each case.
        vktest::write_file(out, kOldPdf);
        vk::do_ps2pdf1(in.c_str(), out.c_str());
        EXPECT_TRUE(has(c.says)) << console();
        EXPECT_FALSE(has("Processing complete.")) << "no script ran";
        EXPECT_EQ(vktest::read_file(out), kOldPdf);
        expect_clean();
    }
    // The dropped file's route.
    vk::console::clear();
    // Uses empty.ps and empty.pdf as the loop left them, so this step has to stay after it.
    vk::do_ps2pdf((dir / "empty.ps").c_str());
    EXPECT_EQ(console(), dir / "empty.ps" + " is empty; nothing was converted.\r");
    EXPECT_EQ(vktest::read_file(dir / "empty.pdf"), kOldPdf);
}

TEST_F(Ps2PdfTest, UnwritableOutputFolderIsReported) {
    std::string in = dir / "a.ps";
    vktest::write_file(in, "%!PS\nshowpage\n");
    // /dev/null is a device and not a folder, so nothing can be created below it, not even by
    // root.
    vk::do_ps2pdf2(in.c_str(), "/dev/null/sub/a.pdf");
    EXPECT_TRUE(has("An error occurred when running gs.script.")) << console();
}

TEST_F(Ps2PdfTest, AppleRouteWithoutPstopdfSaysSo) {
    settings({{"APPLE_PDF_STR", "1"}});
    // The search path is cut down to the bundle's tools and the system folders, so that a pstopdf
    // installed elsewhere is not found.
    setenv("PATH", (vk::contentsPath + "/Resources/bin:/usr/bin:/bin").c_str(), 1);
    std::string in = dir / "a.ps";
    vktest::write_file(in, "%!PS\nshowpage\n");
    vk::do_ps2pdf(in.c_str());
    EXPECT_TRUE(has("pstopdf")) << console();
    EXPECT_TRUE(has("An error occurred when running gs.script."));
    EXPECT_TRUE(has("(its tool: pstopdf)"));
    EXPECT_TRUE(has(dir / "a.pdf" + " was not written.\rProcessing failed.\rElapsed time = "))
        << console();
    EXPECT_FALSE(vktest::exists(dir / "a.pdf"));
    EXPECT_TRUE(has("\rCause: gs.script: pstopdf: Apple's converter is not installed"));
    EXPECT_EQ(vk::unixTool, "pstopdf");
}

TEST_F(Ps2PdfTest, OutputThatWouldReplaceTheInputIsRefused) {
    std::string in = dir / "already.pdf";
    vktest::write_file(in, "%PDF-1.4 not really");
    // The derived name of a .pdf input is the input itself, so converting would destroy the
    // source.
    vk::do_ps2pdf(in.c_str());
    EXPECT_TRUE(has("Not converting " + in));
    EXPECT_EQ(vktest::read_file(in), "%PDF-1.4 not really");
}

TEST_F(Ps2PdfTest, OutputNameIsCutInTheFileNameOnly) {
    // The third case has a dot in the folder but none in the file name: cutting at the last dot of
    // the whole path would give "/x.pdf". The fourth loses its last ending and keeps the inner
    // dot.
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {{"/x/fig.ps", "/x/fig.pdf"},
                 {"/x/fig", "/x/fig.pdf"},
                 {"/x.y/fig", "/x.y/fig.pdf"},
                 {"/x/a.b.eps", "/x/a.b.pdf"}};
    for (const Case& c : cases)
        EXPECT_EQ(vk::derive_output(c.in, ".pdf"), c.out);
}

TEST(Batch, LaunchArgumentsConvertEachAndTellFailure) {
    TempDir dir;
    std::string app = std::string(VK_BINARY_DIR) + "/Vellumkit.app/Contents/MacOS/Vellumkit";
    // Settings and runtime files go to the temporary folder, so the user's own configuration
    // cannot change the result.
    std::string env = "env XDG_CONFIG_HOME=" + vktest::quote(dir / "cfg") +
                      " XDG_RUNTIME_DIR=" + vktest::quote(dir.path()) + " ";
    vktest::write_file(dir / "it's a $(touch pwned).eps",
                       eps("\n", "%%BoundingBox: 0 0 200 100\n"));
    vktest::write_file(dir / "b.ps", "%!PS\nshowpage\n");
    int status = -1;
    std::string out = vktest::run(env + vktest::quote(app) + " --batch " +
                                      vktest::quote(dir / "it's a $(touch pwned).eps") + " " +
                                      vktest::quote(dir / "b.ps") + " 2>&1",
                                  &status);
    EXPECT_EQ(status, 0) << out;
    PageInfo info = pdfinfo(dir / "it's a $(touch pwned).pdf");
    EXPECT_NEAR(info.width, 200, 1);
    EXPECT_EQ(pdfinfo(dir / "b.pdf").pages, 1);
    // In batch mode the message stands between newlines, where the console tests above look for
    // CR.
    EXPECT_NE(out.find("\nProcessing complete.\n"), std::string::npos) << out;
    EXPECT_FALSE(vktest::exists(dir / "pwned"));

    // Without a display the window cannot open; the user is pointed to --batch.
    out = vktest::run("env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM " + vktest::quote(app) +
                          " " + vktest::quote(dir / "b.ps") + " 2>&1",
                      &status);
    // The exit statuses this test expects are 0 when the files were converted, 1 when a conversion
    // failed and 2 when the arguments or the missing display stop the program first.
    EXPECT_EQ(status, 2);
    EXPECT_NE(out.find("use --batch"), std::string::npos) << out;

    // A file named like an option is read as one; after -- every word is a
    // file, one at a time or in parallel; the usage error says so.
    vktest::write_file(dir / "-j.eps", eps("\n", "%%BoundingBox: 0 0 30 20\n"));
    vktest::write_file(dir / "-j2", "%!PS\nshowpage\n");
    // Changing to the folder allows bare names. With a path in front, "-j.eps" would no longer
    // begin with a dash and could not be mistaken for an option.
    const std::string here = "cd " + vktest::quote(dir.path()) + " && " + env + vktest::quote(app);
    out = vktest::run(here + " --batch -j.eps 2>&1", &status);
    EXPECT_EQ(status, 2) << out;
    EXPECT_NE(out.find("to convert the file -j.eps, write -- before it"), std::string::npos) << out;
    for (const char* args : {"--batch -- -j.eps", "--batch -j 2 -- -j.eps -j2"}) {
        SCOPED_TRACE(args);
        // Both rounds make the same PDF, so the first one's result is removed to make the second
        // prove itself.
        unlink((dir / "-j.pdf").c_str());
        out = vktest::run(here + " " + args + " 2>&1", &status);
        EXPECT_EQ(status, 0) << out;
        EXPECT_NEAR(pdfinfo(dir / "-j.pdf").width, 30, 1) << out;
    }
    // Only the parallel form names this file. It looks like "-j 2" written together and has no
    // ending, so .pdf is added to the full name.
    EXPECT_EQ(pdfinfo(dir / "-j2.pdf").pages, 1);

    vktest::write_file(dir / "bad.ps", "%!PS\n/nosuchthing load\n");
    out = vktest::run(
        env + vktest::quote(app) + " --batch " + vktest::quote(dir / "bad.ps") + " 2>&1", &status);
    EXPECT_EQ(status, 1) << out;

    // Each file with nothing to convert fails the batch and keeps its older PDF.
    for (const Unconvertible& c : unconvertible()) {
        SCOPED_TRACE(c.name);
        vktest::write_file(dir / c.name, c.bytes);
        const std::string pdf = vk::derive_output(dir / c.name, ".pdf");
        vktest::write_file(pdf, kOldPdf);
        out = vktest::run(env + vktest::quote(app) + " --batch " + vktest::quote(dir / c.name) +
                              " 2>&1",
                          &status);
        EXPECT_EQ(status, 1) << out;
        std::string said = c.says;
        // Turns the closing CR into the newline that batch output uses; the rest of the message is
        // the same on both routes.
        said.back() = '\n';
        EXPECT_NE(out.find(dir / c.name + said), std::string::npos) << out;
        EXPECT_EQ(vktest::read_file(pdf), kOldPdf);
    }
}

// The options that answer at once, in the installed command's name; no
// window and no bus are needed for them.
TEST(CommandLine, VersionUsageAndUnknownOptions) {
    std::string app = std::string(VK_BINARY_DIR) + "/Vellumkit.app/Contents/MacOS/Vellumkit";
    struct Case {
        const char* args;
        int status;
        // Just the beginning is compared, so the rest of the usage text may change freely. --help
        // and a --batch without files begin alike and differ in status, 0 against 2.
        const char* starts;
    } cases[] = {
        {"--version", 0, "vellumkit " VK_PROJECT_VERSION "\n"},
        {"--help", 0, "usage: vellumkit [FILE...]\n"},
        {"--batch", 2, "usage: vellumkit [FILE...]\n"},
        {"--frobnicate", 2, "vellumkit: unknown option --frobnicate\n"},
    };
    for (const Case& c : cases) {
        int status = -1;
        // Both display variables are removed, so an option that tried to open a window first would
        // fail here. The arguments are added unquoted, which suits the plain words in the table.
        std::string out = vktest::run("env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM " +
                                          vktest::quote(app) + " " + c.args + " 2>&1",
                                      &status);
        EXPECT_EQ(status, c.status) << c.args;
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test.
        EXPECT_EQ(out.rfind(c.starts, 0), 0u) << c.args << ": " << out;
    }
}

} // namespace
