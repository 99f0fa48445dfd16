// What every conversion route promises about the file it writes: it is
// never one of its inputs, a read-only older file stays, a companion that
// cannot follow keeps the older file, and a full disk is a failure.
#include "app/console/output.h"
#include "app/conversions/conversions.h"
#include "app/conversions/rewrites.h"
#include "app/eps/eps.h"
#include "app/runner/runner.h"
#include "app/settings/settings.h"
#include "app/state/state.h"
#include "platform/files/files.h"
#include "platform/forks/forks.h"
#include "tests/support/conversion_fixture.h"

#include <gtest/gtest.h>

#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using vktest::quote;

struct Route {
    const char* name;
    const char* inExt;  // what it reads
    const char* outExt; // what it writes
    bool derived;       // the output is the input's name with outExt
    std::function<void(const std::string& in, const std::string& out)> run;
};

const Route kRoutes[] = {
    {"ps2pdf", ".ps", ".pdf", false,
     [](auto& i, auto& o) { vk::do_ps2pdf2(i.c_str(), o.c_str()); }},
    {"epstopdf", ".eps", ".pdf", false,
     [](auto& i, auto& o) { vk::epstopdf(i.c_str(), o.c_str()); }},
    {"epstotiff", ".eps", ".tiff", false,
     [](auto& i, auto& o) { vk::epstotiff(i.c_str(), o.c_str()); }},
    {"epstopict", ".eps", ".pict", false,
     [](auto& i, auto& o) { vk::epstopict(i.c_str(), o.c_str()); }},
    {"ps2eps", ".ps", ".eps", true, [](auto& i, auto&) { vk::do_ps2eps(i.c_str()); }},
    {"ps2pict", ".ps", ".pict", true, [](auto& i, auto&) { vk::do_ps2pict(i.c_str()); }},
    {"pdf2ps", ".pdf", ".ps", false,
     [](auto& i, auto& o) {
         vk::out_file = o;
         vk::do_pdf2ps(i.c_str());
     }},
    {"pdftops", ".pdf", ".ps", false,
     [](auto& i, auto& o) {
         vk::out_file = o;
         vk::do_pdftops(i.c_str());
     }},
    {"pdf2pdf", ".pdf", ".pdf", false,
     [](auto& i, auto& o) {
         vk::in_file = i;
         vk::out_file = o;
         vk::do_pdf2pdf();
     }},
    {"eps2eps", ".eps", ".eps", false,
     [](auto& i, auto& o) {
         vk::in_file = i;
         vk::out_file = o;
         vk::do_eps2eps();
     }},
    {"ps2ascii", ".ps", ".txt", false,
     [](auto& i, auto& o) {
         vk::out_file = o;
         vk::do_ps2ascii(i.c_str());
     }},
    {"pdf2dsc", ".pdf", ".dsc", false,
     [](auto& i, auto& o) { vk::do_pdf2dsc(i.c_str(), o.c_str()); }},
    {"quirepix", ".pdf", ".pict", false,
     [](auto& i, auto& o) { vk::do_quirepix(i.c_str(), o.c_str()); }},
    {"pdfmerge", ".pdf", ".pdf", false,
     [](auto& i, auto& o) {
         vk::do_pdfmerge_files(vk::files::name_of(i), vk::files::name_of(o),
                               vk::files::folder_of(o));
     }},
};

struct OutputsTest : vktest::ConversionTest {
    // A small document of the kind the extension names.
    void make_input(const std::string& path, const std::string& ext) {
        const std::string page = "%!PS\n/Helvetica findfont 20 scalefont setfont\n72 72 moveto "
                                 "(Hello) show showpage\n";
        if (ext == ".eps") {
            vktest::write_file(path, vktest::filled_eps(10, 10, 60, 40));
        } else if (ext == ".pdf") {
            ASSERT_TRUE(vktest::pdf_from_ps(path, page)) << path;
        } else {
            vktest::write_file(path, page);
        }
    }
};

// A read-only older output is refused with one line before anything runs;
// it keeps its bytes, its mode and its companion.
TEST_F(OutputsTest, ReadOnlyOlderOutputIsLeftAsItIs) {
    for (const Route& r : kRoutes) {
        SCOPED_TRACE(r.name);
        vk::console::clear();
        const std::string in = work(std::string("ro-") + r.name + r.inExt);
        const std::string out = r.derived ? vk::derive_output(in, r.outExt)
                                          : work(std::string("ro-") + r.name + "-out" + r.outExt);
        make_input(in, r.inExt);
        vktest::write_file(out, "read-only older output\n");
        vktest::write_file(vk::forks::companion_path(out), "its companion");
        chmod(out.c_str(), 0444);
        r.run(in, out);
        // The merge names its files as the list does, in its folder.
        EXPECT_EQ(count(vk::files::name_of(out) + " is read-only; it was left as it is."), 1)
            << console();
        EXPECT_FALSE(has("Processing")) << console();
        EXPECT_EQ(vktest::read_file(out), "read-only older output\n");
        struct stat st {};
        stat(out.c_str(), &st);
        EXPECT_EQ(st.st_mode & 07777, 0444u);
        EXPECT_EQ(vktest::read_file(vk::forks::companion_path(out)), "its companion");
        expect_clean();
    }
}

