// EPS preparation: the prepared file byte for byte, the scanner's box, the
// line reader's splitting and the failures, each with a small fixture.
#include "app/console/output.h"
#include "app/eps/eps.h"
#include "app/state/state.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstring>
#include <sys/resource.h>
#include <vector>

namespace {

using vktest::TempDir;
using namespace std::string_literals;

// Checks EPS preparation by building input and expected output side by side and comparing them
// whole. Most inputs start with kHead, and new_lines gives the lines that replace the box comment.
// A table of cases runs through both the temporary-file form and the piped form; larger generated
// files, failures and the scanner, number and line readers have tests of their own. The code under
// test works with globals (vk::tmpPath, vk::doDebug, vk::pipedPreparations, the console, the
// forced search widths), so the fixture sets some before each test and tests put back those they
// change.
const std::string kHead = "%!PS-Adobe-3.0 EPSF-3.0\n";

// The three lines that stand in for the first box comment.
std::string new_lines(int w, int h, int x, int y) {
    // x and y are the translation, so the negated lower left corner: a box of 10 20 110 220 is
    // new_lines(100, 200, -10, -20). The blank after setpagedevice is part of the expected bytes.
    return "%%BoundingBox: 0 0 " + std::to_string(w) + " " + std::to_string(h) +
           "\n<< /PageSize [" + std::to_string(w) + " " + std::to_string(h) +
           "] >> setpagedevice \ngsave " + std::to_string(x) + " " + std::to_string(y) +
           " translate\n";
}

// The prepared file with the padding of its three new lines taken out: a box
// deferred to the trailer is written at its widest first and filled in
// later. Otherwise the file must be what the box in the header gives.
std::string unpadded(const std::string& s) {
    // The first line that starts a box at 0 0 is taken as the first of the three new lines; a text
    // without one comes back as it is.
    auto at = s.find("%%BoundingBox: 0 0 ");
    if (at == std::string::npos) return s;
    std::string out = s.substr(0, at);
    for (int line = 0; line < 3; ++line) {
        auto end = s.find('\n', at);
        // Fewer than three lines left means these are not the new lines, so nothing is changed.
        if (end == std::string::npos) return s;
        auto last = s.find_last_not_of(' ', end - 1);
        // Cuts the blanks before the line end, so "0 0 50 60" followed by padding ends at 60. The
        // middle line gets one blank back, the one that new_lines writes after setpagedevice. A
        // file without padding therefore passes through unchanged.
        out += s.substr(at, last + 1 - at) + (line == 1 ? " \n" : "\n");
        at = end + 1;
    }
    return out + s.substr(at);
}

// The console keeps carriage returns as line ends.
std::string as_console(std::string s) {
    for (char& c : s)
        if (c == '\n') c = '\r';
    return s;
}

// Writes v at s[at], low byte first: 30 becomes 1E 00 00 00. The string must already hold the four
// bytes, since nothing is appended.
std::uint32_t le32(std::string& s, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        s[at + i] = char((v >> (8 * i)) & 0xFF);
    return v;
}

// A DOS EPS binary file: header, a fake preview before and after the
// PostScript section, each holding box comments that must not be seen.
const std::string kDosBefore = "\x01\x02\n%%BoundingBox: 1 1 2 2\n\xff";
// Starts with a line end and then a full "!PS" line and box, so a reader that ran past the section
// would copy these lines and the comparison would show it.
const std::string kDosAfter = "\n%!PS-Adobe-3.0\n%%BoundingBox: 3 3 4 4\n";

// An offset or length of -1 means the true value; any other goes into the header as given, to make
// a header that does not fit the file. The bytes themselves stay in place: with 27 bytes of
// kDosBefore the PostScript starts at 57, whatever the header says.
std::string dos_eps(const std::string& ps, std::int64_t offset = -1, std::int64_t length = -1) {
    const std::string& before = kDosBefore;
    const std::string& after = kDosAfter;
    std::string head(30, '\0');
    head[0] = char(0xC5), head[1] = char(0xD0), head[2] = char(0xD3), head[3] = char(0xC6);
    le32(head, 4, std::uint32_t(offset >= 0 ? offset : std::int64_t(30 + before.size())));
    le32(head, 8, std::uint32_t(length >= 0 ? length : std::int64_t(ps.size())));
    le32(head, 20, std::uint32_t(30 + before.size() + ps.size())); // TIFF offset
    le32(head, 24, std::uint32_t(after.size()));
    head[28] = head[29] = char(0xFF); // no checksum
    return head + before + ps + after;
}

// A case with result 1 is checked against output, width and height and must leave the console
// empty. A case with result 0 is checked against message, and its width and height are not looked
// at.
struct PrepCase {
    const char* name;
    std::string input;
    int result;
    std::string output; // the whole temporary file when result is 1
    int width, height;
    std::string message; // expected in the console; {path} = the input
};

// The HiRes comment comes second, so it is dropped and the plain box counts: the page is 100 by
// 200, not 99 by 199.
const std::string kSpecExample = kHead + "%%BoundingBox: 10 20 110 220\n"
                                         "%%HiResBoundingBox: 10.5 20.5 109.5 219.5\n"
                                         "%%EndComments\n"
                                         "0 0 moveto 100 100 lineto stroke\n"
                                         "%%EOF\n";
// Both box comments are gone, the new lines stand where the first one was, and the final grestore
// closes the gsave they opened.
const std::string kSpecExampleOut = kHead + new_lines(100, 200, -10, -20) +
                                    "%%EndComments\n"
                                    "0 0 moveto 100 100 lineto stroke\n"
                                    "%%EOF\n"
                                    "grestore \n";

// It has no line end, so text appended to it begins right where the 9999-byte piece stops. One
// byte more or less and the box comment in long_line_pieces would no longer start a piece.
std::string long_title() {
    return "%%Title: " + std::string(9990, 'a');
} // exactly 9999 bytes

// The table is built at the first call and shared afterwards, so the instantiation can use it
// while the program is still starting up. To add a case, give the whole expected file for result 1
// or the whole console text for result 0; both are compared exactly.
const std::vector<PrepCase>& prep_cases() {
    // Box numbers are cut toward zero before the subtraction: -12.7 to 109.5 is 109 + 12 = 121
    // wide, with 12 as the shift. A missing number counts as 0, so "-1 -2 30" is 31 by 2. In
    // long_box_comment the line has 24 + 10000 bytes before its end; the first 9999 are dropped as
    // the box comment and the other 25 blanks are copied. In box_out_of_range the width, 10 +
    // 2147483648, does not fit in 32 bits. Texts with NUL bytes need the s suffix, or they would
    // end at the first NUL.
    static const std::vector<PrepCase> cases = {
        {"lf_example", kSpecExample, 1, kSpecExampleOut, 100, 200, ""},
        {"cr_line_ends",
         "%!PS-Adobe-3.0 EPSF-3.0\r%%BoundingBox: 10 20 110 220\r%%EndComments\rdraw\r", 1,
         "%!PS-Adobe-3.0 EPSF-3.0\r" + new_lines(100, 200, -10, -20) +
             "%%EndComments\rdraw\rgrestore \n",
         100, 200, ""},
        // Each LF of a CR LF pair is a line of its own, copied, also the one
        // after the dropped comment.
        {"crlf_line_ends",
         "%!PS-Adobe-3.0 EPSF-3.0\r\n%%BoundingBox: 0 0 10 20\r\n%%EndComments\r\ndraw\r\n", 1,
         "%!PS-Adobe-3.0 EPSF-3.0\r\n" + new_lines(10, 20, 0, 0) +
             "\n%%EndComments\r\ndraw\r\ngrestore \n",
         10, 20, ""},
        {"hires_first_cut_toward_zero",
         kHead +
             "%%HiResBoundingBox: -12.7 20.5 109.5 219.99\n%%BoundingBox: -13 20 110 220\ndraw\n",
         1, kHead + new_lines(121, 199, 12, -20) + "draw\ngrestore \n", 121, 199, ""},
        {"exact_box_counts", kHead + "%%ExactBoundingBox: 1 2 3.9 4.9\n", 1,
         kHead + new_lines(2, 2, -1, -2) + "grestore \n", 2, 2, ""},
        {"atend_takes_trailer_box",
         kHead + "%%BoundingBox: (atend)\n%%EndComments\ndraw\n%%Trailer\n%%BoundingBox: 0 0 50 "
                 "60\n%%EOF\n",
         1, kHead + new_lines(50, 60, 0, 0) + "%%EndComments\ndraw\n%%Trailer\n%%EOF\ngrestore \n",
         50, 60, ""},
        {"atend_without_blank_is_a_zero_box",
         kHead + "%%BoundingBox:(atend)\n%%BoundingBox: 0 0 5 5\n", 0, "", 0, 0,
         "The bounding box of {path} has no area (0 by 0 points); nothing was converted.\n"},
        {"hires_atend_is_a_zero_box",
         kHead + "%%HiResBoundingBox: (atend)\n%%BoundingBox: 0 0 5 5\n", 0, "", 0, 0,
         "The bounding box of {path} has no area (0 by 0 points); nothing was converted.\n"},
        // Ghostscript cannot make a page of a box without area: refused
        // before it runs, also when the trailer gives it.
        {"zero_width_box", kHead + "%%BoundingBox: 5 5 5 100\ndraw\n", 0, "", 0, 0,
         "The bounding box of {path} has no area (0 by 95 points); nothing was converted.\n"},
        {"inverted_box_in_trailer",
         kHead + "%%BoundingBox: (atend)\ndraw\n%%Trailer\n%%BoundingBox: 100 100 10 10\n", 0, "",
         0, 0,
         "The bounding box of {path} has no area (-90 by -90 points); nothing was converted.\n"},
        {"box_only_in_embedded_document",
         kHead + "%%BeginDocument: inner.eps\n%%BoundingBox: 0 0 5 5\n%%EndDocument\n", 0, "", 0, 0,
         "Bounding Box comment not found in {path}!\n"},
        {"embedded_document_copied_unchanged",
         kHead + "%%BoundingBox: (atend)\n%%BeginDocument: inner.eps\n%%BoundingBox: 5 5 6 "
                 "6\n%%EndDocument\n"
                 "%%Trailer\n%%BoundingBox: 0 0 30 40\n",
         1,
         kHead + new_lines(30, 40, 0, 0) +
             "%%BeginDocument: inner.eps\n%%BoundingBox: 5 5 6 "
             "6\n%%EndDocument\n%%Trailer\ngrestore \n",
         30, 40, ""},
        // One level only: the first EndDocument ends the embedded part.
        {"embedded_document_one_level",
         kHead + "%%BeginDocument: a\n%%BeginDocument: b\n%%BoundingBox: 9 9 9 9\n%%EndDocument\n"
                 "%%BoundingBox: 0 0 7 8\n%%EndDocument\n",
         1,
         kHead + "%%BeginDocument: a\n%%BeginDocument: b\n%%BoundingBox: 9 9 9 9\n%%EndDocument\n" +
             new_lines(7, 8, 0, 0) + "%%EndDocument\ngrestore \n",
         7, 8, ""},
        {"three_numbers", kHead + "%%BoundingBox: -1 -2 30\n", 1,
         kHead + new_lines(31, 2, 1, 2) + "grestore \n", 31, 2, ""},
        {"three_numbers_inverted", kHead + "%%BoundingBox: 1 2 30\n", 0, "", 0, 0,
         "The bounding box of {path} has no area (29 by -2 points); nothing was converted.\n"},
        {"first_two_bytes_not_examined", kHead + "xyBoundingBox: 1 2 3 4\n", 1,
         kHead + new_lines(2, 2, -1, -2) + "grestore \n", 2, 2, ""},
        {"nul_bytes_copied", kHead + "%%BoundingBox: 0 0 4 4\0junk\nab\0cd\n\0\n"s, 1,
         kHead + new_lines(4, 4, 0, 0) + "ab\0cd\n\0\ngrestore \n"s, 4, 4, ""},
        // The first box anywhere wins, also before the "!PS" line; the lines
        // before it are dropped and the new lines go where the next box is.
        {"lines_before_ps_dropped",
         "From: mail\n%%BoundingBox: 0 0 1 1\n" + kHead + "%%BoundingBox: 0 0 5 5\ndraw\n", 1,
         kHead + new_lines(1, 1, 0, 0) + "draw\ngrestore \n", 1, 1, ""},
        // A 9999-byte piece ends the read; the rest of the physical line is a
        // line of its own and here a box comment.
        {"long_line_pieces", kHead + long_title() + "%%BoundingBox: 1 1 4 5\ndraw\n", 1,
         kHead + long_title() + new_lines(3, 4, -1, -1) + "draw\ngrestore \n", 3, 4, ""},
        {"long_box_comment", kHead + "%%BoundingBox: 0 0 10 20" + std::string(10000, ' ') + "\n", 1,
         kHead + new_lines(10, 20, 0, 0) + std::string(10000 + 24 - 9999, ' ') + "\ngrestore \n",
         10, 20, ""},
        {"truncated_mid_line", kHead + "%%BoundingBox: 0 0 5 5\nnewpath 0 0 mo", 1,
         kHead + new_lines(5, 5, 0, 0) + "newpath 0 0 mogrestore \n", 5, 5, ""},
        {"truncated_before_box", kHead + "%%Creator: x\n%%Bound", 0, "", 0, 0,
         "Bounding Box comment not found in {path}!\n"},
        {"no_box", kHead + "%%Creator: x\ndraw\n", 0, "", 0, 0,
         "Bounding Box comment not found in {path}!\n"},
        {"box_line_without_colon_skipped", kHead + "%%BoundingBox 1 2 3 4\n", 0, "", 0, 0,
         "Bounding Box comment not found in {path}!\n"},
        {"no_ps_line", "%%BoundingBox: 0 0 5 5\ndraw\n", 0, "", 0, 0,
         "\nUnable to write BoundingBox.\nNo output file created.\n"},
        {"box_only_before_ps_line", "%%BoundingBox: 0 0 5 5\n" + kHead + "draw\n", 0, "", 0, 0,
         "\nUnable to write BoundingBox.\nNo output file created.\n"},
        {"empty_file", "", 0, "", 0, 0, "{path} is empty; nothing was converted.\n"},
        {"nul_only_file", std::string(70000, '\0'), 0, "", 0, 0,
         "{path} holds nothing but NUL bytes; nothing was converted.\n"},
        {"box_out_of_range", kHead + "%%BoundingBox: -2147483648 0 10 10\n", 0, "", 0, 0,
         "Bounding Box of {path} is out of range!\n"},
        // A DOS EPS binary file is read only within its PostScript section.
        {"dos_binary_header", dos_eps(kSpecExample), 1, kSpecExampleOut, 100, 200, ""},
        {"dos_binary_header_crlf",
         dos_eps("%!PS-Adobe-3.0 EPSF-3.0\r\n%%BoundingBox: 0 0 10 20\r\n"), 1,
         "%!PS-Adobe-3.0 EPSF-3.0\r\n" + new_lines(10, 20, 0, 0) + "\ngrestore \n", 10, 20, ""},
        {"dos_binary_header_length_past_end",
         dos_eps(kSpecExample, -1, 1 << 20).substr(0, 30 + kDosBefore.size() + kSpecExample.size()),
         1, kSpecExampleOut, 100, 200, ""},
        {"dos_binary_header_offset_inside_header", dos_eps(kSpecExample, 12), 0, "", 0, 0,
         "Bounding Box comment not found in {path}!\n"},
        {"dos_binary_header_offset_past_end", dos_eps(kSpecExample, 1 << 20), 0, "", 0, 0,
         "Bounding Box comment not found in {path}!\n"},
    };
    return cases;
}

// Lets GoogleTest print the name of a failing case, where it would otherwise dump the fields, one
// of which is 70000 NUL bytes long.
void PrintTo(const PrepCase& c, std::ostream* os) {
    *os << c.name;
}

// Gives each test a folder of its own with an empty "tmp" inside, and a cleared console, so that
// file names and messages can be compared whole.
class PrepareEps : public ::testing::TestWithParam<PrepCase> {
  protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so no test works with a
        // missing folder.
        ASSERT_FALSE(dir.path().empty());
        vk::tmpPath = dir / "tmp";
        ASSERT_EQ(mkdir(vk::tmpPath.c_str(), 0700), 0);
        // Debug output would add a line to the console, which the tests compare to the last
        // character.
        vk::doDebug = false;
        vk::console::clear();
    }
    TempDir dir;
};

