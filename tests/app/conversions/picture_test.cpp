// EPS to TIFF and the PICT outputs with the real script, Ghostscript,
// ImageMagick and quirepix. Built twice, once for each configuration: the
// routes differ (TIFF from Ghostscript or through a PNM), the results must
// not. Every image is checked with tiffinfo and ImageMagick's identify.
#include "app/conversions/conversions.h"
#include "app/conversions/raster.h"
#include "app/pict/preview.h"
#include "app/results/results.h"
#include "tests/support/conversion_fixture.h"

#include <cstdio>

namespace {

using vktest::filled_eps;
using vktest::quote;

// Drives the EPS, PDF and PostScript to picture conversions on small generated documents, then
// measures the files they leave. A test usually stores settings, writes an input, clears the
// console, runs one conversion, and checks the console text, the output and that nothing temporary
// stays behind. The drawings fill their box with black, so a wrong size or a shifted box shows up
// in the line that identify returns. The conversions also leave state in globals such as in_file,
// command_line and the result records, which some tests read after a run. Tests that change
// have103, the run observer or the wait hooks put them back at their end, since later tests share
// them.
struct Tiff {
    // -1 and 0 mean not read: the tool failed or did not print the label, so a comparison with a
    // real size fails.
    int width = -1, height = -1;
    double xres = 0, yres = 0;
    std::string unit, compression;
};

// Picks the values out of tiffinfo's text by their labels. A nonzero exit returns the defaults,
// whatever was printed.
Tiff tiffinfo(const std::string& path) {
    int status = -1;
    std::string out = vktest::run("tiffinfo " + quote(path) + " 2>&1", &status);
    Tiff t;
    if (status != 0) return t;
    // Width and length stand on one line, as in "Image Width: 200 Image Length: 400", so a single
    // scan reads both. A blank in the format matches any run of white space.
    if (auto p = out.find("Image Width:"); p != std::string::npos)
        std::sscanf(out.c_str() + p, "Image Width: %d Image Length: %d", &t.width, &t.height);
    if (auto p = out.find("Resolution:"); p != std::string::npos) {
        char unit[32] = "";
        // %31s leaves the last of the 32 bytes for the terminating zero and stops at the first
        // blank, so the unit comes out as "pixels/inch".
        std::sscanf(out.c_str() + p, "Resolution: %lf, %lf %31s", &t.xres, &t.yres, unit);
        t.unit = unit;
    }
    // The label is 20 characters long with its trailing blank; the value runs from there to the
    // end of the line. With no newline the count is huge and substr cuts it at the end of the
    // text.
    if (auto p = out.find("Compression Scheme: "); p != std::string::npos)
        t.compression = out.substr(p + 20, out.find('\n', p) - p - 20);
    return t;
}

// "<format> <w>x<h> <mean>" from ImageMagick; the mean of a black image is 0.
std::string identify(const std::string& path) {
    // The mean is reduced to 0 or 1 so that whole lines can be compared: under 0.02 counts as
    // black, and a white margin of a few percent already gives 1. The single quotes keep the shell
    // from taking the < as a redirection. Error text is merged in, so a complaint breaks the
    // comparison too.
    return vktest::run("identify -format '%m %wx%h %[fx:mean<0.02?0:1]' " + quote(path) + " 2>&1");
}

using PictureTest = vktest::ConversionTest;

// Pixels are points times resolution over 72, rounded to the nearest: at 300, a width of 100 is
// 416.67 and gives 417, and a height of 200 is 833.33 and gives 833. A resolution of 0 is accepted
// and gives 0x0.
TEST(PictureSizes, DeviceOptionsAndResolutionSettings) {
    struct Case {
        int r, w, h;
        const char* options;
    } cases[] = {{144, 100, 200, " -r144 -g200x400"},
                 {300, 100, 200, " -r300 -g417x833"},
                 {0, 100, 200, " -r0 -g0x0"},
                 {72, 1, 1, " -r72 -g1x1"}};
    for (const Case& c : cases) {
        std::string options;
        ASSERT_TRUE(vk::raster::device_options(c.r, c.w, c.h, options));
        EXPECT_EQ(options, c.options);
    }
    // 100000 points at this resolution come to about 2.8 million million pixels, far past what an
    // int holds, so the call must return false rather than wrap.
    std::string options;
    EXPECT_FALSE(vk::raster::device_options(2000000000, 100000, 100000, options))
        << "too large to make";
    // One side of 0 is enough to refuse, even though a resolution of 0 is let through above.
    EXPECT_FALSE(vk::raster::device_options(144, 0, 10, options)) << "a box without area";
}

// Missing and empty both mean 144. Otherwise the leading digits count: "72 dpi" is 72, "abc" is 0,
// and a number too large stops at the highest int, 2147483647.
TEST_F(PictureTest, ResolutionSettingTakesTheLeadingInteger) {
    struct Case {
        const char* value; // null: missing
        int r;
    } cases[] = {{nullptr, 144}, {"", 144},  {"300", 300},
                 {"72 dpi", 72}, {"abc", 0}, {"99999999999999", 2147483647}};
    for (const Case& c : cases) {
        // A null value leaves the key out altogether, which is a different case from storing an
        // empty string.
        if (c.value)
            settings({{"TIFF_OPTION_STR", c.value}});
        else
            settings({});
        EXPECT_EQ(vk::raster::resolution_setting("TIFF_OPTION_STR"), c.r)
            << (c.value ? c.value : "missing");
    }
}

// The box is 100 by 200 points and starts at 10 20, away from the origin. If the drawing were not
// moved to the corner, white would show along two edges and the last field of identify would be 1.
TEST_F(PictureTest, EpsBecomesTiffOfTheBoxAtTheResolution) {
    struct Case {
        const char* res;
        const char* compress;
        int w, h;
    } cases[] = {{nullptr, "0", 200, 400}, {"300", "0", 417, 833}, {"72", "1", 100, 200}};
    const std::string in = work("fig.eps");
    vktest::write_file(in, filled_eps(10, 20, 110, 220, "\r"));
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.res ? c.res : "default") + " compress " + c.compress);
        if (c.res)
            settings({{"TIFF_OPTION_STR", c.res}, {"TIFFCOMPRESS", c.compress}});
        else
            settings({{"TIFFCOMPRESS", c.compress}});
        // Cleared in each round, so that the text checks below can't be met by the round before.
        vk::console::clear();
        // With no output given, the picture goes beside the input with the extension replaced:
        // fig.eps becomes fig.tiff.
        vk::epstotiff(in.c_str(), nullptr);
        const std::string out = work("fig.tiff");
        Tiff t = tiffinfo(out);
        EXPECT_EQ(t.width, c.w) << console();
        EXPECT_EQ(t.height, c.h);
        // The file must carry the resolution as well as the right pixel count; without a setting
        // that is 144.
        const double r = c.res ? std::atof(c.res) : 144;
        EXPECT_EQ(t.xres, r);
        EXPECT_EQ(t.yres, r);
        EXPECT_EQ(t.unit, "pixels/inch");
        EXPECT_EQ(t.compression, std::string(c.compress) == "1" ? "LZW" : "None");
        EXPECT_EQ(identify(out), "TIFF " + std::to_string(c.w) + "x" + std::to_string(c.h) + " 0")
            << "the image is exactly the box";
        EXPECT_TRUE(has("Converting " + in + " to " + out + ".\r"));
        EXPECT_TRUE(has("\rProcessing complete.\rElapsed time = "));
        // Compared with the build flag rather than just expected: the legacy build must print the
        // PNM step and the other build must not.
        EXPECT_EQ(has("Converting " + vk::tmpPath + "/tmp1.pnm to " + out + "\r"),
                  vk::kLegacyBuild);
        // Only the non-legacy build announces compression as a step of its own. The legacy build
        // stays silent even with compression on, yet the file must be LZW in both.
        EXPECT_EQ(has("Compressing tiff file\r"),
                  !vk::kLegacyBuild && std::string(c.compress) == "1");
        expect_clean();
    }
}

