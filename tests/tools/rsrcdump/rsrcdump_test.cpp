// rsrcdump run as a program, on Mac-made files and on bad input.
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/wait.h>

namespace fs = std::filesystem;

namespace {

// Runs the program through the shell and judges it by exit status, stdout and stderr alone. Each
// test makes its own temporary folder for the captured output and whatever input it writes, and
// gets the result back from one shared helper. Good input is checked against the exact output;
// refusals are a table of cases run through one parameterised body, some of them the good fixture
// cut short or with a few bytes changed.
const std::string kFixtures = VK_SOURCE_DIR "/tests/platform/resfile/fixtures/";
const std::string kAdTool = VK_SOURCE_DIR "/tests/platform/forks/ad_tool.py";

// Makes s a single word for the shell, spaces included; s must hold no single quote, which would
// end the quoting.
std::string q(const std::string& s) {
    return "'" + s + "'";
}

using vktest::TempDir;

struct Outcome {
    int status = -1; // exit status; -1 when killed by a signal
    std::string out, err;
};

// args goes into the command as it stands, so the shell splits "STR 129" into two arguments and a
// path must pass through q first. Each call overwrites out and err in tmp, so no input may use
// those names.
Outcome rsrcdump(const TempDir& tmp, const std::string& args) {
    std::string cmd = q(RSRCDUMP) + " " + args + " >" + q(tmp / "out") + " 2>" + q(tmp / "err");
    int raw = std::system(cmd.c_str());
    Outcome r;
    // std::system returns a wait status, from which the exit status must be unpacked.
    if (WIFEXITED(raw)) r.status = WEXITSTATUS(raw);
    r.out = vktest::read_file(tmp / "out");
    r.err = vktest::read_file(tmp / "err");
    return r;
}

} // namespace