// Runs one case through the temporary-file form. On success the file, size and silent console are
// checked; on refusal the message, the missing file and the untouched size.
TEST_P(PrepareEps, WritesTheFigurePage) {
    const PrepCase& c = GetParam();
    std::string input = dir / "figure.eps";
    vktest::write_file(input, c.input);
    std::string tmpname;
    // Values no case expects, so the refusal branch can tell that width and height were left
    // alone.
    int w = -999, h = -999;
    int result = vk::prepare_eps(input.c_str(), tmpname, &w, &h);
    // The name is expected on refusals too, so this stands before the result is looked at.
    EXPECT_EQ(tmpname, vk::tmpPath + "/tmp1.eps");
    ASSERT_EQ(result, c.result) << vk::console::document();
    if (result == 1) {
        const std::string got = vktest::read_file(tmpname);
        EXPECT_EQ(unpadded(got), c.output);
        // Comparing without padding would also hide padding that should not be there. Only a box
        // deferred to the trailer may have it, so other files are compared again byte for byte.
        if (c.input.find("BoundingBox: (atend)") == std::string::npos) {
            EXPECT_EQ(got, c.output) << "a box known in time is written as it is";
        }
        EXPECT_EQ(w, c.width);
        EXPECT_EQ(h, c.height);
        EXPECT_EQ(vk::console::document(), "");
    } else {
        // A refusal must also remove a temporary file that was already begun.
        EXPECT_FALSE(vktest::exists(tmpname));
        EXPECT_EQ(w, -999);
        std::string msg = c.message;
        // The input's path differs with each run, so the table holds a six-character mark that is
        // replaced here.
        if (auto at = msg.find("{path}"); at != std::string::npos) msg.replace(at, 6, input);
        EXPECT_EQ(vk::console::document(), as_console(msg));
    }
}

