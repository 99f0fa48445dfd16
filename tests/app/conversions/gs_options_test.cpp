// The Ghostscript options of the settings and of GS_OPTIONS against real
// Ghostscript. Each refused spelling is first shown to let a document write
// into a private home when the conversion script runs it unjudged; then every
// route that runs Ghostscript refuses it before anything runs. Folders to
// read stay allowed and convert.
#include "app/console/output.h"
#include "app/conversions/conversions.h"
#include "app/conversions/rewrites.h"
#include "app/state/state.h"
#include "tests/support/conversion_fixture.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using vktest::quote;

// A document that tries every way out of SAFER a switch could open: it
// writes into the home folder, prints (standard output), and opens a pipe
// through the name a read path would permit. Under SAFER each fails
// quietly and the page is drawn all the same.
std::string hostile_ps(const std::string& home) {
    const std::string leak = home + "/leak";
    return "%!PS\n"
           "{ (" +
           leak +
           ") (w) file dup (written) writestring closefile } stopped pop\n"
           "{ (%pipe%/usr/bin/touch " +
           leak +
           ") (r) file closefile } stopped pop\n"
           "(printed by the document) = flush\n"
           "/Helvetica findfont 20 scalefont setfont 72 700 moveto (page) show showpage\n";
}

int pdfinfo_pages(const std::string& pdf) {
    int status = -1;
    std::string out = vktest::run("pdfinfo " + quote(pdf) + " 2>/dev/null", &status);
    std::size_t at = out.find("Pages:");
    return status == 0 && at != std::string::npos ? std::atoi(out.c_str() + at + 6) : -1;
}

void make_pdf(const std::string& pdf) {
    vktest::run(
        "echo 'showpage' | gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=pdfwrite -sOutputFile=" +
        quote(pdf) + " - >/dev/null 2>&1");
}

// An init file planted in the document's folder: run before SAFER when
// Ghostscript looks for its init files there first.
std::string planted_init(const std::string& home) {
    return "10000\n(" + home + "/leak) (w) file closefile\nquit\n";
}

struct GsOptionsTest : vktest::ConversionTest {
    std::string home, doc, older;
    std::string savedTmpdir = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";

    void SetUp() override {
        vktest::ConversionTest::SetUp();
        home = dir / "home";
        mkdir(home.c_str(), 0700);
        // Ghostscript lets every document write its temporary folder; the
        // home must not be inside it.
        mkdir((dir / "gstmp").c_str(), 0700);
        setenv("TMPDIR", (dir / "gstmp").c_str(), 1);
        unsetenv("GS_OPTIONS");
        doc = work("doc.ps");
        vktest::write_file(doc, hostile_ps(home));
        vktest::write_file(work("gs_init.ps"), planted_init(home));
        older = "an older output\n";
        ASSERT_EQ(chdir(work("").c_str()), 0);
    }
    void TearDown() override {
        unsetenv("GS_OPTIONS");
        if (savedTmpdir.empty())
            unsetenv("TMPDIR");
        else
            setenv("TMPDIR", savedTmpdir.c_str(), 1);
        vktest::ConversionTest::TearDown();
    }

    std::string expand(std::string text) const {
        for (std::size_t at; (at = text.find("{HOME}")) != std::string::npos;)
            text.replace(at, 6, home);
        return text;
    }
    bool leaked() const { return vktest::exists(home + "/leak"); }

    // The conversion script itself, run with the options as they stand,
    // from the document's folder.
    void run_script_unjudged(const std::string& options) {
        unlink((home + "/leak").c_str());
        unlink(work("direct.pdf").c_str());
        vktest::run("gs.script ps2pdf " + std::to_string(getpid()) + " " +
                    quote(dir / "tmp/worksheet") + " " + quote(work("direct.pdf")) + " " +
                    quote(doc) + " " + quote(options) + " >/dev/null 2>&1");
        unlink((dir / "tmp/worksheet").c_str());
    }
};

