// PostScript to EPS with the real script and Ghostscript. The box is checked
// against measurements the test makes itself: Ghostscript's bbox device and,
// where it is installed, the ps2eps program.
#include "app/conversions/conversions.h"
#include "app/conversions/ps2eps.h"
#include "platform/forks/forks.h"
#include "tests/support/conversion_fixture.h"

#include <array>
#include <cstdio>

namespace {

using vktest::quote;
using Box = std::array<int, 4>;

// Reads the first "%%BoundingBox:" in the text and succeeds only when four integers follow it, so
// "(atend)" or an empty text gives false. A "%%HiResBoundingBox:" line cannot match, because
// "HiRes" stands between the percent signs and the word searched for. After a failure the box may
// be partly filled.
bool parse_box(const std::string& text, Box& box) {
    auto p = text.find("%%BoundingBox:");
    // In a scanf format "%%" matches one percent sign, so "%%%%" stands for the two that open the
    // comment.
    return p != std::string::npos && std::sscanf(text.c_str() + p, "%%%%BoundingBox: %d %d %d %d",
                                                 &box[0], &box[1], &box[2], &box[3]) == 4;
}

// Ghostscript's own measurement, run here.
bool gs_box(const std::string& file, Box& box) {
    // The bbox device prints its result on standard error, so without 2>&1 there could be nothing
    // to parse.
    return parse_box(
        vktest::run("gs -q -dSAFER -dNOPAUSE -dBATCH -sDEVICE=bbox -f " + quote(file) + " 2>&1"),
        box);
}

// The shell's exit status is 0 when the command is found. The comparison with ps2eps is skipped
// otherwise, so the tests need only Ghostscript.
bool have_ps2eps() {
    return std::system("command -v ps2eps >/dev/null 2>&1") == 0;
}

// The ps2eps program's box, from a copy of the file in its own folder.
bool ps2eps_box(const vktest::TempDir& dir, const std::string& file, Box& box) {
    // The result is ignored on purpose of the loop that calls this: from its second case on the
    // folder already exists and mkdir fails harmlessly, while in.ps is written anew.
    mkdir((dir / "peer").c_str(), 0755);
    std::string copy = dir / "peer/in.ps";
    vktest::write_file(copy, vktest::read_file(file));
    vktest::run("cd " + quote(dir / "peer") + " && ps2eps -f -q in.ps 2>/dev/null");
    return parse_box(vktest::read_file(dir / "peer/in.eps"), box);
}

// Builds the complete EPS text expected for a box and a body. The body goes in just before
// "%%Trailer" with nothing added, so it must bring its own line end. Since eol is one character, a
// CRLF input is compared with a wrapper that ends its lines in CR alone.
std::string wrapper(const Box& b, const std::string& body, char eol) {
    std::string e(1, eol);
    // The fixed text takes 15 characters, four ints at most 11 each and three spaces 3 more: 62
    // and the final NUL, which fits in 80.
    char box[80];
    std::snprintf(box, sizeof box, "%%%%BoundingBox: %d %d %d %d", b[0], b[1], b[2], b[3]);
    // The trailer undoes the prolog in reverse. The prolog leaves a save object, the dictionary
    // count and a mark on the stack; cleartomark drops what the figure left above the mark, the
    // count tells how many dictionaries to end, and restore takes the save object. Changing the
    // order on one side breaks the other.
    return "%!PS-Adobe-2.0 EPSF-2.0" + e + "%%Pages: 1" + e + box + e + "save" + e +
           "countdictstack" + e + "mark" + e + "newpath" + e + "/showpage {} def" + e +
           "/setpagedevice {pop} def" + e + "%%EndProlog" + e + "%%Page 1 1" + e + body +
           "%%Trailer" + e + "cleartomark" + e + "countdictstack exch sub { end } repeat" + e +
           "restore" + e + "%%EOF" + e;
}

using Ps2EpsTest = vktest::ConversionTest;

// Measures one figure up to three ways and compares the results corner by corner. The bodies leave
// out showpage because the loop adds it when it writes the input.
TEST_F(Ps2EpsTest, BoxAgreesWithIndependentMeasurements) {
    struct Case {
        const char* name;
        const char* body;
    } cases[] = {
        {"line", "100 100 moveto 200 300 lineto 4 setlinewidth stroke"},
        {"far corner", "400 600 moveto 560 760 lineto 580 700 lineto closepath fill"},
        {"curve", "newpath 300 400 120 0 360 arc 0.5 setgray fill"},
        {"text", "/Helvetica findfont 40 scalefont setfont 72 500 moveto (Vellumkit) show"},
        {"transformed", "gsave 306 396 translate 30 rotate 2 1 scale 0 0 50 20 rectfill grestore"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The console is compared as a whole at the end of the round, so text from the previous
        // case must be gone.
        vk::console::clear();
        const std::string in = work(std::string(c.name) + ".ps");
        const std::string out = work(std::string(c.name) + ".eps");
        vktest::write_file(in, "%!PS-Adobe-3.0\n%%Title: test\n" + std::string(c.body) +
                                   "\nshowpage\n%%EOF\n");
        vk::do_ps2eps(in.c_str());
        Box ours{}, theirs{};
        ASSERT_TRUE(parse_box(vktest::read_file(out), ours)) << console();
        ASSERT_TRUE(gs_box(in, theirs));
        // Boxes hold whole points, so two tools that round an edge differently may be one apart
        // without disagreeing about the figure.
        for (int i = 0; i < 4; ++i)
            EXPECT_NEAR(ours[i], theirs[i], 1) << i;
        if (have_ps2eps()) {
            Box peer{};
            ASSERT_TRUE(ps2eps_box(dir, in, peer));
            for (int i = 0; i < 4; ++i)
                EXPECT_NEAR(ours[i], peer[i], 1) << "ps2eps " << i;
        }
        // The EPS draws the same figure: measured again, the same box.
        Box again{};
        ASSERT_TRUE(gs_box(out, again)) << vktest::read_file(out);
        for (int i = 0; i < 4; ++i)
            EXPECT_NEAR(again[i], ours[i], 1) << "re-measured " << i;
        EXPECT_EQ((Box{vk::ps2eps::a, vk::ps2eps::b, vk::ps2eps::c, vk::ps2eps::d}), ours);
        EXPECT_EQ(console(),
                  "Converting \"" + in + "\" to \"" + out + "\".\rProcessing complete.\r\r");
        EXPECT_EQ(vk::out_file, out);
        expect_clean();
    }
}

TEST_F(Ps2EpsTest, WrapperLineEndsAndDroppedComments) {
    using namespace std::string_literals;
    const std::string draw = "0 0 moveto 100 100 lineto stroke showpage";
    // In "crlf" the three LFs of the input all stay, while "%!PS" and "%%EOF" go together with
    // their CRs. In "long comment line" 9 characters of "%%Title: " and 1010 of the t's are
    // dropped, and the other 490 are expected as ordinary text. In "nul" the last line is kept up
    // to the NUL, without its line end.
    struct Case {
        const char* name;
        // A std::string, and the "nul" case uses the s suffix, since a plain C string would end at
        // the embedded NUL and the case would test something else.
        std::string input;
        std::string body; // what the EPS keeps of it
        char eol;
    } cases[] = {
        {"lf", "%!PS\n%%Title: x\n% a plain comment\n" + draw + "\n%%EOF\n",
         "% a plain comment\n" + draw + "\n", '\n'},
        {"cr", "%!PS\r" + draw + "\r%%EOF\r", draw + "\r", '\r'},
        {"crlf", "%!PS\r\n" + draw + "\r\n%%EOF\r\n", "\n" + draw + "\r\n\n", '\r'},
        {"nul", "%!PS\n" + draw + "\n(a\0b) pop\n"s, draw + "\n(a", '\n'},
        {"long comment line", "%!PS\n%%Title: " + std::string(1500, 't') + "\n" + draw + "\n",
         std::string(1500 - 1010, 't') + "\n" + draw + "\n", '\n'},
        {"long drawing line", "%!PS\n" + draw + std::string(1200, ' ') + "\n",
         draw + std::string(1200, ' ') + "\n", '\n'},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string in = work(std::string(c.name) + ".ps");
        vktest::write_file(in, c.input);
        vk::do_ps2eps(in.c_str());
        Box box{};
        const std::string got = vktest::read_file(work(std::string(c.name) + ".eps"));
        ASSERT_TRUE(parse_box(got, box)) << console();
        // The box is taken from the output itself, so this checks the text around it, byte for
        // byte; the numbers are measured in the test above.
        EXPECT_EQ(got, wrapper(box, c.body, c.eol));
    }
}

TEST_F(Ps2EpsTest, FinderInfoFollowsAndTheOldPreviewGoes) {
    const std::string in = work("typed.ps");
    const std::string out = work("typed.eps");
    vktest::write_file(in, "%!PS\n0 0 moveto 50 50 lineto stroke showpage\n");
    vk::forks::FinderInfo info{};
    vk::forks::set_type_creator(info, 0x54455854 /* TEXT */, 0x74747874 /* ttxt */);
    ASSERT_TRUE(vk::forks::write_finder_info(in, info));
    // An old EPS of that name, with a companion holding its preview.
    vktest::write_file(out, "OLD");
    vktest::write_file(work("._typed.eps"), "companion of the old file");
    vk::do_ps2eps(in.c_str());
    // AD_CHECK is a string literal macro that joins the literals beside it, so the script's path
    // becomes part of the command.
    std::string dump = vktest::run("python3 " AD_CHECK " dump " + quote(work("._typed.eps")));
    EXPECT_NE(dump.find("type TEXT creator ttxt"), std::string::npos) << dump << console();
    EXPECT_EQ(dump.find("resource "), std::string::npos) << "no preview of the old file";

    // No type on the input: the output has no companion at all.
    vktest::write_file(work("plain.ps"), "%!PS\n0 0 moveto 50 50 lineto stroke showpage\n");
    vktest::write_file(work("plain.eps"), "OLD");
    vktest::write_file(work("._plain.eps"), "stale");
    vk::do_ps2eps(work("plain.ps").c_str());
    // Shows that the conversion did replace the file; otherwise a missing companion would say
    // nothing about a successful run.
    EXPECT_NE(vktest::read_file(work("plain.eps")), "OLD") << console();
    EXPECT_FALSE(vktest::exists(work("._plain.eps")));
}

TEST_F(Ps2EpsTest, UnmeasurableInputWritesNothingAndKeepsTheOldEps) {
    // A good run first: the box it leaves must survive the failures.
    vktest::write_file(work("good.ps"), "%!PS\n10 10 moveto 20 30 lineto stroke showpage\n");
    vk::do_ps2eps(work("good.ps").c_str());
    const Box kept{vk::ps2eps::a, vk::ps2eps::b, vk::ps2eps::c, vk::ps2eps::d};
    // If the first run had failed and left zeros, the later comparison with this box could pass
    // without proving anything.
    ASSERT_GT(kept[2], 0);
    struct Case {
        const char* name;
        const char* ps;
        const char* says;
    } cases[] = {
        {"empty page", "%!PS\nshowpage\n", "Ghostscript found nothing drawn"},
        {"empty file", "", "gs reported no bounding box for "},
        {"error", "%!PS\n/nosuchop load exec\nshowpage\n",
         "Error: /undefined in --load--\r"}, // gs's own words
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vk::console::clear();
        vktest::write_file(work("bad.ps"), c.ps);
        // Written again in each round, so every failure starts from an older file with known
        // contents.
        vktest::write_file(work("bad.eps"), "OLD");
        vk::do_ps2eps(work("bad.ps").c_str());
        EXPECT_TRUE(has(c.says)) << console();
        EXPECT_TRUE(has("Unable to compute the bounding box.\r"));
        EXPECT_TRUE(has(work("bad.eps") +
                        " was not written; the older file is kept.\rProcessing failed.\r"))
            << console();
        EXPECT_FALSE(has("Processing complete"));
        EXPECT_EQ(vktest::read_file(work("bad.eps")), "OLD");
        EXPECT_EQ((Box{vk::ps2eps::a, vk::ps2eps::b, vk::ps2eps::c, vk::ps2eps::d}), kept);
        expect_clean();
    }
}

TEST_F(Ps2EpsTest, OutputsThatCannotBeWrittenAreRefused) {
    // The input itself would be the output.
    vktest::write_file(work("self.eps"), "%!PS\n0 0 moveto 9 9 lineto stroke showpage\n");
    // The input already ends in .eps, so the derived output name is the input's own. The contents
    // are compared afterwards because a refusal that came after opening the output would have
    // emptied the file.
    vk::do_ps2eps(work("self.eps").c_str());
    EXPECT_TRUE(has("Not converting " + work("self.eps"))) << console();
    EXPECT_EQ(vktest::read_file(work("self.eps")), "%!PS\n0 0 moveto 9 9 lineto stroke showpage\n");

    // The output's name is taken by a folder (root writes anywhere else).
    vk::console::clear();
    vktest::write_file(work("dir.ps"), "%!PS\n0 0 moveto 9 9 lineto stroke showpage\n");
    mkdir(work("dir.eps").c_str(), 0755);
    vk::do_ps2eps(work("dir.ps").c_str());
    EXPECT_TRUE(has("Cannot write " + work("dir.eps") + ": Is a directory")) << console();
    EXPECT_FALSE(has("Processing complete"));
    expect_clean();

    // Root may write to a folder whatever its permission bits say, so this part would fail for
    // root.
    if (geteuid() != 0) {
        vk::console::clear();
        mkdir((dir / "ro").c_str(), 0755);
        vktest::write_file(dir / "ro/a.ps", "%!PS\n0 0 moveto 9 9 lineto stroke showpage\n");
        // The input has to be in place before the folder loses its write bit. With 0555 the folder
        // can still be read and searched, so it is writing the output that fails.
        chmod((dir / "ro").c_str(), 0555);
        vk::do_ps2eps((dir / "ro/a.ps").c_str());
        EXPECT_TRUE(has("Cannot write " + dir / "ro/a.eps" + ": Permission denied")) << console();
        // The input is the sole entry, so no partial or temporary output stayed behind.
        EXPECT_EQ(entries(dir / "ro"), std::vector<std::string>{"a.ps"});
    }
}

TEST_F(Ps2EpsTest, DebugShowsTheBox) {
    vk::doDebug = true;
    vktest::write_file(work("d.ps"),
                       "%!PS\n100 100 moveto 200 300 lineto 4 setlinewidth stroke showpage\n");
    vk::do_ps2eps(work("d.ps").c_str());
    char line[80];
    // The expected line is made from the numbers the run left, so this tests the message and not
    // the measurement.
    std::snprintf(line, sizeof line, "Bounding Box: %d %d %d %d\r", vk::ps2eps::a, vk::ps2eps::b,
                  vk::ps2eps::c, vk::ps2eps::d);
    EXPECT_TRUE(has(line)) << console();
}

TEST_F(Ps2EpsTest, CancelWritesNoEps) {
    // The hook polls every 10 ms until no script is running and cancels after that. The cancel
    // therefore meets a script that has already ended, and the EPS must still not appear.
    vk::set_wait_hooks({[] {
        while (vk::running_script_pid() != 0)
            usleep(10 * 1000);
        vk::cancel_from_sheet();
    }});
    vktest::write_file(work("c.ps"), "%!PS\n0 0 moveto 9 9 lineto stroke showpage\n");
    vk::do_ps2eps(work("c.ps").c_str());
    // The hooks are set through a free function and not through the test object, so they are taken
    // out again here.
    vk::set_wait_hooks({});
    EXPECT_TRUE(has("\rUser cancelled processing.\r")) << console();
    EXPECT_FALSE(vktest::exists(work("c.eps")));
    expect_clean();
}

} // namespace