// Everything a descriptor gives until its end.
std::string read_fd(int fd) {
    std::string got;
    char buf[65536];
    ssize_t n;
    // A read error ends the loop just like the end of data; the text is then too short and the
    // caller's comparison fails.
    while ((n = read(fd, buf, sizeof buf)) > 0)
        got.append(buf, std::size_t(n));
    return got;
}

// A batch's form: the same bytes through a pipe from a feeder process, or,
// for a box deferred to the trailer, the temporary as above; the same
// refusals with the same words.
TEST_P(PrepareEps, ThePipedFormFeedsTheSameBytes) {
    const PrepCase& c = GetParam();
    std::string input = dir / "figure.eps";
    vktest::write_file(input, c.input);
    // Switched on just for the call and off again before the first check, so a failing ASSERT
    // cannot leave later tests in piped mode.
    vk::pipedPreparations = true;
    std::string path;
    int w = -999, h = -999;
    int result = vk::prepare_eps_input(input.c_str(), path, &w, &h);
    vk::pipedPreparations = false;
    ASSERT_EQ(result, c.result) << vk::console::document();
    if (result == 1) {
        // The box belongs at the front of the output, but a deferred one is known only after the
        // trailer. A pipe cannot be rewritten, so this form falls back to a file.
        const bool deferred = c.input.find("BoundingBox: (atend)") != std::string::npos;
        // rfind with position 0 looks at the start alone, so a result of 0 means the path begins
        // with the prefix.
        EXPECT_EQ(path.rfind(deferred ? vk::tmpPath + "/" : "/dev/fd/", 0), 0u) << path;
        std::string got;
        if (deferred) {
            got = vktest::read_file(path);
        } else {
            // "/dev/fd/" is 8 characters long; the descriptor number follows it.
            int fd = std::atoi(path.c_str() + 8);
            // Reading through a duplicate lets this test close its own descriptor and leave the
            // one named in the path for release_eps_input.
            int mine = dup(fd); // read here as Ghostscript would
            got = read_fd(mine);
            close(mine);
        }
        EXPECT_EQ(unpadded(got), c.output);
        EXPECT_EQ(w, c.width);
        EXPECT_EQ(h, c.height);
        // Comes after the read to the end. Afterwards neither a temporary file nor a feeding
        // descriptor may be left, which the next two checks confirm.
        EXPECT_TRUE(vk::release_eps_input(path));
        EXPECT_FALSE(vktest::exists(vk::tmpPath + "/tmp1.eps"));
        EXPECT_EQ(vk::eps_feed_fd(), -1);
        EXPECT_EQ(vk::console::document(), "");
    } else {
        EXPECT_EQ(w, -999);
        // A refused file must leave no pipe open either.
        EXPECT_EQ(vk::eps_feed_fd(), -1);
        std::string msg = c.message;
        if (auto at = msg.find("{path}"); at != std::string::npos) msg.replace(at, 6, input);
        EXPECT_EQ(vk::console::document(), as_console(msg));
    }
}