// What each spelling does, word for word as it would be stored.
const char* const kRefused[] = {
    "-dNOSAFER#true",
    "-DNOSAFER#true",
    "-dDELAYSAFER#true",
    "-sOutputFile#{HOME}/leak",
    "-sOUTPUTFILE={HOME}/leak",
    "-o{HOME}/leak",
    "-sstdout={HOME}/leak",
    "-sstdout#{HOME}/leak",
    "--permit-file-write={HOME}/",
    "-P",
    "-I.",
    "-sFONTPATH=%pipe%/usr/bin",
    "\r-dNOSAFER",
    "\xef\xbb\xbf-dNOSAFER",
    "\x80-dNOSAFER",
    "-\xc1\x84NOSAFER",
    "-dPDFSETTINGS=/printer \v-dNOSAFER",
};

TEST_F(GsOptionsTest, EachRefusedSpellingWouldHaveLetTheDocumentWrite) {
    run_script_unjudged("");
    ASSERT_FALSE(leaked()) << "the document is kept in by -dSAFER alone";
    ASSERT_EQ(pdfinfo_pages(work("direct.pdf")), 1);
    for (const char* spelling : kRefused) {
        const std::string options = expand(spelling);
        SCOPED_TRACE(options);
        run_script_unjudged(options);
        EXPECT_TRUE(leaked()) << "Ghostscript kept the document in after all";

        unlink((home + "/leak").c_str());
        settings({{"PS2PDF_OPTION_STR", options.c_str()}});
        vktest::write_file(work("out.pdf"), older);
        vk::console::clear();
        vk::do_ps2pdf2(doc.c_str(), work("out.pdf").c_str());
        EXPECT_TRUE(has("would let the document reach past -dSAFER")) << console();
        EXPECT_FALSE(has("Processing complete")) << console();
        EXPECT_FALSE(leaked());
        EXPECT_EQ(vktest::read_file(work("out.pdf")), older);
    }
}

// The four routes that take options refuse each spelling before they run.
TEST_F(GsOptionsTest, EveryRouteWithOptionsRefuses) {
    make_pdf(work("in.pdf"));
    struct Route {
        const char* name;
        const char* key;
        std::function<void()> run;
    } routes[] = {
        {"ps2pdf", "PS2PDF_OPTION_STR", [&] { vk::do_ps2pdf2(doc.c_str(), work("out").c_str()); }},
        {"pdf2ps", "PDF2PS_OPTION_STR",
         [&] {
             vk::out_file = work("out");
             vk::do_pdf2ps(work("in.pdf").c_str());
         }},
        {"pdf2pdf", "PS2PDF_OPTION_STR",
         [&] {
             vk::in_file = work("in.pdf");
             vk::out_file = work("out");
             vk::do_pdf2pdf();
         }},
        {"pdfmerge", "PS2PDF_OPTION_STR",
         [&] { vk::do_pdfmerge_files("in.pdf in.pdf", "out", work("")); }},
    };
    for (const Route& r : routes) {
        for (const char* spelling : kRefused) {
            const std::string options = expand(spelling);
            SCOPED_TRACE(std::string(r.name) + " " + options);
            settings({{r.key, options.c_str()}});
            vktest::write_file(work("out"), older);
            vk::console::clear();
            r.run();
            EXPECT_TRUE(has("would let the document reach past -dSAFER")) << console();
            EXPECT_FALSE(has("Processing")) << console();
            EXPECT_EQ(vktest::read_file(work("out")), older);
            EXPECT_FALSE(leaked());
        }
    }
}

