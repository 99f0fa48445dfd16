// PICT previews in EPS companions, read back with tools that are not ours:
// ad_check.py (struct, beside this file), epstool --dump and ImageMagick.
#include "app/console/output.h"
#include "app/pict/preview.h"
#include "app/state/state.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

namespace {

using vktest::TempDir;

// Standard error is merged into the result and the exit status is dropped, so a Python traceback
// comes back as text. Callers notice a failure because that text does not match what they compare
// with. Paths in args must already be quoted for the shell.
std::string ad(const std::string& args) {
    return vktest::run(std::string("python3 ") + AD_CHECK + " " + args + " 2>&1");
}

// getline drops the newline and gives no empty last element for a text that ends in one; an empty
// text gives an empty vector.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

// What epstool --dump says of a companion's preview: offset and length.
bool epstool_pict(const std::string& companion, long* offset, long* length) {
    std::string out = vktest::run("epstool --dump " + vktest::quote(companion) + " 2>&1");
    // The searched text is 7 characters long with both its spaces, so p + 7 is where the offset
    // starts. The npos test must come first, since sscanf would otherwise read from a meaningless
    // address; a count below 2 means that a number was missing.
    auto p = out.find(" PICT: ");
    return p != std::string::npos &&
           std::sscanf(out.c_str() + p + 7, "%ld %ld", offset, length) == 2;
}

// The three paths share the stem "fig", because add_pict is given only the EPS path and works out
// the other two itself. They are built from dir, so dir must stay declared above them.
struct PictTest : ::testing::Test {
    TempDir dir;
    std::string eps = dir / "fig.eps";
    std::string pict = dir / "fig.pict";
    std::string companion = dir / "._fig.eps";