// The given name has a blank and no extension, and must be used without one being added. 36 by 18
// points at the default 144 make 72 by 36 pixels.
TEST_F(PictureTest, ExplicitTiffOutputIsUsedAsItComes) {
    const std::string in = work("a.b.eps");
    vktest::write_file(in, filled_eps(0, 0, 36, 18));
    const std::string out = work("elsewhere name");
    vk::epstotiff(in.c_str(), out.c_str());
    EXPECT_EQ(identify(out), "TIFF 72x36 0") << console();
    // An explicit output replaces the default name; it does not come in addition to it.
    EXPECT_FALSE(vktest::exists(work("a.b.tiff")));
    // Without an input, in_file is the input.
    vk::in_file = in;
    vk::epstotiff(nullptr, nullptr);
    // Only the last extension is replaced, so a.b.eps gives a.b.tiff and not a.tiff.
    EXPECT_EQ(identify(work("a.b.tiff")), "TIFF 72x36 0") << console();
}

// Covers boxes that are unusable, a drawing that stops with an error and an output that can't be
// created. Every case runs with compression off and on, because that changes the steps taken after
// Ghostscript.
TEST_F(PictureTest, BadInputsLeaveNothingHalfMadeAndLoseNothing) {
    struct Case {
        const char* name;
        std::string eps;
        const char* output; // null: beside the input
        const char* says;
    } cases[] = {
        {"garbage box", "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: nonsense here\n0 0 moveto\n",
         nullptr, "no area"},
        {"inverted box", filled_eps(100, 100, 10, 10), nullptr, "no area"},
        {"no box", "%!PS-Adobe-3.0 EPSF-3.0\n0 0 moveto\n", nullptr,
         "Bounding Box comment not found"},
        {"drawing fails",
         "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 10 10\n/nosuchop load exec\n", nullptr,
         "An error occurred when running gs.script."},
        {"impossible output", filled_eps(0, 0, 10, 10), "/dev/null/x.tiff", ""},
    };
    for (bool compress : {false, true}) {
        settings({{"TIFFCOMPRESS", compress ? "1" : "0"}});
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (compress ? " compressed" : ""));
            vk::console::clear();
            const std::string in = work("bad.eps");
            // /dev/null is not a folder, so no file can ever be made below it, whoever runs the
            // test.
            const std::string out = c.output ? c.output : work("bad.tiff");
            vktest::write_file(in, c.eps);
            // An older file is planted only where the default name is used; finding its three
            // bytes again shows that the failed run never replaced it.
            if (!c.output) vktest::write_file(out, "OLD");
            vk::epstotiff(in.c_str(), c.output);
            EXPECT_FALSE(has("Processing complete.")) << console();
            if (c.output) {
                EXPECT_FALSE(vktest::exists(out));
                // Ghostscript or convert cannot write there, and says so.
                EXPECT_TRUE(has("Not a directory") ||
                            has("An error occurred when running gs.script."))
                    << console();
            } else {
                EXPECT_EQ(vktest::read_file(out), "OLD") << console();
                EXPECT_TRUE(has(c.says)) << console();
            }
            expect_clean();
        }
    }
    vk::console::clear();
    vk::epstotiff(work("absent.eps").c_str(), nullptr);
    // The whole console is compared, so a missing input must give this one line and no conversion
    // messages around it.
    EXPECT_EQ(console(), work("absent.eps") + ": File not found!\r");
}