TEST(Rsrcdump, ListsTheMacMadeTestfile) {
    TempDir tmp;
    Outcome r = rsrcdump(tmp, q(kFixtures + "testfile.rsrc"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              kFixtures +
                  "testfile.rsrc: resource file, 4 resources, map attributes 0x0180\n"
                  "'STR '    128  0x00 -                      39\n"
                  "'STR '    129  0x00 -                      40  \"The Name\"\n"
                  "'STR '    130  0x0c protected,preload       45\n"
                  "'STR '    131  0x40 sysheap                42  \"The Name with Attributes\"\n");
    EXPECT_EQ(r.err, "");
}

TEST(Rsrcdump, ExtractsOneResourceByTypeAndId) {
    TempDir tmp;
    // "STR" stands for 'STR ', padded with a space.
    Outcome r = rsrcdump(tmp, q(kFixtures + "testfile.rsrc") + " STR 129");
    EXPECT_EQ(r.status, 0) << r.err;
    // The leading apostrophe is data: 0x27 is 39, the length byte of a Pascal string. With the 39
    // characters after it that makes the 40 bytes listed for this resource, so nothing is stripped
    // or added.
    EXPECT_EQ(r.out, "'The String, with name and no attributes");
    r = rsrcdump(tmp, q(kFixtures + "unicode.textClipping.rsrc") + " utf8 256");
    EXPECT_EQ(r.out, "Here is some text, including \xc3\x9c\xc3\xb1\xc3\xaf\xc3\xa7\xc3\xb8"
                     "\xe2\x88\x82\xc3\xa9!");
}

TEST(Rsrcdump, ReadsTheResourceForkInTheCompanion) {
    TempDir tmp;
    vktest::write_file(tmp / "fig.eps", "%!PS-Adobe-3.0 EPSF-3.0\n");
    // The length is given because the bytes contain zeros, at the first of which a plain literal
    // would end.
    vktest::write_file(tmp / "pict", std::string("\0\x0a\0\0\0\0\0\x10\0\x10", 10));
    ASSERT_EQ(std::system(("python3 " + q(kAdTool) + " make " + q(tmp / "._fig.eps") + " " +
                           q(tmp / "pict"))
                              .c_str()),
              0);
    Outcome r = rsrcdump(tmp, q(tmp / "fig.eps"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, tmp / "fig.eps" + ": resource fork in " + tmp / "._fig.eps" +
                         ", 1 resource, map attributes 0x0000\n"
                         "'PICT'    256  0x00 -                      10  \"\"\n");
    r = rsrcdump(tmp, q(tmp / "fig.eps") + " PICT 256");
    EXPECT_EQ(r.out, vktest::read_file(tmp / "pict"));
}

struct BadInput {
    // Also selects the set-up in the test body: Folder, DamagedCompanion and Missing are matched
    // by name, so renaming one changes its input.
    const char* name;
    std::string file; // contents of the input; "" with isDir: a folder
    std::string args; // after the file name
    int status;
    const char* reason; // in the one line on stderr
};

class RsrcdumpRefuses : public testing::TestWithParam<BadInput> {};

TEST_P(RsrcdumpRefuses, WithOneLineAndExitStatus) {
    const BadInput& c = GetParam();
    TempDir tmp;
    std::string input = tmp / "input";
    if (std::string(c.name) == "Folder")
        fs::create_directory(input);
    else if (std::string(c.name) == "DamagedCompanion") {
        // The file itself is a good resource file, so only the companion can cause the refusal.
        vktest::write_file(input, vktest::read_file(kFixtures + "testfile.rsrc"));
        // An AppleDouble signature and version, then 20 bytes of 'x': 16 fill the filler, two make
        // the entry count 0x7878 (30840), and the two left cannot hold even one 12-byte entry.
        vktest::write_file(tmp / "._input",
                           std::string("\0\x05\x16\x07\0\x02\0\0", 8) + std::string(20, 'x'));
    } else if (std::string(c.name) != "Missing")
        vktest::write_file(input, c.file);
    Outcome r = rsrcdump(tmp, q(input) + " " + c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
}

namespace {
std::string testfile() {
    return vktest::read_file(kFixtures + "testfile.rsrc");
}
// Overwrites bytes in place, so the file keeps its length and its other offsets still hold.
std::string patched(std::size_t at, const std::string& bytes) {
    std::string b = testfile();
    return b.replace(at, bytes.size(), bytes);
}
} // namespace

// TextThatLooksLikeOne has a consistent header: data and map at 256, lengths 0 and 30, and 16 +
// 270 = 286 bytes in all. Only the map's type list offset, two spaces or 0x2020, gives it away.
// The patches hit the 12-byte reference entries: 0x1e1 is the data offset of 128, 0x1ea the name
// offset of 129. 40000 is a number but exceeds 32767, the largest signed 16-bit ID.
INSTANTIATE_TEST_SUITE_P(
    Cases, RsrcdumpRefuses,
    testing::Values(
        BadInput{"Missing", "", "", 1, "No such file"},
        BadInput{"Folder", "", "", 1, "not a regular file"},
        BadInput{"Empty", "", "", 1, "not a resource file: file too short"},
        BadInput{"TextFile", std::string(300, 'a') + "\n", "", 1, "not a resource file: data area"},
        BadInput{"TextThatLooksLikeOne",
                 std::string("\0\0\x01\0\0\0\x01\0\0\0\0\0\0\0\0\x1e", 16) + std::string(270, ' '),
                 "", 1, "type list offset"},
        BadInput{"Truncated", testfile().substr(0, 400), "", 1, "runs past the end of the file"},
        BadInput{"DataOffsetOutOfRange", patched(0x1e1, std::string("\xff\xff\xff", 3)), "", 1,
                 "data offset 0xffffff of resource 'STR ' 128"},
        BadInput{"NameOutOfRange", patched(0x1ea, std::string("\x7f\x00", 2)), "", 1,
                 "name offset"},
        BadInput{"DamagedCompanion", "", "", 1, "._input: entry table"},
        BadInput{"NoSuchResource", testfile(), "PICT 256", 1, "has no resource 'PICT' 256"},
        BadInput{"IdNotANumber", testfile(), "STR 12x", 1, "resource ID must be a number"},
        BadInput{"IdOutOfRange", testfile(), "STR 40000", 1, "resource ID must be a number"},
        BadInput{"TypeTooLong", testfile(), "STRINGS 1", 1, "resource type must be"},
        BadInput{"WrongArgumentCount", testfile(), "STR", 2, "usage"}),
    [](const testing::TestParamInfo<BadInput>& info) { return std::string(info.param.name); });
