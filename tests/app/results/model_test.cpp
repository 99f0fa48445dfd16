// The records and cards of the runs, from the facts the runner tells: which
// input and output they name, the verdicts and error lines, the bounds.
#include "app/conversions/common.h"
#include "app/results/results.h"
#include "app/state/state.h"
#include "platform/files/files.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

namespace {

using vk::RunFacts;
using vk::results::Verdict;

// forget_all also starts the serials at 1 again, which the tests rely on when they ask for records
// by number. tmpPath is fixed so that a path below it counts as one of our temporaries.
struct ModelTest : ::testing::Test {
    void SetUp() override {
        vk::results::forget_all();
        vk::tmpPath = "/run/user/1000/vellumkit/42-1";
    }
};

// A run's facts as the runner tells them: its call names the input (a
// conversion's) or none (a typed command).
RunFacts facts(std::string in, std::string out, Verdict v = Verdict::done,
               std::string firstError = {}) {
    RunFacts f;
    f.call = in.empty() ? vk::script_call("exec", {"/ws", "gs -q -c quit"})
                        : vk::script_call("ps2pdf", {"/ws", out, in, "-dSAFER"});
    // The moves come after the call is built, since script_call still needs the text of out.
    f.output = std::move(out);
    f.verdict = v;
    f.firstError = std::move(firstError);
    f.seconds = 0.5;
    return f;
}

// The input's place depends on the subcommand: third argument for ps2pdf, second for ps2eps and
// ps2ascii, and the first of the merged files for pdfmerge. A quote or space in a path must
// survive the shell quoting. A typed command gives an empty string, and so does a call whose quote
// is never closed.
TEST(InputOf, TheFileEachSubcommandReads) {
    struct Case {
        std::string call;
        const char* input;
    } cases[] = {
        {vk::script_call("ps2pdf", {"/ws", "/d/o.pdf", "/d/it's.ps", "-dSAFER"}), "/d/it's.ps"},
        {vk::script_call("eps2tiff", {"/ws", "/d/o.tiff", "/t/tmp1.eps", "-r72"}), "/t/tmp1.eps"},
        {vk::script_call("quirepix", {"/ws", "/d/o.pict", "/d/a b.pdf", "-r 72"}), "/d/a b.pdf"},
        {vk::script_call("pdfmerge", {"/ws", "", "/d/m.pdf", "/d/1.pdf", "/d/2.pdf"}), "/d/1.pdf"},
        {vk::script_call("ps2eps", {"/t/tmp.bbox", "/d/p.ps"}), "/d/p.ps"},
        {vk::script_call("ps2ascii", {"/d/o.txt", "/d/p.ps"}), "/d/p.ps"},
        {vk::script_call("exec", {"/ws", "gs -q x.ps"}), ""},
        {"gs.script ps2pdf 42 '/ws", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(vk::results::input_of(c.call), c.input) << c.call;
}

// Sizes are rounded to one decimal, which is dropped when the number is whole: 595.28 shows as
// 595.3 and 612 as 612. A page count of 0 leaves the pages out, and a default measure gives no
// text at all.
TEST(SizeText, PointsAndPagesAsTheCardShowsThem) {
    EXPECT_EQ(vk::results::size_text({true, 240, 160, 1}), "240 × 160 pt, 1 page");
    EXPECT_EQ(vk::results::size_text({true, 595.28, 841.89, 2}), "595.3 × 841.9 pt, 2 pages");
    EXPECT_EQ(vk::results::size_text({true, 612, 792, 0}), "612 × 792 pt");
    EXPECT_EQ(vk::results::size_text({}), "");
}

TEST_F(ModelTest, VerdictsErrorsAndTheOlderFile) {
    const std::string broken = "Error: /undefined in bar";
    vk::results::record(facts("/d/a.ps", "/d/a.pdf"));
    RunFacts failed = facts("/d/b.ps", "/d/b.pdf", Verdict::failed, broken);
    failed.existedBefore = failed.olderKept = true;
    vk::results::record(failed);
    RunFacts silent = facts("/d/c.ps", "/d/c.pdf", Verdict::failed);
    // No first error line was seen here, so the record falls back on the reason and keeps only its
    // first line.
    silent.reason = "An error occurred when running gs.script.\nIt could not be started.\n";
    vk::results::record(silent);
    RunFacts cancelled = facts("/d/e.ps", "/d/e.pdf", Verdict::cancelled);
    vk::results::record(cancelled);

    const auto& r = vk::results::records();
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[0].serial, 1u);
    EXPECT_EQ(r[0].error, "");
    EXPECT_EQ(r[1].error, "Error: /undefined in bar");
    EXPECT_TRUE(r[1].olderKept);
    EXPECT_EQ(r[2].error, "An error occurred when running gs.script.");
    EXPECT_EQ(r[3].verdict, Verdict::cancelled);

    // A card has a path, and is pending, when the run succeeded or an older file was kept. So
    // b.pdf is shown although its run failed, while c.pdf and e.pdf have nothing to draw.
    struct Expect {
        const char* path;
        const char* verdict;
        bool older;
        bool pending;
    } cards[] = {
        {"/d/a.pdf", "Done", false, true},
        {"/d/b.pdf", "Failed: Error: /undefined in bar", true, true},
        {"", "Failed: An error occurred when running gs.script.", false, false},
        {"", "Cancelled", false, false},
    };
    for (std::size_t i = 0; i < 4; ++i) {
        vk::results::Card c = vk::results::make_card(r[i]);
        EXPECT_EQ(c.path, cards[i].path) << i;
        EXPECT_EQ(c.verdict, cards[i].verdict) << i;
        EXPECT_EQ(c.older, cards[i].older) << i;
        EXPECT_EQ(c.pending, cards[i].pending) << i;
        if (!c.pending) {
            EXPECT_EQ(c.drawing.problem, "nothing was written") << i;
        }
        // The name comes from the record's output, so a card with an empty path still says which
        // file was meant.
        EXPECT_EQ(c.name, vk::files::name_of(r[i].output)) << i;
    }
    // Only what has a file to show waits for its measure.
    EXPECT_EQ(vk::results::unmeasured(), 2u);
    // The measure is filed by serial, not by index. Serial 1 is a.pdf, so the count falls from 2
    // to 1 and the kept b.pdf is the one still waiting.
    vk::results::set_measure(1, {true, 240, 160, 1});
    EXPECT_EQ(vk::results::find(1)->measure.width, 240);
    EXPECT_EQ(vk::results::unmeasured(), 1u);
}

TEST_F(ModelTest, TheUserSFileRatherThanOurTemporaries) {
    // The conversion named the user's file for its run of a temporary.
    RunFacts named = facts(vk::tmpPath + "/tmp1.eps", "/d/fig.pdf");
    // An input that is set explicitly wins over the one read from the call, which here is the
    // temporary.
    named.input = "/d/fig.eps";
    vk::results::record(named);
    // PostScript to PICT: a PDF of ours first, then the picture of it.
    EXPECT_EQ(vk::results::record(facts("/d/p.ps", "")), 0u);
    // The run before had no output to name, so it got serial 0 and no record, but its input was
    // remembered. This run reads a temporary, so it takes over /d/p.ps as its input.
    vk::results::record(facts(vk::tmpPath + "/xxx.pdf", "/d/p.pict"));
    // A typed command names no file.
    vk::command_line = "gs -q -c quit";
    // Unlike the intermediate conversion, a typed command is recorded even without an output. The
    // command line then stands in for the file name on its card.
    vk::results::record(facts("", ""));

    const auto& r = vk::results::records();
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].input, "/d/fig.eps");
    EXPECT_EQ(r[1].input, "/d/p.ps");
    EXPECT_EQ(r[1].output, "/d/p.pict");
    EXPECT_EQ(r[2].command, "gs -q -c quit");
    EXPECT_EQ(vk::results::make_card(r[2]).name, "gs -q -c quit");
}