    void SetUp() override {
        // The console text and pict_delete are globals that outlive a test. Without the reset, a
        // test that turns deletion on would change the outcome of the next one in the same
        // process.
        vk::console::clear();
        vk::pict_delete = false;
        vktest::write_file(eps, "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 10 10\n%%EOF\n");
    }
    // add_pict stores only what follows the header, so lengths read back from a companion are
    // those of the picture argument alone.
    void write_pict(const std::string& path, const std::string& picture) {
        vktest::write_file(path, std::string(vk::kPictHeaderSize, '\0') + picture);
    }
    std::string console() { return vk::console::document(); }
    bool has(const std::string& t) { return console().find(t) != std::string::npos; }
};

TEST_F(PictTest, NewCompanionHoldsOnlyThePreviewAndToolsReadIt) {
    // A real picture, from ImageMagick.
    vktest::write_file(dir / "p.pnm", "P6\n3 2\n255\n" + std::string(18, '\x80'));
    ASSERT_EQ(
        system(("convert PNM:" + vktest::quote(dir / "p.pnm") + " PICT:" + vktest::quote(pict))
                   .c_str()),
        0);
    // The expected resource is the file without its 512-byte header; substr throws if convert
    // wrote less than that.
    const std::string picture = vktest::read_file(pict).substr(512);

    vk::add_pict(eps);
    // Equality rather than a search: a successful run prints this one line and no warning after
    // it.
    EXPECT_EQ(console(), "Adding PICT resource to " + eps + ".\r");
    auto dump = lines(ad("dump " + vktest::quote(companion)));
    int previews = 0, resources = 0;
    for (const auto& l : dump) {
        // rfind with position 0 matches only at the start of the line. Counting all resources
        // beside the PICT 256 ones shows that the preview is the sole resource, not merely present
        // once.
        if (l.rfind("resource ", 0) == 0) ++resources;
        if (l.rfind("resource PICT 256 name None", 0) == 0) {
            ++previews;
            EXPECT_NE(l.find("length " + std::to_string(picture.size())), std::string::npos) << l;
        }
    }
    EXPECT_EQ(previews, 1) << ad("dump " + vktest::quote(companion));
    EXPECT_EQ(resources, 1);
    EXPECT_EQ(dump.at(0), "filler 'Mac OS X        '");

    long offset = 0, length = 0;
    ASSERT_TRUE(epstool_pict(companion, &offset, &length));
    // The offset comes from epstool, so the bytes are checked where an independent reader looks
    // for them.
    EXPECT_EQ(vktest::read_file(companion).substr(offset, length), picture);

    // The stored picture is a whole PICT: header put back, ImageMagick reads it.
    ASSERT_EQ(ad("extract " + vktest::quote(companion) + " " + vktest::quote(dir / "x.bin")), "");
    write_pict(dir / "back.pict", vktest::read_file(dir / "x.bin"));
    EXPECT_EQ(vktest::run("identify -format '%m %wx%h' " + vktest::quote(dir / "back.pict")),
              "PICT 3x2");
    EXPECT_TRUE(vktest::exists(pict)) << "kept without pict_delete";
}

TEST_F(PictTest, MacCompanionKeepsEveryOtherEntryAndResource) {
    for (const char* variant : {"", "--old-preview"}) {
        SCOPED_TRACE(variant);
        ad("make " + vktest::quote(companion) + " " + variant);
        const auto before = lines(ad("dump " + vktest::quote(companion)));
        // Kept from before the first add_pict, to compare bytes 62 through 3809 with the same
        // range afterwards.
        const std::string raw = vktest::read_file(companion);

        // Two runs on one companion: the second picture must replace the first, leaving a single
        // preview of 27 bytes, not 13 and not two resources. The differing lengths also make the
        // fork change size.
        for (const std::string picture : {"first picture", "second, longer picture data"}) {
            write_pict(pict, picture);
            vk::add_pict(eps);
        }
        const auto after = lines(ad("dump " + vktest::quote(companion)));
        std::vector<std::string> kept, previews;
        for (const auto& l : after) {
            if (l.rfind("resource PICT 256", 0) == 0)
                previews.push_back(l);
            else if (l.rfind("entry 2 ", 0) != 0)
                kept.push_back(l);
        }
        std::vector<std::string> expected;
        for (const auto& l : before)
            if (l.rfind("resource PICT 256", 0) != 0 && l.rfind("entry 2 ", 0) != 0)
                expected.push_back(l);
        // Filler, Finder information with its attribute block, the other
        // resources with their names and attributes: all as they were.
        EXPECT_EQ(kept, expected);
        ASSERT_EQ(previews.size(), 1u);
        EXPECT_NE(previews[0].find("length 27"), std::string::npos) << previews[0];
        // The 4 KB block before the fork is untouched, byte for byte.
        EXPECT_EQ(vktest::read_file(companion).substr(0, 3810).substr(62),
                  raw.substr(0, 3810).substr(62));
        long offset = 0, length = 0;
        ASSERT_TRUE(epstool_pict(companion, &offset, &length));
        EXPECT_EQ(vktest::read_file(companion).substr(offset, length),
                  "second, longer picture data");
    }
}

TEST_F(PictTest, DamagedCompanionIsLeftAsItIsAndThePictureKept) {
    ad("make " + vktest::quote(dir / "good"));
    const std::string good = vktest::read_file(dir / "good");
    std::string badFork = good;
    // The fork starts at 3810 and its second 32-bit field is the map offset, here 0xffffff00. The
    // explicit length 4 is needed because the literal ends in a zero byte: measured as a C string
    // it would be 3 bytes, and the file would shrink by one.
    badFork.replace(3810 + 4, 4, "\xff\xff\xff\x00", 4); // map offset far past the fork
    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"not AppleDouble", "\x00\x05\x16\x08 something else entirely"},
        {"entry past the end", good.substr(0, 3900)},
        {"damaged resource map", badFork},
    };
    // With deletion on, a picture that survives proves that the failure kept it, not the flag.
    vk::pict_delete = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vk::console::clear();
        vktest::write_file(companion, c.bytes);
        write_pict(pict, "picture");
        vk::add_pict(eps);
        EXPECT_EQ(vktest::read_file(companion), c.bytes);
        EXPECT_TRUE(has("can't open\r")) << console();
        EXPECT_TRUE(has("left as it is")) << console();
        EXPECT_TRUE(vktest::exists(pict)) << "an unstored picture is not deleted";
    }
}