// A convert in front of the real one that notes its arguments.
struct ConvertSpy {
    // Holds one argument per line, with a line of --- after each call. Calls are appended, so the
    // log covers all runs since the spy was set up.
    std::string log;
    explicit ConvertSpy(const vktest::TempDir& dir) : log(dir / "convert.log") {
        mkdir((dir / "spy").c_str(), 0755);
        // Looked up before PATH is changed. Afterwards the name would lead to the spy, which would
        // then run itself without end.
        std::string real = vktest::run("command -v convert");
        // Drops the newline the shell command printed, which would otherwise split the exec line.
        // With no other character found, npos + 1 wraps to 0 and the whole string is erased.
        real.erase(real.find_last_not_of('\n') + 1);
        // The script logs its arguments and then becomes the real convert through exec, so output
        // and exit status reach the caller unchanged.
        vktest::make_executable(dir / "spy/convert",
                                "#!/bin/sh\nfor a do printf '%s\\n' \"$a\" >>" + quote(log) +
                                    "; done\necho --- >>" + quote(log) + "\nexec " + quote(real) +
                                    " \"$@\"\n");
        // The spy's folder goes in front, and child processes inherit the variable, so this must
        // happen before the first conversion.
        setenv("PATH", (dir / "spy" + ":" + std::getenv("PATH")).c_str(), 1);
    }
    // The arguments that name what convert reads: all but options, their
    // values, and the output.
    std::vector<std::string> inputs() const {
        // args collects the call being read, while calls gathers the inputs of all finished calls.
        std::vector<std::string> calls, args;
        std::string text = vktest::read_file(log);
        std::size_t at = 0;
        for (std::size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
            std::string a = text.substr(at, nl - at);
            if (a == "---") {
                // Stops one short of the end because the last argument is the output. For -density
                // 144 PNM:a.pnm b.pict only PNM:a.pnm is kept.
                for (std::size_t i = 0; i + 1 < args.size(); ++i) {
                    if (args[i][0] == '-') {
                        // An option not listed here is reported among the inputs, so the caller's
                        // comparison fails. A new option must be added here, and it must take
                        // exactly one value, because the next argument is skipped with it.
                        if (args[i] != "-compress" && args[i] != "-density" && args[i] != "-units")
                            calls.push_back("unknown option " + args[i]);
                        ++i;
                        continue;
                    }
                    calls.push_back(args[i]);
                }
                args.clear();
            } else {
                args.push_back(a);
            }
        }
        return calls;
    }
};