TEST_F(ModelTest, CardsAndRecordsAreBounded) {
    vk::results::Cards cards;
    for (int i = 0; i < 250; ++i) {
        std::uint64_t serial =
            vk::results::record(facts("/d/x.ps", "/d/x" + std::to_string(i) + ".pdf"));
        // The card is made at once, while the new record is sure to be found; find gives null for
        // a serial already dropped.
        cards.add(vk::results::make_card(*vk::results::find(serial)));
    }
    ASSERT_EQ(cards.size(), vk::results::kCardsKept);
    // The cards keep the newest 200: of serials 1 to 250, the first 50 are gone and 51 leads.
    EXPECT_EQ(cards.all().front().serial, 51u);
    EXPECT_EQ(cards.all().back().serial, 250u); // newest last
    EXPECT_EQ(cards.find(50), nullptr);
    EXPECT_NE(cards.find(51), nullptr);

    // Continuing from the 250 records above brings the total to kRecordsKept + 5, so exactly
    // serials 1 to 5 fall out. Serials are not renumbered when old records go, hence 6 at the
    // front.
    for (std::size_t i = 250; i < vk::results::kRecordsKept + 5; ++i)
        vk::results::record(facts("", ""));
    const auto& r = vk::results::records();
    EXPECT_EQ(r.size(), vk::results::kRecordsKept);
    EXPECT_EQ(r.front().serial, 6u);
    EXPECT_EQ(vk::results::find(5), nullptr);
    EXPECT_EQ(vk::results::find(6)->serial, 6u);
}

TEST_F(ModelTest, JsonLineIsJsonWhateverThePathHolds) {
    // Holds what JSON must escape (quotes, a backslash, control characters), then a valid UTF-8 é,
    // then a lone 0xff byte, which is not UTF-8 and has to come out as U+FFFD.
    const std::string odd = "/d/\"quoted\" back\\slash\nnew\tline \x01 caf\xc3\xa9 bad\xff.ps";
    RunFacts f = facts(odd, "/d/out.pdf", Verdict::failed, "Error: /undefined in bar");
    vk::results::record(f);
    vk::results::set_measure(1, {true, 240.5, 160, 3});
    vktest::TempDir dir;
    // The line reaches Python through a file, so the shell never gets to interpret the odd
    // characters.
    vktest::write_file(dir / "line.json", vk::results::json_line(vk::results::records().back()));
    int st = 0;
    // Python's parser rejects raw control characters and bad UTF-8, so exit status 0 already shows
    // that the line is valid. ascii() escapes everything outside ASCII, which keeps the compared
    // text independent of the locale.
    std::string out = vktest::run(
        "python3 -c 'import json,sys; d=json.load(open(sys.argv[1], encoding=\"utf-8\")); "
        "print(ascii((d[\"input\"], d[\"verdict\"], d[\"error\"], d[\"width\"], d[\"pages\"], "
        "d[\"seconds\"], d[\"older_kept\"])))' " +
            vktest::quote(dir / "line.json"),
        &st);
    ASSERT_EQ(st, 0) << out;
    // A failed run reports no size, whatever the file there measures.
    EXPECT_EQ(out,
              "('/d/\"quoted\" back\\\\slash\\nnew\\tline \\x01 caf\\xe9 bad\\ufffd.ps', 'failed', "
              "'Error: /undefined in bar', 0, 0, 0.5, False)\n");
}

} // namespace