TEST_F(PictTest, PictFileSizesAndTheDeleteFlag) {
    struct Case {
        const char* name;
        int size; // -1: no PICT file
        bool stored;
    } cases[] = {{"missing", -1, false},
                 {"shorter than the header", 100, false},
                 {"exactly the header", 512, true},
                 {"one byte of picture", 513, true}};
    for (bool del : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (del ? " delete" : " keep"));
            vk::console::clear();
            vk::pict_delete = del;
            // The stored cases leave a companion behind, and the last case of the "keep" pass
            // leaves its picture too. Both must go before "missing" runs, or the existence checks
            // would see old files. An unlink of an absent file just fails, which is fine.
            unlink(companion.c_str());
            unlink(pict.c_str());
            if (c.size >= 0) vktest::write_file(pict, std::string(std::size_t(c.size), 'x'));
            vk::add_pict(eps);
            // The same single line is expected in all cases: a missing or short picture is passed
            // over without a message.
            EXPECT_EQ(console(), "Adding PICT resource to " + eps + ".\r");
            EXPECT_EQ(vktest::exists(companion), c.stored);
            if (c.stored) {
                std::string dump = ad("dump " + vktest::quote(companion));
                EXPECT_NE(dump.find("resource PICT 256 name None attrs 0x00 length " +
                                    std::to_string(c.size - 512)),
                          std::string::npos)
                    << dump;
            }
            // The picture goes only if it was stored and deletion is on. With the flag set, 100
            // bytes stay on disk, while 512 bytes are stored as an empty resource and then
            // deleted.
            EXPECT_EQ(vktest::exists(pict), c.size >= 0 && !(c.stored && del));
        }
    }
}

TEST_F(PictTest, PicturePathIsCutInTheFileNameOnly) {
    mkdir((dir / "a.b").c_str(), 0755);
    // Cutting at the last dot of the whole path would look for "a.pict" beside the folder. Length
    // 19 is the text written to a.b/fig.pict, so it shows which file was taken.
    const std::string noDot = dir / "a.b/fig";
    vktest::write_file(noDot, "%!PS\n");
    write_pict(dir / "a.b/fig.pict", "for the dotless one");
    vk::add_pict(noDot);
    EXPECT_NE(ad("dump " + vktest::quote(dir / "a.b/._fig")).find("length 19"), std::string::npos);

    // The picture's path must fit 511 characters: an EPS path of 510 gives
    // 511 and works, one of 511 gives 512 and is refused.
    std::string deep = dir.path();
    // Two folders of 200 characters take up most of the length, since a single name may not exceed
    // 255 on common file systems.
    for (char c : {'d', 'e'}) {
        deep += "/" + std::string(200, c);
        mkdir(deep.c_str(), 0755);
    }
    for (std::size_t size : {510u, 511u}) {
        // The subtraction leaves room for the slash and ".eps", so the path has exactly size
        // characters. It is unsigned, so the temporary folder's own path must stay under about 100
        // characters or the count wraps around.
        const std::string name = deep + "/" + std::string(size - deep.size() - 1 - 4, 'n') + ".eps";
        ASSERT_EQ(name.size(), size);
        vktest::write_file(name, "%!PS\n");
        write_pict(name.substr(0, name.size() - 4) + ".pict", "picture");
        vk::console::clear();
        vk::add_pict(name);
        EXPECT_EQ(has("too long"), size == 511u) << console();
        EXPECT_EQ(vktest::exists(deep + "/._" + name.substr(deep.size() + 1)), size == 510u);
    }
}

// The picture is there and deletion is on, yet without the EPS nothing is created and nothing
// removed.
TEST_F(PictTest, MissingEpsGetsNoCompanion) {
    write_pict(dir / "gone.pict", "picture");
    vk::pict_delete = true;
    vk::add_pict(dir / "gone.eps");
    EXPECT_TRUE(has("can't open\r")) << console();
    EXPECT_FALSE(vktest::exists(dir / "._gone.eps"));
    EXPECT_TRUE(vktest::exists(dir / "gone.pict"));
}

} // namespace