// Each case runs through both TEST_P bodies above. The case names become part of the test names,
// so they must be unique and hold letters, digits and underscores only.
INSTANTIATE_TEST_SUITE_P(Cases, PrepareEps, ::testing::ValuesIn(prep_cases()),
                         [](const ::testing::TestParamInfo<PrepCase>& info) {
                             return std::string(info.param.name);
                         });

// Reuses the folder and console setup for plain TEST_F tests. These have no parameter, so GetParam
// must not be called in them.
class PrepareEpsFailure : public PrepareEps {};

// A file of several read buffers: lines of every kind cross the buffer
// ends, dropped comments and embedded documents sit anywhere, lines start
// with the letters of the comments that matter, and the copy must still be
// exact.
TEST_F(PrepareEpsFailure, LargeFileCopiedExactly) {
    // The two strings grow together: copied text goes to both, a dropped comment to input alone.
    std::string input = kHead + "%%BoundingBox: 5 6 105 206\n",
                expected = kHead + new_lines(100, 200, -5, -6);
    std::uint32_t seed = 7;
    // A fixed seed makes the same file on every run, so a failure can be repeated. The shift drops
    // the low bits, which repeat quickly in a generator of this kind.
    auto rnd = [&] { return seed = seed * 1103515245 + 12345, seed >> 8; };
    const char* ends[] = {"\n", "\r", "\r\n"};
    while (input.size() < (5u << 20)) {
        std::uint32_t kind = rnd() % 100;
        // This happens at most once: more than 2 MiB already there plus at least 3 MiB of plain
        // lines passes the 5 MiB limit and ends the loop.
        if (kind == 7 && input.size() > (2u << 20) && input.size() < (3u << 20)) {
            // Plain lines for megabytes: runs long enough to go from the file itself.
            std::string plain;
            // Each line is 70 bytes of one repeated character from a to f or 0 to 9, so the third
            // byte is never B, H or E.
            for (int i = 0; plain.size() < (3u << 20); ++i)
                plain += std::string(69, "abcdef0123456789"[i % 16]) + "\n";
            input += plain;
            expected += plain;
            continue;
        }
        if (kind < 3) {
            // Always ends in a lone LF. With CR LF the LF would be copied as a line of its own and
            // expected would need it too.
            input += "%%HiResBoundingBox: 1 2 3 4\n"; // dropped
            continue;
        }
        if (kind == 6) {
            // Inside an embedded document even a box comment is copied. The "xy" stands where "%%"
            // would be, since the first two bytes are not examined, and the end comment must be
            // found that way as well.
            const std::string inner = "%%BeginDocument: a.eps\r\nxyBoundingBox: 1 1 2 2\r\n"
                                      "xyEndDocument\r";
            input += inner;
            expected += inner;
            continue;
        }
        // Kinds 3 and 4 give lines of 10000 to 24999 bytes, longer than one 9999-byte piece; the
        // others stay below 120 and may be empty.
        std::string line(kind < 5 ? 10000 + rnd() % 15000 : rnd() % 120, 'a');
        // The letters include the B, E and H that start the keywords, but no o, n or i, so no real
        // comment can be spelled by chance and expected stays right.
        for (char& c : line)
            c = "abcdefgBEH%"[rnd() % 11];
        // Puts a NUL in mid-line, to show that lines are copied by length and not up to a
        // terminator.
        if (kind == 5) line[line.size() / 2] = '\0';
        line += ends[rnd() % 3];
        input += line;
        expected += line;
    }
    input += "%%EOF\n";
    expected += "%%EOF\ngrestore \n";
    std::string path = dir / "large.eps";
    vktest::write_file(path, input);
    std::string tmpname;
    int w = 0, h = 0;
    ASSERT_EQ(vk::prepare_eps(path.c_str(), tmpname, &w, &h), 1) << vk::console::document();
    std::string got = vktest::read_file(tmpname);
    // Sizes first, because a difference there is easy to read; the contents go through EXPECT_TRUE
    // so that a failure does not print megabytes.
    ASSERT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected);

    // Through the pipe, many times its size: the feeder waits for its reader.
    unlink(tmpname.c_str());
    vk::pipedPreparations = true;
    ASSERT_EQ(vk::prepare_eps_input(path.c_str(), tmpname, &w, &h), 1);
    vk::pipedPreparations = false;
    // The box is in the header, so nothing is deferred and a pipe is required, not the file
    // fallback.
    ASSERT_EQ(tmpname.rfind("/dev/fd/", 0), 0u) << tmpname;
    // Reads to the end of the pipe before releasing it, so the feeder can write everything out.
    got = read_fd(std::atoi(tmpname.c_str() + 8));
    EXPECT_TRUE(vk::release_eps_input(tmpname));
    ASSERT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected);
}