// Takes one EPS through the plain picture, the attached preview and an output of another name. The
// steps build on each other: the files one leaves or deletes decide what the next must find.
TEST_F(PictureTest, EpsBecomesPictAndItsPreview) {
    // Must exist before the first conversion, or that call to convert would be missing from the
    // log.
    ConvertSpy spy(dir);
    const std::string in = work("fig.eps");
    const std::string pict = work("fig.pict");
    vktest::write_file(in, filled_eps(5, 5, 105, 205));

    // The picture alone.
    vk::epstopict(in.c_str(), nullptr);
    EXPECT_EQ(identify(pict), "PICT 200x400 0") << console();
    EXPECT_TRUE(has("Converting " + in + " to " + pict + ".\r"));
    EXPECT_TRUE(has("Converting " + vk::tmpPath + "/tmp1.pnm to " + pict + "\r"));
    EXPECT_FALSE(vktest::exists(work("._fig.eps")));
    expect_clean();

    // Attached and kept, then attached and deleted.
    for (const char* del : {"0", "1"}) {
        SCOPED_TRACE(std::string("PICT_DELETE ") + del);
        // 72 differs from the default used above, so the preview must measure 100x200; a leftover
        // of the first 200x400 picture would be noticed.
        settings({{"PICT_PREVIEW", "1"}, {"PICT_DELETE", del}, {"PICT_RES", "72"}});
        vk::console::clear();
        vk::epstopict(in.c_str(), nullptr);
        EXPECT_TRUE(has("Adding PICT resource to " + in + ".\r")) << console();
        std::string dump = vktest::run("python3 " AD_CHECK " dump " + quote(work("._fig.eps")));
        EXPECT_NE(dump.find("resource PICT 256"), std::string::npos) << dump;
        // The picture beside the input survives exactly when PICT_DELETE is 0.
        EXPECT_EQ(vktest::exists(pict), std::string(del) == "0");
        // The helper prints nothing when it succeeds, so any text is an error and ends the test.
        ASSERT_EQ(vktest::run("python3 " AD_CHECK " extract " + quote(work("._fig.eps")) + " " +
                              quote(dir / "preview.bin")),
                  "");
        // A PICT file starts with a 512-byte header that the resource does not have. Zeros are put
        // in front so that identify can read the extracted bytes as a file.
        vktest::write_file(dir / "preview.pict",
                           std::string(512, '\0') + vktest::read_file(dir / "preview.bin"));
        EXPECT_EQ(identify(dir / "preview.pict"), "PICT 100x200 0");
        expect_clean();
    }
    // Both flags still show the settings of the last round, where PICT_DELETE was 1.
    EXPECT_TRUE(vk::pict_preview);
    EXPECT_TRUE(vk::pict_delete);

    // An explicit output of another name: the preview is looked for under
    // the default name, which is not there, so the old preview stays.
    std::string before = vktest::read_file(work("._fig.eps"));
    // This relies on the last round having deleted fig.pict. With the rounds in the other order it
    // would still be there to attach. PICT_RES is no longer set, so the size is back to 200x400.
    settings({{"PICT_PREVIEW", "1"}, {"PICT_DELETE", "0"}});
    vk::epstopict(in.c_str(), work("other.pict").c_str());
    EXPECT_EQ(identify(work("other.pict")), "PICT 200x400 0");
    EXPECT_EQ(vktest::read_file(work("._fig.eps")), before);

    // ImageMagick was only ever handed our own raster files, named with
    // their coder.
    auto inputs = spy.inputs();
    // Without this, an empty log would let the loop below pass without checking anything.
    ASSERT_FALSE(inputs.empty());
    for (const auto& a : inputs)
        EXPECT_EQ(a, "PNM:" + vk::tmpPath + "/tmp1.pnm");
}

