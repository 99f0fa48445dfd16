#include "app/console/output.h"

#include <gtest/gtest.h>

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

TEST_F(ConsoleTest, ListenerSeesEveryAppendAndTheClear) {
    std::string seen;
    bool cleared = false;
    vk::console::set_listener({[&](std::string_view s) { seen += s; }, [&] { cleared = true; }, {}, {}});
    vk::text_printf("one\n");
    vk::WriteCharsToConsole("two\n", 4);
    EXPECT_EQ(seen, "one\rtwo\r");
    vk::console::clear();
    EXPECT_TRUE(cleared);
    EXPECT_TRUE(document().empty());
    vk::console::set_listener({});
}

} // namespace