// A box deferred to the trailer is filled in after one pass: the prepared
// file must be the same EPS as ever (same box, same body), whatever the shape.
TEST_F(PrepareEpsFailure, DeferredBoxGivesTheSameEps) {
    // hires puts a HiRes box ahead of the plain one in the trailer, dos wraps the file in a DOS
    // EPS header, and line is repeated copies times. In long_lines each line is 25000 times E, so
    // every piece looks at first like a comment that matters; several_buffers comes to 50000 lines
    // of 74 bytes, about 3.7 MB.
    struct Shape {
        const char* name;
        std::string eol;
        bool hires, dos;
        std::string line;
        int copies;
    } shapes[] = {
        {"lf", "\n", false, false, "0 0 moveto 100 100 lineto stroke", 10},
        {"cr", "\r", false, false, "0 0 moveto 100 100 lineto stroke", 10},
        {"crlf", "\r\n", false, false, "0 0 moveto 100 100 lineto stroke", 10},
        {"hires_first_in_trailer", "\n", true, false, "0 0 moveto", 10},
        {"dos_header", "\r", false, true, "0 0 moveto", 10},
        {"long_lines", "\n", false, false, std::string(25000, 'E'), 40},
        {"several_buffers", "\r\n", true, false, std::string(72, 'b'), 50000},
    };
    for (const Shape& c : shapes) {
        SCOPED_TRACE(c.name);
        // The fixture clears the console once per test, so the loop has to do it for each shape.
        vk::console::clear();
        const std::string& e = c.eol;
        std::string body;
        for (int i = 0; i < c.copies; ++i)
            body += c.line + e;
        std::string box = "%%BoundingBox: 10 20 110 220" + e;
        // The HiRes box goes in front and therefore wins: 109 - 10 = 99 and 219 - 20 = 199,
        // against 100 by 200 for the plain box.
        if (c.hires) box = "%%HiResBoundingBox: 10.5 20.5 109.5 219.5" + e + box;
        std::string input = "%!PS-Adobe-3.0 EPSF-3.0" + e + "%%BoundingBox: (atend)" + e +
                            "%%EndComments" + e + body + "%%Trailer" + e + box + "%%EOF" + e;
        if (c.dos) input = dos_eps(input);
        // Of a CR LF pair only the CR goes with a dropped comment.
        auto lf = [&](std::size_t n) { return e == "\r\n" ? std::string(n, '\n') : ""; };
        // With CR LF one LF stays behind for each dropped comment: one for the "(atend)" line
        // after the new lines, and one or two in the trailer, depending on hires.
        std::string expected =
            "%!PS-Adobe-3.0 EPSF-3.0" + e +
            (c.hires ? new_lines(99, 199, -10, -20) : new_lines(100, 200, -10, -20)) + lf(1) +
            "%%EndComments" + e + body + "%%Trailer" + e + lf(c.hires ? 2 : 1) + "%%EOF" + e +
            "grestore \n";
        std::string path = dir / "deferred.eps";
        vktest::write_file(path, input);
        std::string tmpname;
        int w = 0, h = 0;
        ASSERT_EQ(vk::prepare_eps(path.c_str(), tmpname, &w, &h), 1) << vk::console::document();
        // The padding is taken out because a deferred box is written wide and filled in later;
        // what remains must equal the file a header box would give.
        const std::string got = unpadded(vktest::read_file(tmpname));
        EXPECT_EQ(got.size(), expected.size());
        EXPECT_TRUE(got == expected);
        EXPECT_EQ(w, c.hires ? 99 : 100);
        EXPECT_EQ(h, c.hires ? 199 : 200);
    }
}

TEST_F(PrepareEpsFailure, MissingInput) {
    std::string input = dir / "none.eps";
    std::string tmpname;
    int w = 0, h = 0;
    EXPECT_EQ(vk::prepare_eps(input.c_str(), tmpname, &w, &h), 0);
    // The message names the path as it was passed in.
    EXPECT_EQ(vk::console::document(), as_console(input + ": File not found!\n"));
    EXPECT_FALSE(vktest::exists(tmpname));
}