TEST_F(PictureTest, FailedPictKeepsTheOldOneAndAttachesNothing) {
    // Deleting is switched on as well, so the old picture must survive both the failed conversion
    // and the clean-up that follows a successful attachment.
    settings({{"PICT_PREVIEW", "1"}, {"PICT_DELETE", "1"}});
    const std::string in = work("bad.eps");
    vktest::write_file(in,
                       "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 10 10\n/nosuchop load exec\n");
    vktest::write_file(work("bad.pict"), std::string(600, 'p'));
    vk::epstopict(in.c_str(), nullptr);
    EXPECT_TRUE(has("An error occurred when running gs.script.")) << console();
    EXPECT_EQ(vktest::read_file(work("bad.pict")), std::string(600, 'p'));
    EXPECT_FALSE(vktest::exists(work("._bad.eps"))) << "no stale preview attached";
    expect_clean();

    vk::console::clear();
    vktest::write_file(work("ok.eps"), filled_eps(0, 0, 10, 10));
    vk::epstopict(work("ok.eps").c_str(), "/dev/null/x.pict");
    EXPECT_TRUE(has("Cannot write /dev/null/x.pict: Not a directory")) << console();
    expect_clean();

    // Ghostscript's part went well, ImageMagick's did not: the run closes as
    // failed once convert has run, never "Processing complete." before it.
    vk::console::clear();
    vktest::write_file(work("ok.pict"), std::string(600, 'p'));
    mkdir((dir / "failing").c_str(), 0755);
    // Fails at once with a known message on standard error, which must come back as the cause on
    // the console.
    vktest::make_executable(dir / "failing/convert",
                            "#!/bin/sh\necho 'convert: no such coder' >&2\nexit 1\n");
    // Copied into a string, because the pointer from getenv may no longer be valid once setenv has
    // changed the variable.
    const std::string path = std::getenv("PATH");
    setenv("PATH", (dir / "failing" + ":" + path).c_str(), 1);
    vk::epstopict(work("ok.eps").c_str(), nullptr);
    setenv("PATH", path.c_str(), 1);
    EXPECT_FALSE(has("Processing complete.")) << console();
    EXPECT_TRUE(has("Processing failed.")) << console();
    EXPECT_TRUE(has("\rCause: convert: no such coder\r")) << "ImageMagick's reason, again";
    EXPECT_EQ(vktest::read_file(work("ok.pict")), std::string(600, 'p'));
    EXPECT_FALSE(vktest::exists(work("._ok.eps"))) << "no stale preview attached";
    expect_clean();
}