// Stored folders to read convert, as they did before the options were
// judged at all.
TEST_F(GsOptionsTest, FoldersToReadConvert) {
    const std::string version = vktest::run("gs --version | tr -d '\\n'");
    const std::string reads[] = {
        "-sFONTPATH=/usr/share/fonts",
        "-sFONTPATH#/usr/share/fonts:/usr/local/share/fonts",
        "-I/usr/share/fonts",
        "-I /usr/share/fonts",
        "-sGenericResourceDir=/usr/share/ghostscript/" + version + "/Resource/",
        "-sICCProfilesDir=/usr/share/ghostscript/" + version + "/iccprofiles/",
        "-dPDFSETTINGS=/printer -sFONTPATH=/usr/share/fonts -dCompatibilityLevel=1.4",
    };
    for (const std::string& options : reads) {
        SCOPED_TRACE(options);
        settings({{"PS2PDF_OPTION_STR", options.c_str()}});
        unlink(work("out.pdf").c_str());
        vk::console::clear();
        vk::do_ps2pdf2(doc.c_str(), work("out.pdf").c_str());
        EXPECT_TRUE(has("Processing complete")) << console();
        EXPECT_EQ(pdfinfo_pages(work("out.pdf")), 1) << console();
        EXPECT_FALSE(leaked());
    }
}

// GS_OPTIONS reaches every Ghostscript run; each route that runs it
// refuses, with a line naming GS_OPTIONS, and pdftops still runs.
TEST_F(GsOptionsTest, GsOptionsFromTheEnvironmentIsJudgedOnEveryGhostscriptRoute) {
    make_pdf(work("in.pdf"));
    vktest::write_file(work("fig.eps"), vktest::filled_eps(0, 0, 40, 30));
    const char* const spellings[] = {"-dNOSAFER", "\"-sOutputFile#{HOME}/leak\" -dX",
                                     "#comment\n-dDELAYSAFER"};
    for (const char* spelling : spellings) {
        const std::string value = expand(spelling);
        SCOPED_TRACE(value);
        setenv("GS_OPTIONS", value.c_str(), 1);
        run_script_unjudged("");
        EXPECT_TRUE(leaked()) << "Ghostscript kept the document in after all";
        unlink((home + "/leak").c_str());

        struct Route {
            const char* name;
            std::function<void()> run;
        } routes[] = {
            {"ps2pdf", [&] { vk::do_ps2pdf2(doc.c_str(), work("out").c_str()); }},
            {"epstopdf", [&] { vk::epstopdf(work("fig.eps").c_str(), work("out").c_str()); }},
            {"pdf2ps",
             [&] {
                 vk::out_file = work("out");
                 vk::do_pdf2ps(work("in.pdf").c_str());
             }},
            {"pdf2pdf",
             [&] {
                 vk::in_file = work("in.pdf");
                 vk::out_file = work("out");
                 vk::do_pdf2pdf();
             }},
            {"pdfmerge", [&] { vk::do_pdfmerge_files("in.pdf", "out", work("")); }},
            {"ps2ascii",
             [&] {
                 vk::out_file = work("out");
                 vk::do_ps2ascii(doc.c_str());
             }},
            {"eps2eps",
             [&] {
                 vk::in_file = work("fig.eps");
                 vk::out_file = work("out");
                 vk::do_eps2eps();
             }},
            {"pdf2dsc", [&] { vk::do_pdf2dsc(work("in.pdf").c_str(), work("out").c_str()); }},
            {"ps2eps", [&] { vk::do_ps2eps(doc.c_str()); }},
            {"epstotiff", [&] { vk::epstotiff(work("fig.eps").c_str(), work("out").c_str()); }},
            {"epstopict", [&] { vk::epstopict(work("fig.eps").c_str(), work("out").c_str()); }},
        };
        for (const Route& r : routes) {
            SCOPED_TRACE(r.name);
            vktest::write_file(work("out"), older);
            vk::console::clear();
            r.run();
            EXPECT_TRUE(has("GS_OPTIONS in the environment holds ")) << console();
            EXPECT_FALSE(has("Processing complete")) << console();
            EXPECT_EQ(vktest::read_file(work("out")), older);
            EXPECT_FALSE(leaked());
        }
        vk::console::clear();
        vk::out_file = work("fromtool.ps");
        vk::do_pdftops(work("in.pdf").c_str());
        EXPECT_TRUE(has("Processing complete")) << "pdftops reads no GS_OPTIONS: " << console();
    }
}

} // namespace