TEST_F(PrepareEpsFailure, UnwritableTempFolder) {
    // A regular file where the folder should be: fails for root too.
    vk::tmpPath = dir / "plainfile";
    vktest::write_file(vk::tmpPath, "x");
    std::string input = dir / "a.eps";
    vktest::write_file(input, kSpecExample);
    std::string tmpname;
    int w = 0, h = 0;
    // No file can be made below "plainfile", because a part of the path that is not a folder makes
    // the open fail for every user.
    EXPECT_EQ(vk::prepare_eps(input.c_str(), tmpname, &w, &h), 0);
    EXPECT_EQ(vk::console::document(), as_console("\nCan't open temporary file.\n"));
    // The file standing in the folder's place must keep its content.
    EXPECT_EQ(vktest::read_file(vk::tmpPath), "x");
}

// Runs in a child: the size limit must not reach the rest of the tests.
[[noreturn]] void prepare_under_size_limit(const std::string& input) {
    // Passing the limit raises SIGXFSZ, which by default ends the process. Ignored, it lets the
    // write fail with EFBIG, so the error handling under test is reached.
    std::signal(SIGXFSZ, SIG_IGN);
    // 64 KiB as both soft and hard limit, far less than the prepared copy needs.
    struct rlimit lim {
        64 * 1024, 64 * 1024
    };
    setrlimit(RLIMIT_FSIZE, &lim);
    std::string name;
    int w = 0, h = 0;
    int r = vk::prepare_eps(input.c_str(), name, &w, &h);
    // The name must be set although the preparation fails, since it is part of the message. "File
    // too large" is the system's text for EFBIG, and the console shows line ends as CR.
    std::string said =
        "\rCan't write temporary file " + name + ": File too large.\rNo output file created.\r";
    // The exit code carries the verdict to the parent: 0 when the call failed, the message matched
    // and the file is gone. _Exit leaves without running exit handlers or static destructors,
    // which belong to the parent's test run.
    std::_Exit(r == 0 && vk::console::document() == said && !vktest::exists(name) ? 0 : 1);
}

// A write that fails part way (here a file-size limit, as a full disk would)
// must not leave a truncated figure that is reported as prepared.
TEST_F(PrepareEpsFailure, WriteErrorRemovesTemporaryFile) {
    std::string input = dir / "big.eps";
    std::string body = kSpecExample;
    // 50000 lines of 33 bytes make about 1.65 MB, so the write fails well before the end.
    for (int i = 0; i < 50000; ++i)
        body += "0 0 moveto 100 100 lineto stroke\n";
    vktest::write_file(input, body);
    // Spelled out here because the name the child receives stays in the child's memory.
    std::string tmpname = vk::tmpPath + "/tmp1.eps";
    EXPECT_EXIT(prepare_under_size_limit(input), ::testing::ExitedWithCode(0), "");
    EXPECT_FALSE(vktest::exists(tmpname));
}

TEST_F(PrepareEpsFailure, DebugNamesTheTemporaryFile) {
    std::string input = dir / "a.eps";
    vktest::write_file(input, kSpecExample);
    vk::doDebug = true;
    std::string tmpname;
    int w = 0, h = 0;
    // An EXPECT and not an ASSERT, so that doDebug is switched off again even when the call fails.
    EXPECT_EQ(vk::prepare_eps(input.c_str(), tmpname, &w, &h), 1);
    vk::doDebug = false;
    EXPECT_EQ(vk::console::document(), as_console("Creating temporary file " + tmpname + ".\n"));
}

// The scanner state carries over between preparations; nothing of it may
// change the second result.
TEST_F(PrepareEpsFailure, SecondPreparationIndependentOfFirst) {
    std::string a = dir / "a.eps", b = dir / "b.eps";
    vktest::write_file(a, kSpecExample);
    // The first file has its corner at 10 20 and this one at 0 0, and this box is deferred, so a
    // leftover box or offset would show in the new lines.
    vktest::write_file(b, kHead + "%%BoundingBox: (atend)\n%%Trailer\n%%BoundingBox: 0 0 50 60\n");
    std::string tmpname;
    int w = 0, h = 0;
    ASSERT_EQ(vk::prepare_eps(a.c_str(), tmpname, &w, &h), 1);
    ASSERT_EQ(vk::prepare_eps(b.c_str(), tmpname, &w, &h), 1);
    EXPECT_EQ(unpadded(vktest::read_file(tmpname)),
              kHead + new_lines(50, 60, 0, 0) + "%%Trailer\ngrestore \n");
    EXPECT_EQ(w, 50);
    EXPECT_EQ(h, 60);
}

TEST(ScanFile, FillsBoxAndOffsets) {
    TempDir dir;
    std::string input = dir / "a.eps";
    // Digits are read up to the first other character, so "1e3" is 1 and "9x" is 9. The second box
    // must not replace the first.
    vktest::write_file(input, kHead + "%%BoundingBox: -5 7 1e3 9x\n%%BoundingBox: 1 1 1 1\n");
    ASSERT_TRUE(vk::scanfile(input.c_str()));
    EXPECT_EQ(std::vector<std::int32_t>(vk::eps::bbox, vk::eps::bbox + 4),
              (std::vector<std::int32_t>{-5, 7, 1, 9}));
    // Width is 1 - (-5) = 6 and height 9 - 7 = 2; the offsets are the lower left corner negated, 5
    // and -7.
    EXPECT_EQ(vk::eps::width, 6);
    EXPECT_EQ(vk::eps::height, 2);
    EXPECT_EQ(vk::eps::xoffset, 5);
    EXPECT_EQ(vk::eps::yoffset, -7);
    EXPECT_FALSE(vk::scanfile((dir / "missing.eps").c_str()));
    EXPECT_FALSE(vk::scanfile(dir.path().c_str())); // a folder cannot be read
}

// n is how many numbers are asked for; values has exactly that many entries.
struct NumberCase {
    const char* text;
    int n;
    std::vector<std::int32_t> values;
};