// The page is 100 by 50 points, which at the default 144 gives 200 by 100 pixels. The PDF is
// converted directly first, then the PostScript file through a temporary PDF.
TEST_F(PictureTest, PdfAndPostScriptBecomePictThroughQuirepix) {
    const std::string ps = work("page.ps");
    vktest::write_file(
        ps, "%!PS\n<< /PageSize [100 50] >> setpagedevice\n0 0 100 50 rectfill showpage\n");
    const std::string pdf = work("page.pdf");
    ASSERT_TRUE(vktest::pdf_from_ps(pdf, vktest::read_file(ps)));

    vk::do_quirepix(pdf.c_str(), nullptr);
    EXPECT_EQ(identify(work("page.pict")), "PICT 200x100 0") << console();
    EXPECT_TRUE(has("Converting " + pdf + " to " + work("page.pict") + ".\r"));
    // The option and its value travel as one quoted argument.
    EXPECT_NE(vk::command_line.find(" '-r 144'"), std::string::npos) << vk::command_line;
    // rfind from position 0 can only match at the start, so this tests the beginning of the
    // command line.
    EXPECT_EQ(vk::command_line.rfind("gs.script quirepix ", 0), 0u) << vk::command_line;
    EXPECT_EQ(vk::in_file, pdf);
    // Removed so that the PostScript run below must make the picture itself.
    unlink(work("page.pict").c_str());

    // One result for the user's two files, none for the temporary PDF.
    vk::results::forget_all();
    vk::results::start_recording();
    vk::console::clear();
    vk::do_ps2pict(ps.c_str());
    EXPECT_EQ(identify(work("page.pict")), "PICT 200x100 0") << console();
    EXPECT_TRUE(has("Converting " + ps + " to " + vk::tmpPath + "/xxx.pdf.\r"));
    // in_file is left on the temporary PDF, while the result record below must still name the
    // user's own file.
    EXPECT_EQ(vk::in_file, vk::tmpPath + "/xxx.pdf");
    ASSERT_EQ(vk::results::records().size(), 1u);
    EXPECT_EQ(vk::results::records()[0].input, ps);
    EXPECT_EQ(vk::results::records()[0].output, work("page.pict"));
    expect_clean();

    // A PostScript file that makes no PDF: the failure names the picture
    // that was not written, never the temporary PDF, and no picture step is
    // run on a PDF that is not there; an older picture stays.
    for (bool older : {false, true}) {
        // The round without an older picture must come first, since the second one leaves bad.pict
        // behind.
        SCOPED_TRACE(older ? "an older picture" : "none before");
        vk::results::forget_all();
        vk::console::clear();
        if (older) vktest::write_file(work("bad.pict"), "older picture");
        vktest::write_file(work("bad.ps"), "%!PS\n/nosuchop load exec\n");
        vk::do_ps2pict(work("bad.ps").c_str());
        EXPECT_EQ(vktest::exists(work("bad.pict")), older);
        if (older) {
            EXPECT_EQ(vktest::read_file(work("bad.pict")), "older picture");
        }
        EXPECT_TRUE(has("An error occurred when running gs.script.")) << console();
        EXPECT_TRUE(has("\rCause: Error: /undefined in --load--\r")) << console();
        EXPECT_TRUE(
            has(older ? "\r" + work("bad.pict") + " was not written; the older file is kept.\r"
                      : "\r" + work("bad.pict") + " was not written.\r"))
            << console();
        EXPECT_FALSE(has("xxx.pdf was not written")) << console();
        EXPECT_TRUE(has("\rgs.script: gs failed (exit status 1).\r")) << console();
        EXPECT_FALSE(has("Unable to open")) << console();
        // The conversion has two steps but must close as failed only once.
        EXPECT_EQ(count("Processing failed."), 1) << console();
        ASSERT_EQ(vk::results::records().size(), 1u);
        const vk::results::Record& r = vk::results::records()[0];
        EXPECT_EQ(r.input, work("bad.ps"));
        EXPECT_EQ(r.output, work("bad.pict"));
        EXPECT_EQ(r.verdict, vk::results::Verdict::failed);
        EXPECT_EQ(r.olderKept, older);
        expect_clean();
    }
    // Clears the observer, so that later tests don't run with it.
    vk::set_run_observer({});
}