// The output is the input itself, by its name, through a symbolic link or
// through a hard link: refused on every route, the input unchanged.
TEST_F(OutputsTest, InputIsNeverItsOwnOutput) {
    for (const Route& r : kRoutes) {
        for (const char* how : {"name", "symlink", "hardlink"}) {
            SCOPED_TRACE(std::string(r.name) + " by " + how);
            vk::console::clear();
            const bool byName = std::string(how) == "name";
            // By name, the input bears the output's extension, so that a
            // derived output is the input too.
            const std::string in =
                work(std::string("self-") + r.name + "-" + how + (byName ? r.outExt : r.inExt));
            make_input(in, r.inExt);
            const std::string original = vktest::read_file(in);
            std::string out = in;
            if (!byName) {
                out = r.derived
                          ? vk::derive_output(in, r.outExt)
                          : work(std::string("self-") + r.name + "-" + how + "-out" + r.outExt);
                if (std::string(how) == "symlink")
                    ASSERT_EQ(symlink(in.c_str(), out.c_str()), 0);
                else
                    ASSERT_EQ(link(in.c_str(), out.c_str()), 0);
            }
            r.run(in, out);
            EXPECT_TRUE(has("would replace the file itself")) << console();
            EXPECT_FALSE(has("Processing")) << console();
            EXPECT_EQ(vktest::read_file(in), original);
            if (!byName) unlink(out.c_str());
            expect_clean();
        }
    }
}

// The output's companion cannot be written (a folder holds its place): the
// run fails and "the older file is kept" is true.
TEST_F(OutputsTest, CompanionThatCannotBeWrittenKeepsTheOlderFile) {
    struct Case {
        const char* name;
        const char* in;
        const char* out;
        std::function<void(const std::string&, const std::string&)> run;
    } cases[] = {
        {"epstopict", "fig.eps", "fig.pict",
         [](auto& i, auto& o) { vk::epstopict(i.c_str(), o.c_str()); }},
        {"ps2eps", "page.ps", "page.eps", [](auto& i, auto&) { vk::do_ps2eps(i.c_str()); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vk::console::clear();
        make_input(work(c.in), vk::has_extension(c.in, ".eps") ? ".eps" : ".ps");
        vktest::write_file(work(c.out), "older output\n");
        mkdir(vk::forks::companion_path(work(c.out)).c_str(), 0755);
        c.run(work(c.in), work(c.out));
        EXPECT_TRUE(has(work(c.out) + " was not written; the older file is kept.")) << console();
        EXPECT_FALSE(has("Processing complete")) << console();
        EXPECT_EQ(vktest::read_file(work(c.out)), "older output\n");
        expect_clean();
    }

    // A name of 255 bytes has no room for a companion, and needs none.
    vk::console::clear();
    make_input(work("long.eps"), ".eps");
    const std::string longOut = work(std::string(250, 'p') + ".pict");
    vktest::write_file(longOut, "older output\n");
    vk::epstopict(work("long.eps").c_str(), longOut.c_str());
    EXPECT_TRUE(has("Processing complete")) << console();
    EXPECT_FALSE(has("was not written")) << console();
    EXPECT_EQ(vktest::run("identify -format %m " + quote("PICT:" + longOut) + " 2>/dev/null"),
              "PICT");
    expect_clean();
}

// PDF to PostScript on a full disk, by both routes: ps2write and pdftops
// exit 0 with the file cut short, and the run must still fail.
TEST_F(OutputsTest, FullDiskFailsAndKeepsTheOlderPostScript) {
    std::string ps = "%!PS\n";
    for (int p = 0; p < 200; ++p) {
        ps += "/Helvetica findfont 10 scalefont setfont\n";
        for (int i = 0; i < 10; ++i)
            ps += "30 " + std::to_string(700 - 12 * i) + " moveto (Page " + std::to_string(p) +
                  " line " + std::to_string(i) + ") show\n";
        ps += "showpage\n";
    }
    vktest::write_file(work("big.ps"), ps);
    vktest::run("gs -q -dSAFER -dNOPAUSE -dBATCH -sDEVICE=pdfwrite -o " + quote(work("big.pdf")) +
                " " + quote(work("big.ps")));
    for (auto run : {vk::do_pdf2ps, vk::do_pdftops}) {
        vk::console::clear();
        vktest::write_file(work("big-out.ps"), "older output\n");
        vk::out_file = work("big-out.ps");
        {
            vktest::FileSizeLimit disk(16 << 10);
            run(work("big.pdf").c_str());
        }
        EXPECT_TRUE(has("Processing failed.")) << console();
        EXPECT_TRUE(has(work("big-out.ps") + " was not written; the older file is kept."))
            << console();
        EXPECT_FALSE(has("Processing complete")) << console();
        EXPECT_EQ(vktest::read_file(work("big-out.ps")), "older output\n");
        expect_clean();
    }
}

} // namespace