TEST(ReadNumber, Table) {
    // Missing or unreadable words give 0 and numbers beyond 32 bits stop at the nearest limit. The
    // "\xA0" literal is split because a hex escape would otherwise swallow the digit 1 after it.
    const std::vector<NumberCase> cases = {
        {" 1\t2\n3\v\f\r4", 4, {1, 2, 3, 4}},
        {"99.75 -12.7 (atend) +5", 4, {99, -12, 0, 5}},
        {"1 2", 4, {1, 2, 0, 0}},
        {"", 4, {0, 0, 0, 0}},
        {"\xA0"
         "1 2 3 4",
         4,
         {0, 2, 3, 4}}, // high bytes are not blanks
        {"- -- 7x 0012", 4, {0, 0, 7, 12}},
        {"99999999999 -99999999999 2147483647 -2147483648",
         4,
         {2147483647, -2147483647 - 1, 2147483647, -2147483647 - 1}},
        {"5 6 7 8 9", 2, {5, 6}},
    };
    for (const auto& c : cases) {
        // Filled with -1 so that a place read_number leaves unwritten differs from one it sets to
        // 0.
        std::vector<std::int32_t> got(c.values.size(), -1);
        vk::read_number(c.text, c.n, got.data());
        EXPECT_EQ(got, c.values) << c.text;
    }
}