TEST_F(PictureTest, OlderSystemTakesTheOtherQuirepixOnlyInTheLegacyBuild) {
    settings({{"PICT_RES", "72"}});
    const std::string ps = work("p.ps");
    vktest::write_file(
        ps, "%!PS\n<< /PageSize [40 20] >> setpagedevice\n0 0 40 20 rectfill showpage\n");
    const std::string pdf = work("p.pdf");
    ASSERT_TRUE(vktest::pdf_from_ps(pdf, vktest::read_file(ps)));
    // Stands for the older system during this single call and is set back before the checks.
    vk::have103 = false;
    vk::do_quirepix(pdf.c_str(), nullptr);
    vk::have103 = true;
    // The blank at the end matters: without it "gs.script quirepix" would also match the
    // quirepix102 command.
    const char* sub = vk::kLegacyBuild ? "gs.script quirepix102 " : "gs.script quirepix ";
    EXPECT_EQ(vk::command_line.rfind(sub, 0), 0u) << vk::command_line;
    EXPECT_EQ(identify(work("p.pict")), "PICT 40x20 0") << console();
}

// The names hold a quote, brackets and a percent sign, a coder prefix, a shell substitution and a
// leading dash. Each must come through as a plain file name, giving 40 by 20 pixels from 20 by 10
// points.
TEST_F(PictureTest, HostileNamesReachImageMagickOnlyAsOurTemporaries) {
    settings({{"TIFFCOMPRESS", "1"}});
    const char* names[] = {"it's [1] %d.eps", "png:fig.eps", "$(touch pwned).eps", "-x.eps"};
    for (const char* n : names) {
        SCOPED_TRACE(n);
        const std::string in = work(n);
        vktest::write_file(in, filled_eps(0, 0, 20, 10));
        vk::epstotiff(in.c_str(), nullptr);
        // identify would read the names' brackets itself: it gets copies.
        vktest::write_file(dir / "check.tiff", vktest::read_file(vk::derive_output(in, ".tiff")));
        EXPECT_EQ(identify(dir / "check.tiff"), "TIFF 40x20 0") << console();
        vk::epstopict(in.c_str(), nullptr);
        vktest::write_file(dir / "check.pict", vktest::read_file(vk::derive_output(in, ".pict")));
        EXPECT_EQ(identify(dir / "check.pict"), "PICT 40x20 0") << console();
        expect_clean();
    }
    // Had a shell run the substitution, the file would appear in its current folder, so both the
    // work folder and the test's own folder are checked.
    EXPECT_FALSE(vktest::exists(work("pwned")));
    EXPECT_FALSE(vktest::exists("pwned"));
}

// A cancel from the sheet once the tool has finished: the run stops there,
// nothing is made from its half, and every temporary goes.
TEST_F(PictureTest, CancelAfterTheRenderMakesNothingFurther) {
    // The hook polls every 10 ms until no script is running and only then cancels. The cancel thus
    // falls between the finished render and the steps that would use its result.
    vk::set_wait_hooks({[] {
        while (vk::running_script_pid() != 0)
            usleep(10 * 1000);
        vk::cancel_from_sheet();
    }});
    const std::string in = work("c.eps");
    vktest::write_file(in, filled_eps(0, 0, 20, 10));
    struct Case {
        const char* name;
        bool tiff;
    } cases[] = {{"tiff", true}, {"pict", false}};
    // Compression and preview are both asked for, so that each route has further work that the
    // cancel must prevent.
    settings({{"TIFFCOMPRESS", "1"}, {"PICT_PREVIEW", "1"}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vk::console::clear();
        const std::string out = work(c.tiff ? "c.tiff" : "c.pict");
        vktest::write_file(out, "OLD");
        if (c.tiff)
            vk::epstotiff(in.c_str(), nullptr);
        else
            vk::epstopict(in.c_str(), nullptr);
        EXPECT_TRUE(has("\rUser cancelled processing.\r")) << console();
        EXPECT_EQ(vktest::read_file(out), "OLD");
        EXPECT_FALSE(vktest::exists(work("._c.eps")));
        expect_clean();
    }
    // Left in place, the hook would cancel the conversions of later tests as well.
    vk::set_wait_hooks({});
}

} // namespace
