// The results strip in the real console window: cards for real runs, their
// pictures delivered from the worker, the bound on the cards it holds, the
// Options item that hides it, and TIFF outputs drawn through Qt's plugins.
#include "app/console/window.h"
#include "app/conversions/common.h"
#include "app/conversions/conversions.h"
#include "app/menus/menus.h"
#include "app/results/strip.h"
#include "app/settings/settings.h"
#include "app/state/state.h"
#include "tests/app/gui/gui_support.h"

#include <QAction>
#include <QFrame>
#include <QMenu>

#include <gtest/gtest.h>

namespace {

namespace r = vk::results;

// The strip is reached through free functions and is not held by the fixture, so a test must not
// assume that it starts empty.
struct StripTest : ::testing::Test {
    vktest::GuiEnv env;
    void SetUp() override { vktest::ensure_console(); }
    std::string path(const std::string& name) { return env.dir / name; }
    std::string copy(const std::string& name) {
        std::string to = path(name);
        vktest::write_file(to, vktest::read_file(std::string(VK_SOURCE_DIR) + "/examples/" + name));
        return to;
    }
    // Finds the frames by object name at any depth below the strip, so a card frame under another
    // name would not be counted.
    int card_widgets() {
        return int(vk::results_strip()->findChildren<QFrame*>(QStringLiteral("resultCard")).size());
    }
};

TEST_F(StripTest, RunsBecomeCardsWithPictures) {
    ASSERT_NE(vk::results_strip(), nullptr);
    // The indexes below start from here. The three runs need free places under the bound, since a
    // full strip would not grow to before + 3.
    const std::size_t before = r::strip_cards().size();
    const std::string eps = copy("figure.eps");
    vk::epstopdf(eps.c_str(), nullptr);
    // The closing lines came before any picture could.
    ASSERT_EQ(r::strip_cards().size(), before + 1);
    EXPECT_TRUE(r::strip_cards().all().back().pending);
    // Nothing defines nosuchname, so the interpreter stops with /undefined, the cause that the
    // failed card must quote.
    vktest::write_file(path("broken.ps"), "%!PS\nnosuchname\n");
    vk::do_ps2pdf(path("broken.ps").c_str());
    vk::epstotiff(eps.c_str(), nullptr);

    const auto& cards = r::strip_cards();
    ASSERT_EQ(cards.size(), before + 3) << vktest::console_text();
    // The drawings are read only after this wait, because a card is still pending when its run has
    // just ended.
    EXPECT_TRUE(r::wait_for_pictures(30000));
    const r::Card& pdf = cards.all()[before];
    const r::Card& failed = cards.all()[before + 1];
    const r::Card& tiff = cards.all()[before + 2];
    EXPECT_EQ(pdf.name, "figure.pdf");
    EXPECT_EQ(pdf.size, "240 × 160 pt, 1 page");
    EXPECT_EQ(pdf.verdict, "Done");
    EXPECT_FALSE(pdf.drawing.image.empty()) << pdf.drawing.problem;
    EXPECT_TRUE(failed.failed);
    EXPECT_EQ(failed.verdict, "Failed: Error: /undefined in nosuchname");
    EXPECT_TRUE(failed.path.empty());
    EXPECT_EQ(failed.drawing.problem, "nothing was written");
    EXPECT_EQ(tiff.name, "figure.tiff");
    EXPECT_EQ(tiff.size, "240 × 160 pt, 1 page") << tiff.drawing.problem;
    EXPECT_FALSE(tiff.drawing.image.empty());
    // Their records carry the measures for the bus.
    EXPECT_EQ(r::unmeasured(), 0u);
    EXPECT_EQ(r::find(pdf.serial)->measure.width, 240);
}

TEST_F(StripTest, TheStripHoldsTheLast200Cards) {
    vk::RunFacts f;
    f.verdict = vk::RunFacts::Verdict::cancelled;
    // With a bound of 200, the 230 records push out f0 to f29 and leave f30 to f229, whatever the
    // strip held before.
    for (int i = 0; i < 230; ++i) {
        f.call = vk::script_call("ps2pdf", {"/ws", "", "/d/f" + std::to_string(i) + ".ps", ""});
        r::record(f);
    }
    EXPECT_EQ(r::strip_cards().size(), r::kCardsKept);
    // Cards and widgets are counted apart, so a card dropped from the list must lose its frame as
    // well.
    EXPECT_EQ(card_widgets(), int(r::kCardsKept));
    // The output word of the call is empty, so the card takes its name from the input.
    EXPECT_EQ(r::strip_cards().all().back().name, "f229.ps");
}

TEST_F(StripTest, OptionsItemHidesTheStripAndItIsRemembered) {
    QAction* item = vk::menu_item(vk::optionsMenu, 3);
    ASSERT_NE(item, nullptr);
    // Qt marks the mnemonic letter with an ampersand in the item's text, so it is taken out before
    // comparing.
    EXPECT_EQ(QString(item->text()).remove(QLatin1Char('&')), QStringLiteral("Show Results"));
    // The test works from either starting state: the first trigger flips it, and the second puts
    // back both the strip and the stored setting.
    const bool shown = vk::results_strip_shown();
    EXPECT_EQ(item->isChecked(), shown);
    item->trigger();
    EXPECT_NE(vk::results_strip_shown(), shown);
    EXPECT_EQ(item->isChecked(), !shown);
    EXPECT_STREQ(vk::get_str_resource("RESULTS_STRIP"), shown ? "0" : "1");
    item->trigger();
    EXPECT_EQ(vk::results_strip_shown(), shown);
    EXPECT_STREQ(vk::get_str_resource("RESULTS_STRIP"), shown ? "1" : "0");
}

} // namespace