TEST(HasExtension, Table) {
    // Letter case is ignored for ASCII letters alone, so the bytes C9 and E9 do not match. The
    // extension has to be at the very end, and a name shorter than it gives 0.
    struct {
        const char *name, *ext;
        int expected;
    } cases[] = {
        {"fig.EPSF", ".epsf", 1}, {"eps", ".eps", 0},       {"a.eps", ".eps", 1},
        {"a.ps", ".eps", 0},      {".eps", ".eps", 1},      {"x.PDF", ".pdf", 1},
        {"x.pdf.", ".pdf", 0},    {"a\xC9PS", "\xE9ps", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(vk::has_extension(c.name, c.ext), c.expected) << c.name;
    EXPECT_EQ(vk::has_extension(nullptr, ".eps"), 0);
}

// Both readers, the FILE* one (mfgets, for other callers) and the buffered
// one, must split lines identically.
std::vector<std::string> lines_file(const std::string& path, int limit) {
    std::vector<std::string> out;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    // One byte more than the limit. The limit counts the final NUL, so a piece has at most limit -
    // 1 bytes.
    std::vector<char> buf(std::size_t(limit) + 1);
    std::int32_t n;
    while ((n = vk::macfgets(buf.data(), limit, f)) > 0) {
        EXPECT_EQ(buf[std::size_t(n)], '\0');
        // Built from the returned count, because a line may hold NUL bytes itself.
        out.emplace_back(buf.data(), std::size_t(n));
    }
    std::fclose(f);
    return out;
}

std::vector<std::string> lines_reader(const std::string& path, int limit) {
    std::vector<std::string> out;
    vk::eps::LineReader r;
    EXPECT_TRUE(r.open(path.c_str()));
    std::vector<char> buf(std::size_t(limit) + 1);
    std::int32_t n;
    while ((n = vk::macfgets(buf.data(), limit, r)) > 0) {
        EXPECT_EQ(buf[std::size_t(n)], '\0');
        out.emplace_back(buf.data(), std::size_t(n));
    }
    // An empty result ends the loop at the end of the file and may do so after an error too, so
    // the error flag is asked separately.
    EXPECT_FALSE(r.error());
    return out;
}

// Each way of finding line ends: SSE2 (memchr off x86), memchr.
constexpr int kEolWidths[] = {16, 1};

TEST(LineReader, Table) {
    using L = std::vector<std::string>;
    // A limit of 4 gives pieces of 3 bytes, so "abc\n" becomes "abc" and a lone "\n". A CR LF pair
    // is two lines, and a last line without an end still counts. The 16, 30 and 15 byte runs place
    // line ends on different sides of a 16-byte block.
    struct {
        std::string bytes;
        int limit;
        L lines;
    } cases[] = {
        {"a\r\nb\n", 100, {"a\r", "\n", "b\n"}},
        {std::string("a\0b\rc", 5), 100, {std::string("a\0b\r", 4), "c"}},
        {"abcdefg\n", 4, {"abc", "def", "g\n"}},
        {"abc\n", 4, {"abc", "\n"}},
        {"\n\n\r\r", 100, {"\n", "\n", "\r", "\r"}},
        {"", 100, {}},
        {"xyz", 2, {"x", "y", "z"}},
        // Ends in a vector block, in the bytes after the last whole block,
        // and none in a line over the limit.
        {std::string(16, 'a') + "\r" + std::string(30, 'b') + "\n" + std::string(15, 'c') + "\n",
         100,
         {std::string(16, 'a') + "\r", std::string(30, 'b') + "\n", std::string(15, 'c') + "\n"}},
        {std::string(40, 'd') + "\n", 33, {std::string(32, 'd'), std::string(8, 'd') + "\n"}},
    };
    TempDir dir;
    std::string path = dir / "lines";
    for (int width : kEolWidths) {
        SCOPED_TRACE("line ends " + std::to_string(width) + " bytes at a time");
        // Forces one way of searching, so that both are tested on any machine that has them.
        vk::eps::detail::eolWidth = width;
        for (const auto& c : cases) {
            vktest::write_file(path, c.bytes);
            EXPECT_EQ(lines_file(path, c.limit), c.lines);
            EXPECT_EQ(lines_reader(path, c.limit), c.lines);
        }
    }
    // Takes the forced width back, or later tests would run with the last one in the list.
    vk::eps::detail::eolWidth = 0;
}

// Lines that straddle the reader's internal buffer, with every mix of ends.
TEST(LineReader, AgreesWithFileReaderAcrossBuffers) {
    TempDir dir;
    std::string path = dir / "mixed";
    std::string bytes;
    std::uint32_t seed = 12345;
    while (bytes.size() < (3u << 20)) {
        seed = seed * 1103515245 + 12345;
        std::size_t len = (seed >> 8) % 300;
        bytes.append(len, char('a' + seed % 26));
        // The fourth end is a NUL, which ends no line: the text runs on into the next round.
        // strlen gives 0 for it, hence the length of 1 below.
        const char* ends[] = {"\n", "\r", "\r\n", "\0"};
        bytes.append(ends[(seed >> 20) % 4],
                     (seed >> 20) % 4 == 3 ? 1 : std::strlen(ends[(seed >> 20) % 4]));
    }
    bytes.append(20000, 'z'); // a last line longer than the limit, no end
    vktest::write_file(path, bytes);
    for (int width : kEolWidths) {
        vk::eps::detail::eolWidth = width;
        // The full limit keeps most lines whole, while 7 cuts them into pieces of at most 6 bytes
        // and puts many more piece ends near the buffer's edges.
        for (int limit : {vk::eps::kLineLimit, 7}) {
            SCOPED_TRACE("line ends " + std::to_string(width) + " bytes at a time, limit " +
                         std::to_string(limit));
            auto a = lines_file(path, limit);
            auto b = lines_reader(path, limit);
            ASSERT_EQ(a.size(), b.size());
            EXPECT_TRUE(a == b);
            // Two readers could agree and both be wrong; joining the pieces shows that no byte was
            // lost, doubled or moved.
            std::string joined;
            for (auto& l : b)
                joined += l;
            EXPECT_TRUE(joined == bytes);
        }
    }
    vk::eps::detail::eolWidth = 0;
}

// The block skip gives whole lines, exactly those next_line would, and
// never one whose keyword may start with B, H or E.
TEST(LineReader, PlainLinesAreWholeLinesThatCannotMatter) {
    TempDir dir;
    std::string path = dir / "plain";
    std::string bytes;
    std::uint32_t seed = 99;
    auto rnd = [&] { return seed = seed * 1103515245 + 12345, seed >> 8; };
    while (bytes.size() < (3u << 20)) {
        std::uint32_t kind = rnd() % 100;
        // Kinds 0 and 1 give 9990 to 39989 bytes, around and above the line limit; kinds 2 to 9
        // give 0 to 3 bytes, too short or barely long enough to have a third byte; the rest stay
        // below 90.
        std::size_t len = kind < 2 ? 9990 + rnd() % 30000 : kind < 10 ? rnd() % 4 : rnd() % 90;
        // Kinds 2 to 49 draw from the first six letters only and so cannot matter; the others also
        // use B, E, H, the percent sign and NUL, which makes the skip stop now and then.
        for (std::size_t i = 0; i < len; ++i)
            bytes += "abcdefBEH%\0"[rnd() % (kind >= 2 && kind < 50 ? 6 : 11)];
        const char* ends[] = {"\n", "\r", "\r\n"};
        bytes += ends[rnd() % 3];
    }
    vktest::write_file(path, bytes);
    for (auto [width, limit] : {std::pair{32, vk::eps::kLineLimit},
                                {16, vk::eps::kLineLimit},
                                {1, vk::eps::kLineLimit},
                                {32, 100},
                                {16, 100},
                                {1, 100}}) {
        SCOPED_TRACE(std::to_string(width) + " bytes at a time, limit " + std::to_string(limit));
        vk::eps::detail::plainWidth = width;
        // The lines of the FILE reader are the reference for both calls below.
        const auto lines = lines_file(path, limit);
        vk::eps::LineReader r;
        ASSERT_TRUE(r.open(path.c_str()));
        std::vector<char> scratch(static_cast<std::size_t>(limit));
        // k is the next reference line expected, skipped the number of bytes that came out of
        // plain_lines.
        std::size_t k = 0, skipped = 0;
        // Takes a block of plain lines, which may be empty, and then one line from next_line,
        // which gets past whatever stopped the block. The two share one position in the file, so
        // together they must give each line once and in order. An empty line marks the end.
        for (;;) {
            std::string_view plain = r.plain_lines(limit);
            skipped += plain.size();
            while (!plain.empty()) {
                ASSERT_LT(k, lines.size());
                const std::string& l = lines[k++];
                // A block that ends in mid-line fails here too, since the shorter rest cannot
                // equal the whole line.
                ASSERT_EQ(plain.substr(0, l.size()), l) << "line " << k;
                // The keyword starts at the third byte, after the two that are not examined; a
                // line of one or two bytes has none.
                EXPECT_FALSE(l.size() > 2 && (l[2] == 'B' || l[2] == 'H' || l[2] == 'E'))
                    << "line " << k;
                plain.remove_prefix(l.size());
            }
            std::string_view line = r.next_line(limit, scratch.data());
            if (line.empty()) break;
            ASSERT_LT(k, lines.size());
            ASSERT_EQ(line, lines[k++]);
        }
        // Finding no mismatch is not enough: the loop could have stopped early, so the count must
        // reach the last line.
        EXPECT_EQ(k, lines.size());
        EXPECT_GT(skipped, bytes.size() / 2) << "most lines go a block at a time";
    }
    // Puts the width back for the tests that follow.
    vk::eps::detail::plainWidth = 0;
}

TEST(LineReader, MfgetsNullAtEnd) {
    TempDir dir;
    std::string path = dir / "x";
    vktest::write_file(path, "ab");
    std::FILE* f = std::fopen(path.c_str(), "rb");
    char buf[16];
    EXPECT_EQ(vk::mfgets(buf, sizeof buf, f), buf);
    EXPECT_STREQ(buf, "ab");
    EXPECT_EQ(vk::mfgets(buf, sizeof buf, f), nullptr);
    // At the end of the file the buffer is emptied as well, so a caller that ignores the null
    // result does not see "ab" again.
    EXPECT_STREQ(buf, "");
    std::fclose(f);
}

TEST(MacFputs, WritesNumchBytes) {
    TempDir dir;
    std::string path = dir / "out";
    std::FILE* f = std::fopen(path.c_str(), "wb");
    // macfputs takes its length from this global, not from a terminator: the NUL inside is written
    // and the "zzz" after the fourth byte is not. It has to be set before the call.
    vk::eps::numch = 4;
    vk::macfputs("a\0b\nzzz", f);
    std::fclose(f);
    EXPECT_EQ(vktest::read_file(path), std::string("a\0b\n", 4));
}

} // namespace
