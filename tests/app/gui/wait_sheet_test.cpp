// The wait sheet as a user reads it: which file, how far along, how long,
// and a Cancel that ends the whole request.
#include "app/console/output.h"
#include "app/console/window.h"
#include "app/conversions/conversions.h"
#include "app/menus/opendoc.h"
#include "app/runner/runner.h"
#include "app/state/state.h"
#include "tests/app/gui/gui_support.h"

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QProgressBar>
#include <QTimer>

#include <gtest/gtest.h>

namespace {

using vktest::console_has;

const char kPage[] =
    "%!PS-Adobe-3.0\n%%Pages: 1\n%%EndComments\n"
    "/Helvetica findfont 24 scalefont setfont 72 700 moveto (Hello) show showpage\n";
const char kSlowPage[] = "%!PS\n0 1 400000000 { pop } for showpage\n";

// What the sheet showed at one moment.
struct Seen {
    QString title, status;
    int minimum = -1, maximum = -1, value = -1;
    bool hintEnabled = false;
    bool taken = false;
};

Seen look(QWidget* sheet) {
    Seen s;
    s.taken = true;
    if (auto* l = sheet->findChild<QLabel*>("message")) s.title = l->text();
    if (auto* l = sheet->findChild<QLabel*>("status")) s.status = l->text();
    if (auto* h = sheet->findChild<QLabel*>("hint")) s.hintEnabled = h->isEnabled();
    if (auto* b = sheet->findChild<QProgressBar*>("progress")) {
        s.minimum = b->minimum();
        s.maximum = b->maximum();
        s.value = b->value();
    }
    return s;
}

struct WaitSheetTest : ::testing::Test {
    vktest::GuiEnv env;
    void SetUp() override { vktest::ensure_console(); }
    std::string path(const std::string& name) { return env.dir / name; }
};

// Three opened documents; the second is slow and cancelled while gs works on
// it: the sheet said "file 2 of 3" over a bar a third full, the third file
// is dropped, and one line names the two that were not converted.
TEST_F(WaitSheetTest, RequestShowsItsPlaceAndCancelEndsItWhole) {
    const std::string a = path("a.ps"), b = path("b.ps"), c = path("c.ps");
    vktest::write_file(a, kPage);
    vktest::write_file(b, kSlowPage);
    vktest::write_file(c, kPage);
    vktest::write_file(path("c.pdf"), "OLD");
    Seen seen;
    QElapsedTimer sinceGs; // a second or so on the sheet's clock before the look
    auto* probe = new QTimer(qApp);
    QObject::connect(probe, &QTimer::timeout, probe, [&] {
        QWidget* sheet = vk::wait_sheet();
        long script = vk::running_script_pid();
        if (seen.taken || !vk::inScript || !sheet || !sheet->isVisible() || !script) return;
        if (vk::runRequest.index != 2 || vktest::descendants_named(script, "gs").empty()) return;
        if (!sinceGs.isValid()) sinceGs.start();
        if (sinceGs.elapsed() < 1300) return;
        seen = look(sheet);
        auto* cancel = sheet->findChild<QAbstractButton*>("cancel");
        ASSERT_NE(cancel, nullptr);
        cancel->click();
    });
    probe->start(20);
    vk::myJobs = {a, b, c};
    vk::numberOfJobs = 3;
    vk::doOpenDoc();
    delete probe;

    ASSERT_TRUE(seen.taken) << vktest::console_text();
    EXPECT_EQ(seen.title, "Converting b.ps");
    EXPECT_TRUE(seen.status.startsWith("file 2 of 3 · ")) << seen.status.toStdString();
    EXPECT_TRUE(seen.status.endsWith(" s")) << seen.status.toStdString();
    EXPECT_FALSE(seen.status.endsWith(" 0 s")) << seen.status.toStdString();
    EXPECT_EQ(seen.minimum, 0);
    EXPECT_EQ(seen.maximum, 1000);
    EXPECT_EQ(seen.value, 333);
    EXPECT_TRUE(seen.hintEnabled); // drawn as text, not greyed out

    EXPECT_EQ(
        vktest::run("pdfinfo " + vktest::quote(path("a.pdf")) + " | awk '/^Pages:/ {print $2}'"),
        "1\n");
    EXPECT_FALSE(vktest::exists(path("b.pdf")));
    EXPECT_EQ(vktest::read_file(path("c.pdf")), "OLD");
    EXPECT_FALSE(console_has("Converting " + c)) << vktest::console_text();
    EXPECT_TRUE(console_has("\rUser cancelled processing.\rThe request was cancelled; 2 of 3 files "
                            "were not converted: " +
                            b + ", " + c + ".\r"))
        << vktest::console_text();
    EXPECT_EQ(vk::runRequest.size, 0u);
    EXPECT_EQ(vk::numberOfJobs, 0);

    // The next request starts afresh: nothing of the cancel is left over.
    vk::console::clear();
    vk::myJobs = {c};
    vk::numberOfJobs = 1;
    vk::doOpenDoc();
    EXPECT_TRUE(console_has("\rProcessing complete.\r")) << vktest::console_text();
    EXPECT_NE(vktest::read_file(path("c.pdf")), "OLD");
}

// A tool that reports its pages over a PDF whose pages are counted: the
// status says "page 2 of 3" and the bar stands at two of three.
TEST_F(WaitSheetTest, ReportedPagesOfAPdfFillTheBar) {
    const std::string ps = path("three.ps"), pdf = path("three.pdf");
    vktest::write_file(ps, "%!PS\n1 1 3 { pop showpage } for\n");
    ASSERT_EQ(vktest::run("gs -q -dSAFER -dNOPAUSE -dBATCH -sDEVICE=pdfwrite -sOutputFile=" +
                          vktest::quote(pdf) + " " + vktest::quote(ps) +
                          " >/dev/null 2>&1 && pdfinfo " + vktest::quote(pdf) +
                          " | awk '/^Pages:/ {print $2}'"),
              "3\n");
    // A quirepix that takes its time over each page, first on the path.
    mkdir(path("bin").c_str(), 0755);
    vktest::make_executable(path("bin/quirepix"),
                            "#!/bin/sh\nfor n in 1 2 3; do echo \"Processing page $n\"; "
                            "sleep 0.7; done\n");
    const std::string savedPath = std::getenv("PATH");
    setenv("PATH", (path("bin") + ":" + savedPath).c_str(), 1);

    Seen seen;
    auto* probe = new QTimer(qApp);
    QObject::connect(probe, &QTimer::timeout, probe, [&] {
        QWidget* sheet = vk::wait_sheet();
        if (seen.taken || !vk::inScript || !sheet || !sheet->isVisible()) return;
        if (vk::runProgress.page == 2) seen = look(sheet);
    });
    probe->start(20);
    vk::do_quirepix(pdf.c_str(), nullptr);
    delete probe;
    setenv("PATH", savedPath.c_str(), 1);

    ASSERT_TRUE(seen.taken) << vktest::console_text();
    EXPECT_EQ(seen.title, "Converting three.pdf");
    EXPECT_TRUE(seen.status.startsWith("page 2 of 3 · ")) << seen.status.toStdString();
    EXPECT_EQ(seen.maximum, 3);
    EXPECT_EQ(seen.value, 2);
    EXPECT_TRUE(console_has("Processing page 3\r")) << vktest::console_text();
}

// Ghostscript says nothing of pages under -q; the script's page hook has it
// report each one it has finished, which the sheet shows and the console
// leaves out.
TEST_F(WaitSheetTest, GhostscriptsPagesAreFollowedButNotPrinted) {
    const std::string ps = path("pages.ps"), pdf = path("pages.pdf");
    // Three pages, each a while in the making and each with a page size of
    // its own (which starts Ghostscript's own count again).
    vktest::write_file(ps, "%!PS\n1 1 3 { pop save << /PageSize [300 300] >> setpagedevice "
                           "0 1 30000000 { pop } for showpage restore } for\n");
    Seen seen;
    auto* probe = new QTimer(qApp);
    QObject::connect(probe, &QTimer::timeout, probe, [&] {
        QWidget* sheet = vk::wait_sheet();
        if (seen.taken || !vk::inScript || !sheet || !sheet->isVisible()) return;
        if (vk::runProgress.page >= 2) seen = look(sheet);
    });
    probe->start(20);
    vk::do_ps2pdf(ps.c_str());
    delete probe;
    ASSERT_TRUE(seen.taken) << vktest::console_text();
    EXPECT_EQ(seen.title, "Converting pages.ps");
    EXPECT_TRUE(seen.status.startsWith("page 2 · ")) << seen.status.toStdString();
    EXPECT_EQ(seen.maximum, 0) << "no total of a PostScript file's pages: a busy bar";
    EXPECT_EQ(vktest::run("pdfinfo " + vktest::quote(pdf) + " | awk '/^Pages:/ {print $2}'"),
              "3\n");
    EXPECT_TRUE(console_has("\rProcessing complete.\r")) << vktest::console_text();
    EXPECT_FALSE(console_has("Page")) << vktest::console_text();
}

} // namespace
