#include "app/console/output.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <algorithm>
#include <string>
#include <vector>

using vk::console::document;

namespace {

struct ConsoleTest : ::testing::Test {
    void SetUp() override { vk::console::clear(); }
};

TEST_F(ConsoleTest, LineFeedsBecomeCarriageReturns) {
    struct Case {
        const char* text;
        const char* stored;
    } cases[] = {
        {"a\nb\n", "a\rb\r"},
        {"keep\rthis", "keep\rthis"},
        {"crlf\r\n", "crlf\r\r"},
        {"", ""},
    };
    for (const Case& c : cases) {
        vk::console::clear();
        int n = vk::text_printf("%s", c.text);
        EXPECT_EQ(document(), c.stored) << c.text;
        EXPECT_EQ(n, int(std::string(c.stored).size()));
    }
}

TEST_F(ConsoleTest, RawPieceStopsAtNulButReturnsCount) {
    const char piece[] = {'x', '\n', '\0', 'y'};
    EXPECT_EQ(vk::WriteCharsToConsole(piece, 4), 4);
    EXPECT_EQ(document(), "x\r");
}

TEST_F(ConsoleTest, LongRawPieceIsAppendedWhole) {
    std::string big(3 * vk::kPieceMax + 17, 'z');
    vk::WriteCharsToConsole(big.data(), int(big.size()));
    EXPECT_EQ(document(), big);
}

TEST_F(ConsoleTest, MessageOverTheLimitIsCutAndSaysSo) {
    std::string path(3000, 'p');
    vk::text_printf("Converting %s.\n", path.c_str());
    const std::string& d = document();
    ASSERT_GT(d.size(), vk::kMessageMax);
    EXPECT_EQ(d.substr(0, 11), "Converting ");
    EXPECT_EQ(d.find('p', vk::kMessageMax), std::string::npos); // nothing past the limit
    EXPECT_NE(d.find("cut at 2047 characters"), std::string::npos);
}

// Whether text is well-formed UTF-8, as iconv judges it.
bool valid_utf8(const std::string& text) {
    iconv_t cd = iconv_open("UTF-8", "UTF-8");
    if (cd == iconv_t(-1)) return false;
    std::string in = text;
    std::vector<char> out(in.size() * 4 + 16);
    char* ip = in.data();
    char* op = out.data();
    std::size_t il = in.size(), ol = out.size();
    bool ok = iconv(cd, &ip, &il, &op, &ol) != std::size_t(-1) && il == 0;
    iconv_close(cd);
    return ok;
}

// The cut falls on a character's start: a character of 2, 3 or 4 bytes
// that would straddle the limit goes whole, at every offset it can lie at.
TEST_F(ConsoleTest, MessageOverTheLimitIsCutBetweenCharacters) {
    for (const std::string ch : {"\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x93\x84"}) {
        for (std::size_t shift = 0; shift < ch.size(); ++shift) {
            SCOPED_TRACE(std::to_string(ch.size()) + " bytes, shifted " + std::to_string(shift));
            vk::console::clear();
            std::string text(shift, 'x');
            while (text.size() < 3000)
                text += ch;
            vk::text_printf("%s", text.c_str());
            const std::string& d = document();
            const std::size_t note = d.find("\r[The message above was cut at 2047 characters.]");
            ASSERT_NE(note, std::string::npos) << d.size();
            EXPECT_TRUE(valid_utf8(d));
            EXPECT_EQ(d.substr(0, note), text.substr(0, note)); // a start of the message
            EXPECT_LE(note, vk::kMessageMax);
            EXPECT_GT(note + ch.size(), vk::kMessageMax); // no more left out than a character
        }
    }
    // Bytes that are no UTF-8 (a Latin-1 name) lose at most what could be a
    // cut character's start.
    vk::console::clear();
    std::string latin1(3000, '\xe9');
    vk::text_printf("%s", latin1.c_str());
    EXPECT_GE(document().find('\r'), vk::kMessageMax - 3);
    vk::console::clear();
    std::string ascii_end = std::string(2046, '\xe9') + "abc";
    vk::text_printf("%s", ascii_end.c_str());
    EXPECT_EQ(document().find('\r'), vk::kMessageMax);
}

TEST_F(ConsoleTest, ListenerSeesEveryAppendAndTheClear) {
    std::string seen;
    bool cleared = false;
    vk::console::set_listener(
        {[&](std::string_view s) { seen += s; }, [&] { cleared = true; }, {}, {}});
    vk::text_printf("one\n");
    vk::WriteCharsToConsole("two\n", 4);
    EXPECT_EQ(seen, "one\rtwo\r");
    vk::console::clear();
    EXPECT_TRUE(cleared);
    EXPECT_TRUE(document().empty());
    vk::console::set_listener({});
}

// Taking the text leaves the console as a clear does, the next text after.
TEST_F(ConsoleTest, TakeHandsTheTextOverAndEmptiesTheConsole) {
    bool cleared = false;
    vk::console::set_listener({{}, [&] { cleared = true; }, {}, {}});
    vk::text_printf("one\n");
    EXPECT_EQ(vk::console::take(), "one\r");
    EXPECT_TRUE(cleared);
    EXPECT_TRUE(document().empty());
    vk::text_printf("two\n");
    EXPECT_EQ(document(), "two\r");
    vk::console::set_listener({});
}

// A bounded console: lines of "line N" until size bytes were printed.
std::string print_lines(std::size_t size) {
    std::string printed;
    for (int n = 0; printed.size() < size; ++n) {
        std::string line = "line " + std::to_string(n) + "\n";
        vk::text_printf("%s", line.c_str());
        line.back() = '\r';
        printed += line;
    }
    return printed;
}

struct BoundedTest : ConsoleTest {
    void TearDown() override { vk::console::set_bound(0, 0); }
};

// Head, the line that says what was left out, tail: the head a start and the
// tail an end of what was printed, cut at line ends, and the count exact.
TEST_F(BoundedTest, KeepsTheFirstAndLastLinesAndSaysHowMuchWasLeftOut) {
    vk::console::set_bound(100, 400);
    std::string printed = print_lines(20000);
    const std::string& d = document();
    EXPECT_LE(d.size(), 100 + 400 + 400 / 4 + 200u);
    std::size_t open = d.find('[');
    ASSERT_NE(open, std::string::npos) << d;
    std::size_t close = d.find("]\r", open);
    ASSERT_NE(close, std::string::npos) << d;
    std::string head = d.substr(0, open), tail = d.substr(close + 2);
    std::string marker = d.substr(open, close + 1 - open);
    EXPECT_EQ(printed.rfind(head, 0), 0u) << head;
    EXPECT_TRUE(head.empty() || head.back() == '\r') << head;
    EXPECT_GE(head.size(), 50u);
    EXPECT_LE(head.size(), 100u);
    ASSERT_GE(printed.size(), tail.size());
    EXPECT_EQ(printed.substr(printed.size() - tail.size()), tail);
    EXPECT_EQ(tail.substr(0, 5), "line ") << tail;
    EXPECT_GE(tail.size(), 200u);
    std::uint64_t left = printed.size() - head.size() - tail.size();
    EXPECT_EQ(vk::console::left_out(), left);
    EXPECT_EQ(marker, "[" + std::to_string(left) +
                          " bytes of output left out here: the console keeps its first 100 bytes "
                          "and its last 400 bytes. vellumkit --batch prints all of it.]");
    EXPECT_EQ(std::count(d.begin(), d.end(), '['), 1); // one line, rewritten as it grows

    vk::console::clear();
    EXPECT_EQ(vk::console::left_out(), 0u);
    EXPECT_EQ(print_lines(300), document()); // below the bound again: whole
}

// One line longer than the bound: cut at characters, never inside one.
TEST_F(BoundedTest, ALineLongerThanTheBoundIsCutBetweenCharacters) {
    vk::console::set_bound(101, 401);
    std::string e_acute = "\xc3\xa9";
    std::string line;
    for (int i = 0; i < 3000; ++i)
        line += e_acute;
    vk::WriteCharsToConsole(line.data(), 2001); // the piece ends inside a character
    vk::WriteCharsToConsole(line.data() + 2001, int(line.size() - 2001));
    const std::string& d = document();
    std::size_t open = d.find("\r[");
    std::size_t close = d.find("]\r");
    ASSERT_NE(open, std::string::npos);
    ASSERT_NE(close, std::string::npos);
    std::string head = d.substr(0, open), tail = d.substr(close + 2);
    EXPECT_EQ(head.size() % 2, 0u);
    EXPECT_EQ(tail.size() % 2, 0u);
    EXPECT_EQ(head, line.substr(0, head.size()));
    EXPECT_EQ(tail, line.substr(0, tail.size()));
    EXPECT_EQ(vk::console::left_out(), line.size() - head.size() - tail.size());
}

TEST_F(BoundedTest, ListenerIsToldOfTheCutAfterTheAppend) {
    std::vector<std::string> events;
    vk::console::set_listener(
        {[&](std::string_view s) { events.push_back("append " + std::string(s)); },
         {},
         {},
         [&] { events.push_back("cut"); }});
    vk::console::set_bound(10, 20);
    vk::text_printf("0123456789\n0123456789\n01234567\n"); // 31 bytes: within 10 + 20 and a quarter
    EXPECT_EQ(events, std::vector<std::string>{"append 0123456789\r0123456789\r01234567\r"});
    vk::text_printf("abcdefghi\n");
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[1], "append abcdefghi\r");
    EXPECT_EQ(events[2], "cut");
    vk::console::set_listener({});
}

// --batch sets no bound: what the tools print is kept whole.
TEST_F(ConsoleTest, UnboundedConsoleKeepsEverything) {
    std::string printed = print_lines(6 * (vk::kKeptHead + vk::kKeptTail) / 5);
    EXPECT_EQ(document(), printed);
    EXPECT_EQ(vk::console::left_out(), 0u);
}

} // namespace
