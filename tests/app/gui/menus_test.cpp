// The menu bar driven as a user would: real actions, real file dialogs, real
// conversions through the bundle's gs.script.
#include "app/choosers/choosers.h"
#include "app/console/output.h"
#include "app/console/window.h"
#include "app/dialogs/controls.h"
#include "app/dialogs/dialogs.h"
#include "app/menus/fontmenus.h"
#include "app/menus/menus.h"
#include "app/menus/nib.h"
#include "app/runner/runner.h"
#include "app/settings/settings.h"
#include "app/state/state.h"
#include "tests/app/gui/gui_support.h"

#include <QAbstractButton>
#include <QAbstractProxyModel>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QCoreApplication>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QKeyEvent>
#include <QMenu>
#include <QPlainTextEdit>
#include <QSet>
#include <QTimer>

#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <sstream>

namespace {

using vktest::console_has;
using vktest::DialogAnswers;

const char kPage[] =
    "%!PS-Adobe-3.0\n%%Pages: 1\n%%EndComments\n"
    "/Helvetica findfont 24 scalefont setfont 72 700 moveto (Hello) show showpage\n";
// Keeps gs busy for a long while, so that a cancel finds it running.
const char kSlowPage[] = "%!PS\n0 1 400000000 { pop } for showpage\n";
const char kFigure[] = "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 100 50\n%%EndComments\n"
                       "0 0 moveto 100 50 lineto stroke showpage\n%%EOF\n";

// The env member is built with the fixture, before SetUp, so the application exists when the
// console is made. The console, its menus and the vk globals live on from test to test in one
// process, which is why tests set the state they depend on instead of assuming it.
struct MenusTest : ::testing::Test {
    vktest::GuiEnv env;
    void SetUp() override { vktest::ensure_console(); }
    std::string path(const std::string& name) { return env.dir / name; }
    // Items are numbered from 1 and separators count, so File item 5 is the action after the
    // separator at 4. EXPECT is used because ASSERT needs a function that returns void.
    QAction* item(QMenu* menu, int n) {
        QAction* a = vk::menu_item(menu, n);
        EXPECT_NE(a, nullptr) << "item " << n;
        return a;
    }
    // A key without a value reads as an empty string, since a std::string cannot be made from
    // null.
    std::string setting(const char* key) {
        const char* v = vk::get_str_resource(key);
        return v ? v : "";
    }
};

TEST_F(MenusTest, BarCarriesTheMenuIdsItemsAndCommands) {
    ASSERT_NE(vk::appleMenu, nullptr);
    ASSERT_NE(vk::fileMenu, nullptr);
    ASSERT_NE(vk::editMenu, nullptr);
    ASSERT_NE(vk::optionsMenu, nullptr);
    ASSERT_NE(vk::ConsoleFontMenu, nullptr);
    ASSERT_NE(vk::ConsoleFontSizeMenu, nullptr);
    EXPECT_EQ(vk::ConsoleFontMenu->property("menuID").toInt(), 164);
    EXPECT_EQ(vk::ConsoleFontSizeMenu->property("menuID").toInt(), 165);
    // The 18 include the six separators checked below, which leaves twelve commands.
    EXPECT_EQ(vk::fileMenu->actions().size(), 18);
    EXPECT_EQ(vk::ConsoleFontSizeMenu->actions().size(), 4);
    EXPECT_GT(vk::ConsoleFontMenu->actions().size(), 0); // the installed families
    // The separators sit where the table has no action.
    for (int n : {4, 7, 11, 13, 15, 17})
        EXPECT_TRUE(item(vk::fileMenu, n)->isSeparator()) << n;
    EXPECT_EQ(item(vk::appleMenu, 3)->property("commandID").toString(), "pref");
    EXPECT_EQ(item(vk::appleMenu, 5)->property("commandID").toString(), "quit");
    auto* window = qobject_cast<QWidget*>(vk::theConsole);
    ASSERT_NE(window, nullptr);
    EXPECT_NE(window->findChild<QMenu*>("fileMenu"), nullptr); // on the console itself
}

TEST_F(MenusTest, RunDisablesConversionMenusOnly) {
    QAction* pref = item(vk::appleMenu, 3);
    // The order matters: the second pass shows that the items come back, and it leaves the shared
    // menus enabled for later tests.
    for (bool running : {true, false}) {
        vk::inRun = running;
        vk::ChangeMenus();
        for (QMenu* m : {vk::fileMenu, vk::optionsMenu})
            for (QAction* a : m->actions())
                EXPECT_EQ(a->isEnabled(), !running) << a->text().toStdString();
        // The Edit menu is only partly tied to a run: these three items follow it, while Copy,
        // item 4, has to stay usable.
        for (int n : {6, 8, 9})
            EXPECT_EQ(item(vk::editMenu, n)->isEnabled(), !running) << n;
        EXPECT_TRUE(item(vk::appleMenu, 1)->isEnabled());
        EXPECT_TRUE(pref->isEnabled());
        EXPECT_TRUE(item(vk::editMenu, 4)->isEnabled()); // Copy stays
    }
    // A shortcut that fires during a run does nothing.
    vk::inRun = true;
    vk::console::clear();
    item(vk::editMenu, 6)->setEnabled(true); // as if nobody had updated the menu
    vk::text_printf("kept\n");
    // Called directly, with the item enabled by hand, so only the dispatcher's own look at inRun
    // can stop the command. Item 6 clears the console, so the line printed before it is gone if
    // the command gets through.
    vk::dispatch_command(vk::editMenu, item(vk::editMenu, 6));
    EXPECT_TRUE(console_has("kept"));
    vk::inRun = false;
}

TEST_F(MenusTest, DebugItemTogglesCheckAndSetting) {
    // The state is held in three places, the global, the check mark and the stored setting, and
    // they have to move together. All three start at off here because an earlier test may have
    // left them otherwise.
    vk::doDebug = false;
    vk::set_str_resource("DEBUG1", "0");
    QAction* debug = item(vk::optionsMenu, 1);
    debug->setChecked(false);
    debug->trigger();
    EXPECT_TRUE(vk::doDebug);
    EXPECT_TRUE(debug->isChecked());
    EXPECT_EQ(setting("DEBUG1"), "1");
    debug->trigger();
    EXPECT_FALSE(vk::doDebug);
    EXPECT_FALSE(debug->isChecked());
    EXPECT_EQ(setting("DEBUG1"), "0");
}

TEST_F(MenusTest, SizeMenuKeepsOneCheckAndTheSetting) {
    QAction* twelve = item(vk::ConsoleFontSizeMenu, 3);
    twelve->trigger();
    // Triggering a checkable action flips its check, so a second choice of the same size would
    // leave the menu without a check unless the handler sets it again.
    twelve->trigger(); // twice: still checked, still alone
    EXPECT_EQ(setting("FONTSIZE"), "12");
    int checked = 0;
    for (QAction* a : vk::ConsoleFontSizeMenu->actions())
        checked += a->isChecked();
    EXPECT_EQ(checked, 1);
    EXPECT_TRUE(twelve->isChecked());
    EXPECT_EQ(vk::console_view()->font().pointSize(), 12);

    struct Case {
        const char* stored;
        int item;
    };
    // The stored text picks the item: 9 checks the first and 12 the third, the numbers 11 and 16
    // both check the fourth, and text that is no number checks the second.
    for (Case c : {Case{"9", 1}, Case{"12", 3}, Case{"11", 4}, Case{"16", 4}, Case{"abc", 2}}) {
        vk::set_str_resource("FONTSIZE", c.stored);
        vk::CheckConsoleFontSize();
        EXPECT_TRUE(item(vk::ConsoleFontSizeMenu, c.item)->isChecked()) << c.stored;
    }
    vk::set_str_resource("FONTSIZE", "abc");
    // The menu and the view fall back separately: for the same abc the menu checks item 2, while
    // the view takes 12 points.
    vk::SetFontAndSize();
    EXPECT_EQ(vk::console_view()->font().pointSize(), 12); // the console's own fallback
}

TEST_F(MenusTest, FontMenuStoresTheNameAndChecksByFoldedName) {
    QAction* first = item(vk::ConsoleFontMenu, 1);
    first->trigger();
    std::string name = setting("FONTNAME");
    // The family name is compared with the action's data, which is what gets stored, and not with
    // its visible text.
    EXPECT_EQ(QString::fromStdString(name), first->data().toString());
    EXPECT_EQ(vk::console_view()->font().family().toStdString(), name);

    // Stored in another case: still checks that item, and only that one.
    for (QAction* a : vk::ConsoleFontMenu->actions())
        a->setChecked(false);
    // The checks were wiped just before, so a check found afterwards can only come from
    // CheckFontMenu, which has to match the upper-case name to the item.
    vk::set_str_resource("FONTNAME", QString::fromStdString(name).toUpper().toStdString());
    vk::CheckFontMenu();
    EXPECT_TRUE(first->isChecked());
    // The first name is UTF-8 with accents on e and a. Folding drops accents as well as case, so
    // it equals the plain lower-case name; the next line shows that different words still differ.
    EXPECT_TRUE(vk::same_font_name("D\xc3\xa9j\xc3\xa0 Vu", "deja vu"));
    EXPECT_FALSE(vk::same_font_name("DejaVu Sans", "DejaVu Serif"));

    // A font that is not installed: the console asks for Monaco, and the font
    // matcher gives it a fixed-width family.
    vk::set_str_resource("FONTNAME", "No Such Font Anywhere");
    vk::SetFontAndSize();
    QFont f = vk::console_view()->font();
    // QFont::family gives the name that was asked for, not the font that was found. Whether the
    // match has a fixed width is therefore measured, by comparing a narrow letter with a wide one.
    EXPECT_EQ(f.family().toStdString(), "Monaco");
    QFontMetrics metrics(f);
    EXPECT_EQ(metrics.horizontalAdvance('i'), metrics.horizontalAdvance('W'))
        << QFontInfo(f).family().toStdString();
}

TEST_F(MenusTest, ClearConsoleItem) {
    vk::text_printf("something to clear\n");
    // The document and the view are separate copies of the text, so both are checked after the
    // clear.
    item(vk::editMenu, 6)->trigger();
    EXPECT_TRUE(vktest::console_text().empty());
    EXPECT_TRUE(vk::console_view()->toPlainText().isEmpty());
}

TEST_F(MenusTest, PreferencesAndCommandLineItemsOpenTheirDialogs) {
    std::vector<int> seen;
    QTimer closer;
    closer.setInterval(10);
    // Nothing serves events between the two triggers or after them, so this timer can only fire
    // inside the loops that the dialogs run. It notes which dialog is up by its refCon and then
    // cancels it, which lets trigger() return.
    QObject::connect(&closer, &QTimer::timeout, [&seen] {
        QWidget* d = vk::current_dialog();
        if (!d || !d->isVisible() || d->property("vktestSeen").toBool()) return;
        // A dialog may still be visible at the next tick, 10 ms later. The mark keeps it from
        // being noted twice, which would break the comparison with exactly two entries below.
        d->setProperty("vktestSeen", true);
        seen.push_back(d->property("refCon").toInt());
        vk::dialogEventHandler(d, vk::control::kCancel);
    });
    closer.start();
    item(vk::appleMenu, 3)->trigger(); // Preferences
    item(vk::fileMenu, 16)->trigger(); // command line
    EXPECT_EQ(seen, (std::vector<int>{vk::kPrefsRefCon, vk::kCommandRefCon}));
    EXPECT_FALSE(console_has("not available yet"));
}

TEST_F(MenusTest, PostScriptToPdfThroughTheMenuShowsTheSheet) {
    // The space in the name checks that the path stays one argument all the way to the script and
    // back into the name of the PDF.
    std::string ps = path("page one.ps");
    vktest::write_file(ps, kPage);
    DialogAnswers answers;
    answers.choose(ps);
    bool sawSheet = false, sawDisabled = false;
    auto* probe = new QTimer(qApp);
    // The conversion runs inside trigger(), so a timer is the way to look at the sheet and the
    // menu while it is on. The flags are only ever set, so one good moment is enough.
    QObject::connect(probe, &QTimer::timeout, probe, [&] {
        if (vk::inRun && vk::wait_sheet() && vk::wait_sheet()->isVisible()) sawSheet = true;
        if (vk::inRun && !item(vk::fileMenu, 10)->isEnabled()) sawDisabled = true;
    });
    probe->start(5);
    item(vk::fileMenu, 10)->trigger();
    // The probe captures locals by reference and belongs to qApp, so it has to go before they do.
    delete probe;
    EXPECT_TRUE(answers.done());
    std::string pdf = path("page one.pdf");
    // awk prints the second word of the Pages line, so a one-page PDF gives 1 and a line end. A
    // missing or broken PDF gives no such line and fails here.
    EXPECT_EQ(vktest::run("pdfinfo " + vktest::quote(pdf) + " | awk '/^Pages:/ {print $2}'"), "1\n")
        << vktest::console_text();
    // The document ends its lines with carriage returns; the view turns them into newlines, so
    // these checks use \r.
    EXPECT_TRUE(console_has("Converting " + ps + " to " + pdf + ".\r")) << vktest::console_text();
    EXPECT_TRUE(console_has("\rProcessing complete.\rElapsed time = "));
    EXPECT_FALSE(vk::inRun);
    EXPECT_TRUE(sawSheet);
    EXPECT_TRUE(sawDisabled);
    vktest::spin_until([] { return true; }, 0);
    QCoreApplication::processEvents();
    EXPECT_TRUE(item(vk::fileMenu, 10)->isEnabled()); // back after the run
    // Choosing a file also stores its folder as TEXDIR.
    EXPECT_EQ(setting("TEXDIR"), env.dir.path());
}

// While gs works on a long page, every way of cancelling stops our gs and
// its script: no new output, the old one as it was, the tool's pid gone.
TEST_F(MenusTest, EveryCancelStopsTheToolAndKeepsTheOldOutput) {
    std::string ps = path("slow.ps");
    std::string pdf = path("slow.pdf");
    vktest::write_file(ps, kSlowPage);
    enum How { kButton, kEscape, kCloseSheet, kKeyInSheet, kKeyInConsole };
    for (How how : {kButton, kEscape, kCloseSheet, kKeyInSheet, kKeyInConsole}) {
        SCOPED_TRACE(int(how));
        vk::console::clear();
        // Each way of cancelling starts from the same old output, so a PDF replaced or removed in
        // one round cannot hide in the next.
        vktest::write_file(pdf, "OLD");
        DialogAnswers answers;
        answers.choose(ps);
        std::vector<long> gsBefore;
        long script = 0;
        bool pressed = false;
        auto* probe = new QTimer(qApp);
        // Ticks every 20 ms during the run and presses once, when three things hold: the script is
        // running, the sheet is visible and a gs is found below the script. Cancelling earlier
        // would only show that a script without a tool can be stopped.
        QObject::connect(probe, &QTimer::timeout, probe, [&] {
            QWidget* sheet = vk::wait_sheet();
            script = vk::running_script_pid();
            if (pressed || !vk::inScript || !sheet || !sheet->isVisible() || !script) return;
            gsBefore = vktest::descendants_named(script, "gs");
            if (gsBefore.empty()) return; // not started yet
            // Set before the key is sent, because handling the cancel may serve events and bring
            // the probe back in here.
            pressed = true;
            // sendEvent delivers at once and does not take ownership, so the events can live on
            // the stack.
            QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
            QKeyEvent period(QEvent::KeyPress, Qt::Key_Period, Qt::NoModifier, ".");
            switch (how) {
            case kButton: {
                auto* cancel = sheet->findChild<QAbstractButton*>("cancel");
                ASSERT_NE(cancel, nullptr);
                cancel->click();
                break;
            }
            case kEscape:
                QCoreApplication::sendEvent(sheet, &escape);
                break;
            case kCloseSheet:
                sheet->close();
                break;
            case kKeyInSheet:
                QCoreApplication::sendEvent(sheet, &period);
                break;
            case kKeyInConsole:
                QCoreApplication::sendEvent(vk::console_view(), &period);
                break;
            }
        });
        probe->start(20);
        item(vk::fileMenu, 10)->trigger();
        // The lambda refers to variables of this round of the loop, so the probe may not outlive
        // it.
        delete probe;
        ASSERT_TRUE(pressed) << vktest::console_text();
        EXPECT_TRUE(console_has("\rUser cancelled processing.\r")) << vktest::console_text();
        EXPECT_FALSE(console_has("Processing complete."));
        EXPECT_FALSE(vktest::exists(vk::worksheet));
        EXPECT_FALSE(vk::inRun);
        // Exactly one gs is expected below the script; its pid is the one watched next.
        ASSERT_EQ(gsBefore.size(), 1u);
        bool gone = vktest::spin_until(
            [&] {
                // A dead process keeps its /proc entry until its parent reaps it, but its exe link
                // no longer resolves. Looking at exe therefore counts a killed gs as gone even
                // before it is reaped. The script has to be gone as well.
                return !vktest::exists("/proc/" + std::to_string(gsBefore[0]) + "/exe") &&
                       vk::running_script_pid() == 0;
            },
            30);
        EXPECT_TRUE(gone) << "gs or its script still runs";
        // Past the moment a script that ran on would have published.
        vktest::spin_until([] { return false; }, 1);
        // After a full second of served events the old bytes still have to be there; a script that
        // had run on would have put its PDF in their place.
        EXPECT_EQ(vktest::read_file(pdf), "OLD");
        // Reached with a pid only if the script outlived the wait above. Its tools are killed so
        // that they do not disturb the next round.
        if (long left = vk::running_script_pid()) vktest::kill_descendants(left);
    }
}

TEST_F(MenusTest, KeyPressWithoutARunChangesNothing) {
    vk::text_printf("stays\n");
    std::string before = vktest::console_text();
    QKeyEvent press(QEvent::KeyPress, Qt::Key_X, Qt::NoModifier, "x");
    QCoreApplication::sendEvent(vk::console_view(), &press);
    // A typed letter must not enter the console text, and outside a run it must not be remembered
    // as a cancel that would stop the next one.
    EXPECT_EQ(vktest::console_text(), before);
    EXPECT_FALSE(vk::userCancel);
}

// Every item of the File menu, with a file of each kind the item tells
// apart: which script subcommand it starts, and on which input. A stand-in
// gs.script records its calls and reports completion at once.
TEST_F(MenusTest, EveryFileItemStartsItsSubcommand) {
    std::string bin = path("bin");
    mkdir(bin.c_str(), 0755);
    std::string record = path("calls.txt");
    vktest::make_executable(
        bin + "/gs.script",
        "#!/bin/sh\nsub=$1 pid=$2\nshift 2\n"
        "{ printf '%s' \"$sub\"; for a in \"$@\"; do printf '\\t%s' \"$a\"; done; echo; } >> " +
            vktest::quote(record) + "\nkill -USR1 \"$pid\"\n");
    setenv("PATH", (bin + ":" + std::getenv("PATH")).c_str(), 1);
    for (const char* name : {"fig.eps", "fig.EPSF"})
        vktest::write_file(path(name), kFigure);
    vktest::write_file(path("page.ps"), kPage);
    // notes.txt starts like a PDF, so the cases that refuse it show that the name decides and not
    // the content. doc.PDF shows that the case of the extension does not matter.
    for (const char* name : {"doc.pdf", "doc.PDF", "notes.txt"})
        vktest::write_file(path(name), "%PDF-1.4\n");
    vk::set_str_resource("PDFMERGE_DIR", env.dir.path());
    vk::set_str_resource("PDFMERGE_INFILES", "doc.pdf");
    vk::set_str_resource("PDFMERGE_OUTFILE", "merged.pdf");
    vk::set_str_resource("GSDIR", env.dir.path());
    vk::set_str_resource("GSCOMMAND", "gs -v");
    // The merge and command-line dialogs open filled in from the settings;
    // their OK is all they need.
    QTimer ok;
    ok.setInterval(10);
    QObject::connect(&ok, &QTimer::timeout, [] {
        QWidget* d = vk::current_dialog();
        if (d && d->isVisible()) vk::dialogEventHandler(d, vk::control::kOK);
    });
    ok.start();

    // For some items an EPS input is first prepared as this file in the temporary folder, and the
    // script is given that instead of the chosen path. Item 10 shows both: fig.EPSF arrives as
    // tmp1.eps, page.ps under its own path.
    const std::string prepared = vk::tmpPath + "/tmp1.eps";
    struct Case {
        int item;
        std::string file;   // answers the open chooser; empty: none opens
        std::string output; // answers the save chooser (which makes the file); empty: none opens
        bool pdftops;
        std::string sub; // empty: no script starts
        std::string arg; // one of the call's arguments
    };
    const Case cases[] = {
        {1, "fig.eps", "out.eps", false, "eps2eps", path("fig.eps")},
        {2, "fig.eps", "", false, "ps2pdf", prepared},
        {2, "notes.txt", "", false, "", ""},
        {3, "fig.eps", "", false, "eps2tiff", prepared},
        {3, "notes.txt", "", false, "", ""},
        {5, "doc.pdf", "out.pdf", false, "pdf2pdf", path("doc.pdf")},
        {6, "doc.pdf", "out.ps", false, "pdf2ps", path("doc.pdf")},
        {6, "doc.pdf", "out-pdftops.ps", true, "pdftops", path("doc.pdf")},
        {8, "page.ps", "out.txt", false, "ps2ascii", path("page.ps")},
        {9, "page.ps", "", false, "ps2eps", path("page.ps")},
        {10, "fig.EPSF", "", false, "ps2pdf", prepared},
        {10, "page.ps", "", false, "ps2pdf", path("page.ps")},
        {12, "", "", false, "pdfmerge", "doc.pdf"},
        {14, "fig.eps", "", false, "eps2pnm", prepared},
        {14, "doc.PDF", "", false, "quirepix", path("doc.PDF")},
        {14, "page.ps", "", false, "ps2pdf", path("page.ps")},
        {14, "notes.txt", "", false, "", ""},
        {16, "", "", false, "exec", "gs -v"}, // the typed line, one word
        {18, "", "saved.log", false, "", ""},
    };
    // Together with the row count per item this checks the table both ways. An item without a case
    // has rows at 0, and a case for a separator or for a number past the end is not walked, so the
    // total falls short of the 19 rows.
    std::size_t walked = 0;
    for (int n = 1; n <= int(vk::fileMenu->actions().size()); ++n) {
        QAction* action = item(vk::fileMenu, n);
        if (action->isSeparator()) continue;
        int rows = 0;
        for (const Case& c : cases) {
            if (c.item != n) continue;
            ++rows;
            SCOPED_TRACE("item " + std::to_string(n) + " with " +
                         (c.file.empty() ? "no file" : c.file) + (c.pdftops ? ", pdftops" : ""));
            unlink(record.c_str());
            vk::console::clear();
            vk::usePDFTOPS = c.pdftops;
            DialogAnswers answers;
            // Answers are used in the order they are queued: the open chooser takes the first and
            // the save chooser the second. If a chooser that should open does not, done() stays
            // false.
            if (!c.file.empty()) answers.choose(path(c.file));
            if (!c.output.empty()) answers.choose(path(c.output));
            action->trigger();
            EXPECT_TRUE(answers.done());
            std::vector<std::string> calls;
            std::istringstream lines(vktest::read_file(record));
            for (std::string line; std::getline(lines, line);)
                calls.push_back(line);
            // Without a subcommand the item has to start no script at all; there is then no call
            // to take apart.
            if (c.sub.empty()) {
                EXPECT_EQ(calls, std::vector<std::string>{}) << vktest::console_text();
                continue;
            }
            ASSERT_FALSE(calls.empty()) << vktest::console_text();
            std::vector<std::string> words;
            // Only the first call is examined, which leaves a case free to start more than one
            // script.
            std::istringstream fields(calls[0]);
            for (std::string w; std::getline(fields, w, '\t');)
                words.push_back(w);
            EXPECT_EQ(words[0], c.sub) << calls[0];
            EXPECT_NE(std::find(words.begin() + 1, words.end(), c.arg), words.end()) << calls[0];
        }
        EXPECT_GT(rows, 0) << "item " << n << " has no case";
        walked += std::size_t(rows);
    }
    EXPECT_EQ(walked, std::size(cases)) << "a case for an item that is not there";
    EXPECT_TRUE(vktest::exists(path("saved.log"))); // item 18 saved the console there
    vk::usePDFTOPS = false;
}

TEST_F(MenusTest, WrongKindsAndCancelledChoosers) {
    std::string txt = path("notes.txt");
    vktest::write_file(txt, "plain\n");
    struct Case {
        int item;
        const char* said; // null: nothing printed
    };
    for (Case c : {Case{2, nullptr}, Case{3, "%s is not an eps file.\r"},
                   Case{14, "%s is not an eps, ps or pdf file.\r"}}) {
        vk::console::clear();
        DialogAnswers answers;
        answers.choose(txt);
        item(vk::fileMenu, c.item)->trigger();
        EXPECT_TRUE(answers.done());
        if (c.said) {
            std::string line = c.said;
            // The wanted line is built by putting the path in place of %s. It is compared with the
            // whole console text, so anything printed besides the refusal fails too.
            line.replace(line.find("%s"), 2, txt);
            EXPECT_EQ(vktest::console_text(), line);
        } else {
            EXPECT_EQ(vktest::console_text(), "");
        }
    }
    vk::console::clear();
    DialogAnswers answers;
    // A cancelled chooser ends the command silently: no refusal and no line about a conversion.
    answers.cancel();
    item(vk::fileMenu, 10)->trigger();
    EXPECT_TRUE(answers.done());
    EXPECT_EQ(vktest::console_text(), "");
}

TEST_F(MenusTest, UnreadableInputIsRefusedWithALine) {
    std::string unreadable;
    if (geteuid() == 0) {
        // Root reads any mode; a write-only kernel attribute it cannot.
        for (const char* p : {"/sys/bus/pci/rescan", "/sys/kernel/mm/ksm/run"})
            if (vktest::exists(p) && access(p, F_OK) == 0) {
                // Tries each attribute and keeps the first that cannot be opened for reading.
                // O_NONBLOCK keeps the trial from hanging on a file that would make a reader wait.
                int fd = open(p, O_RDONLY | O_NONBLOCK);
                if (fd >= 0) {
                    close(fd);
                    continue;
                }
                unreadable = p;
                break;
            }
        if (unreadable.empty()) GTEST_SKIP() << "no file here that root cannot read";
    } else {
        unreadable = path("locked.ps");
        vktest::write_file(unreadable, kPage);
        // Without any mode bits even the owner, when not root, is refused on open, though the file
        // still exists and can be chosen.
        chmod(unreadable.c_str(), 0);
    }
    DialogAnswers answers;
    answers.then([&](QFileDialog* d) {
        d->selectNameFilter(d->nameFilters().last()); // All files
        vktest::type_path(d, unreadable);
        static_cast<QDialog*>(d)->accept();
    });
    item(vk::fileMenu, 10)->trigger();
    EXPECT_TRUE(answers.done());
    // The text between this message and the line end, the system's reason, is not compared, as it
    // differs between the two kinds of file used above.
    EXPECT_TRUE(console_has(unreadable + " cannot be read: ")) << vktest::console_text();
    EXPECT_FALSE(console_has("Converting"));
}

// The temporary folder's parent opened to everyone after start-up: the next
// run notices and runs nothing.
TEST_F(MenusTest, ARefusedTemporaryFolderRunsNothing) {
    std::string ps = path("page.ps");
    vktest::write_file(ps, kPage);
    // GuiEnv set XDG_RUNTIME_DIR to env.dir/run, so this is the program's own folder there. Mode
    // 0777 lets other users write to it, which is what the run has to notice.
    const std::string parent = env.dir / "run/vellumkit";
    ASSERT_EQ(chmod(parent.c_str(), 0777), 0);
    DialogAnswers answers;
    answers.choose(ps);
    item(vk::fileMenu, 10)->trigger();
    // The chooser still opens and takes its answer; the refusal comes after the file is chosen and
    // before any script starts.
    EXPECT_TRUE(answers.done());
    // The mode goes back before the checks, so a failing one does not leave the folder open.
    chmod(parent.c_str(), 0700);
    EXPECT_TRUE(
        console_has("The temporary folder cannot be used: " + parent + " is open to other users"))
        << vktest::console_text();
    EXPECT_FALSE(console_has("Converting"));
    EXPECT_FALSE(vktest::exists(path("page.pdf")));
}

// The open dialog's first entry hides files without the extension (case
// ignored) but never folders; "All files" shows everything.
TEST_F(MenusTest, ChooserFiltersOnTheExtension) {
    std::string folder = path("pick");
    mkdir(folder.c_str(), 0755);
    mkdir((folder + "/sub").c_str(), 0755);
    for (const char* name : {"paper.EPS", "fig.eps", "page.ps"})
        vktest::write_file(folder + "/" + name, kFigure);
    vk::set_str_resource("TEXDIR", folder);

    // Collects the names in the rows of the dialog's proxy model, which are those left after
    // filtering, and not what is on disk. If the dialog has no proxy over a file system model the
    // set is empty, and the comparisons below fail.
    auto visible = [](QFileDialog* d) {
        QSet<QString> names;
        auto* proxy = d->proxyModel();
        auto* fs = qobject_cast<QFileSystemModel*>(proxy ? proxy->sourceModel() : nullptr);
        if (!fs) return names;
        QModelIndex root = proxy->mapFromSource(fs->index(d->directory().absolutePath()));
        for (int r = 0; r < proxy->rowCount(root); ++r)
            names.insert(proxy->index(r, 0, root).data().toString());
        return names;
    };
    QSet<QString> filtered, all;
    QStringList entries;
    DialogAnswers answers;
    answers.then([&](QFileDialog* d) {
        entries = d->nameFilters();
        // QFileSystemModel reads folders in the background, so rows arrive some time after the
        // dialog opens. The rows are taken once the folder and a matching file are there.
        vktest::spin_until(
            [&] { return visible(d).contains("sub") && visible(d).contains("fig.eps"); }, 30);
        filtered = visible(d);
        auto* combo = d->findChild<QComboBox*>("fileTypeCombo");
        ASSERT_NE(combo, nullptr);
        // QComboBox sends activated and textActivated for a user's choice, not for an index set
        // from code. They are sent by hand so that the dialog changes its filter.
        combo->setCurrentIndex(1);
        emit combo->activated(1);
        emit combo->textActivated(combo->itemText(1));
        vktest::spin_until([&] { return visible(d).contains("page.ps"); }, 30);
        all = visible(d);
        d->reject();
    });
    std::string chosen;
    // The action rejected the dialog, so 0 stands for no choice and the string stays empty.
    EXPECT_EQ(vk::get_input_file(chosen, ".eps"), 0);
    EXPECT_TRUE(chosen.empty());
    ASSERT_EQ(entries.size(), 2);
    // The pattern in the entry is a plain *, which matches every name. The hiding therefore has to
    // come from the proxy model and not from Qt's name filter.
    EXPECT_EQ(entries[0].toStdString(), "All files with .eps extension (*)");
    // paper.EPS stays although its extension is in capitals, and the folder sub stays without
    // having one; only page.ps is missing.
    EXPECT_EQ(filtered, (QSet<QString>{"sub", "paper.EPS", "fig.eps"}));
    EXPECT_EQ(all, (QSet<QString>{"sub", "paper.EPS", "fig.eps", "page.ps"}));
}

TEST_F(MenusTest, ShowEpsAsPdfOpensTheViewerOnThePdf) {
    std::string bin = path("bin");
    mkdir(bin.c_str(), 0755);
    std::string record = path("opened.txt");
    // Stands in for the desktop's opener and records its first argument, the path it was asked to
    // show.
    vktest::make_executable(bin + "/xdg-open",
                            "#!/bin/sh\nprintf '%s' \"$1\" > " + vktest::quote(record) + "\n");
    setenv("PATH", (bin + ":" + std::getenv("PATH")).c_str(), 1);
    // The name has a dot of its own: only the last extension may be replaced, so fig.1.eps becomes
    // fig.1.pdf and not fig.pdf.
    std::string eps = path("fig.1.eps");
    vktest::write_file(eps, kFigure);
    DialogAnswers answers;
    answers.choose(eps);
    item(vk::optionsMenu, 2)->trigger();
    // The viewer is a separate process, so its record may appear only after trigger() has
    // returned.
    ASSERT_TRUE(vktest::spin_until([&] { return vktest::exists(record); }, 60))
        << vktest::console_text();
    std::string pdf = vk::tmpPath + "/fig.1.pdf";
    EXPECT_EQ(vktest::read_file(record), pdf);
    int status = -1;
    std::string info = vktest::run("pdfinfo " + vktest::quote(pdf) + " 2>&1", &status);
    EXPECT_EQ(status, 0) << info << vktest::console_text();
    unlink(pdf.c_str());
}

// When no viewer can be started, the console says so, not that gs.script
// failed; a PDF that was not made is not shown at all.
TEST_F(MenusTest, ShowEpsAsPdfSaysWhenNoViewerCouldBeStarted) {
    std::string bin = path("bin");
    mkdir(bin.c_str(), 0755);
    // An opener that exits with 3; the console line has to repeat that number.
    vktest::make_executable(bin + "/xdg-open", "#!/bin/sh\nexit 3\n");
    setenv("PATH", (bin + ":" + std::getenv("PATH")).c_str(), 1);
    std::string eps = path("fig.eps");
    vktest::write_file(eps, kFigure);
    struct Case {
        const char* file;
        const char* says;
    } cases[] = {
        {"fig.eps", "No viewer could be started for %s (xdg-open exit status 3).\r"},
        {"notes.txt", "No PDF was made of %s, so no viewer was started.\r"},
    };
    vktest::write_file(path("notes.txt"), "plain\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        vk::console::clear();
        std::string line = c.says;
        // The two messages name different files: the viewer failure names the PDF in the temporary
        // folder, while the missing PDF is reported under the path of the chosen input.
        std::string named =
            c.file == std::string("fig.eps") ? vk::tmpPath + "/fig.pdf" : path(c.file);
        line.replace(line.find("%s"), 2, named);
        DialogAnswers answers;
        answers.then([&](QFileDialog* d) {
            d->selectNameFilter(d->nameFilters().last()); // All files
            vktest::type_path(d, path(c.file));
            static_cast<QDialog*>(d)->accept();
        });
        item(vk::optionsMenu, 2)->trigger();
        // Served with events because the opener's exit may become known only after trigger() has
        // returned.
        EXPECT_TRUE(vktest::spin_until([&] { return console_has(line); }, 60))
            << vktest::console_text();
        EXPECT_FALSE(console_has("gs.script")) << vktest::console_text();
    }
}

// The save dialog makes the output file; a run that fails or is cancelled
// takes it away again, and a file that was there before stays as it was.
TEST_F(MenusTest, FailedRewriteLeavesNoEmptyFile) {
    std::string bad = path("bad.pdf");
    vktest::write_file(bad, "this is not a PDF at all\n");
    for (bool existed : {false, true}) {
        SCOPED_TRACE(existed ? "existed" : "new");
        std::string out = path("out.pdf");
        // Both rounds use the same name, so any leftover is removed first; the second round then
        // puts its OLD file there.
        unlink(out.c_str());
        if (existed) vktest::write_file(out, "OLD");
        DialogAnswers answers;
        answers.choose(bad);
        answers.then([&](QFileDialog* d) {
            // Otherwise accept() would ask about an existing out.pdf in a message box, which
            // DialogAnswers does not answer as it looks only for file dialogs.
            d->setOption(QFileDialog::DontConfirmOverwrite, true); // as if the user said yes
            vktest::type_path(d, out);
            static_cast<QDialog*>(d)->accept();
        });
        // The input has the extension but not the content of a PDF, so the chooser takes it and
        // the conversion itself has to fail.
        item(vk::fileMenu, 5)->trigger();
        EXPECT_TRUE(console_has("Processing failed.")) << vktest::console_text();
        if (existed)
            EXPECT_EQ(vktest::read_file(out), "OLD");
        else
            EXPECT_FALSE(vktest::exists(out)) << "an empty file was left behind";
    }
}

// Waited for without the sheet (not in front): the window repaints during
// the run, and the sheet comes once the application is in front, without
// making the rest of the window modal.
// Counts the console's paints while a run is on.
struct PaintCounter : QObject {
    int paints = 0;
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::Paint && vk::inRun) ++paints;
        // False passes the event on, so the console still paints while it is being counted.
        return false;
    }
};

TEST_F(MenusTest, WaitWithoutTheSheetKeepsTheWindowAlive) {
    PaintCounter counter;
    QWidget* viewport = vk::console_view()->viewport();
    viewport->installEventFilter(&counter);
    // Makes the run begin as if another application were in front, the state in which the sheet
    // has to stay away.
    vk::inBackground = true;
    bool sheetBehind = false, sheetInFront = false, modal = false;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        // update() only asks for a paint. The counter grows when the run's waiting serves the
        // event loop and the paint is really delivered.
        viewport->update();
        if (vk::inRun && vk::inBackground && vk::wait_sheet() && vk::wait_sheet()->isVisible())
            sheetBehind = true;
    });
    ticker.start(20);
    // The times fit inside the 1.5 s command: behind until 500 ms, then in front, and a look at
    // 1100 ms when the sheet should be up with about 400 ms of the run left.
    QTimer::singleShot(500, [] { vk::app_state_changed(true); });
    QTimer::singleShot(1100, [&] {
        sheetInFront = vk::inRun && vk::wait_sheet() && vk::wait_sheet()->isVisible();
        modal = QApplication::activeModalWidget() != nullptr;
    });
    vk::console::clear();
    vk::command_line = "sleep 1.5";
    vk::curr_dir = env.dir.path();
    vk::ExecuteCommand();
    viewport->removeEventFilter(&counter);
    vk::inBackground = false;
    // At one request every 20 ms a run of 1.5 s allows about 75 paints, so more than 5 is a low
    // bar that a slow machine can still meet.
    EXPECT_GT(counter.paints, 5) << "the window did not repaint during the run";
    EXPECT_FALSE(sheetBehind);
    EXPECT_TRUE(sheetInFront);
    EXPECT_FALSE(modal) << "a modal sheet blocks the menu bar";
    EXPECT_TRUE(console_has("\rProcessing complete.\r")) << vktest::console_text();
}

// Preferences opened during a run: its loop must not hold the run's end.
// The closing lines come while the dialog is still up, and the dialog still
// stores what OK confirms afterwards.
TEST_F(MenusTest, RunEndsWhilePreferencesIsOpen) {
    vk::set_str_resource("TIFF_OPTION_STR", "150");
    QAction* pref = item(vk::appleMenu, 3);
    bool openedDuringRun = false;
    // Fires 300 ms into a command of one second. The flag is read after trigger() returns, so it
    // is true only if the command gives control back with the dialog still open and the run still
    // on.
    QTimer::singleShot(300, [&] {
        pref->trigger();
        openedDuringRun = vk::inRun && vk::current_dialog() && vk::current_dialog()->isVisible();
    });
    // Should the run wait for the dialog after all, close it in the end.
    QTimer closer;
    closer.setSingleShot(true);
    QObject::connect(&closer, &QTimer::timeout, [] {
        if (auto* d = qobject_cast<QDialog*>(vk::current_dialog())) d->reject();
    });
    closer.start(15000);
    vk::console::clear();
    vk::command_line = "sleep 1";
    vk::curr_dir = env.dir.path();
    vk::ExecuteCommand();
    // ExecuteCommand has returned, so the run is over. The dialog must still be up at this point,
    // which it would not be if its closing had been what let the run end.
    QWidget* dialog = vk::current_dialog();
    EXPECT_TRUE(openedDuringRun);
    ASSERT_TRUE(dialog && dialog->isVisible()) << "the run ended only once the dialog was closed";
    EXPECT_TRUE(console_has("\rProcessing complete.\r")) << vktest::console_text();
    EXPECT_FALSE(vk::inRun);

    // The stored value was set to 150 above, so 300 can only come from OK storing the field after
    // the run.
    vk::SetEditData(dialog, vk::control::prefs::kTiffResolution, "300");
    auto* ok = qobject_cast<QAbstractButton*>(vk::nib::control(dialog, vk::control::kOK));
    ASSERT_NE(ok, nullptr);
    ok->click();
    EXPECT_TRUE(vktest::spin_until([] { return vk::current_dialog() == nullptr; }, 5));
    EXPECT_EQ(setting("TIFF_OPTION_STR"), "300");
}

// A script that has reported but takes its time to exit: the window goes on
// repainting meanwhile, and its exit status still counts.
TEST_F(MenusTest, ScriptsExitAfterItsReportDoesNotFreezeTheWindow) {
    std::string bin = path("bin");
    mkdir(bin.c_str(), 0755);
    // Reports completion first, then lives on for a second and ends with status 4, so the report
    // and the exit lie clearly apart.
    vktest::make_executable(bin + "/gs.script", "#!/bin/sh\nkill -USR1 \"$2\"\nsleep 1\nexit 4\n");
    setenv("PATH", (bin + ":" + std::getenv("PATH")).c_str(), 1);
    PaintCounter counter;
    QWidget* viewport = vk::console_view()->viewport();
    viewport->installEventFilter(&counter);
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [viewport] { viewport->update(); });
    ticker.start(20);
    vk::console::clear();
    vk::command_line =
        "gs.script ps2pdf " + std::to_string(getpid()) + " " + vktest::quote(vk::worksheet);
    // The report alone is not success: the later status 4 has to turn the result into false.
    EXPECT_FALSE(vk::run_script("gs"));
    viewport->removeEventFilter(&counter);
    // PaintCounter counts only while inRun is set, so this also needs the run to last until the
    // script has exited. The report comes almost at once, which leaves the paints to the second of
    // sleep after it.
    EXPECT_GT(counter.paints, 5) << "the window froze while the script exited";
    EXPECT_TRUE(console_has("exit status 4")) << vktest::console_text();
}

TEST_F(MenusTest, QuitCommandNeverReachesTheTableAndStoresTheFrame) {
    // Emptied first, so that a value found at the end was stored by this quit.
    vk::set_str_resource("GSWINDOW", "");
    // Queued, not called, because exit acts on loops that are running; the trigger fires once
    // loop.exec() has begun.
    QTimer::singleShot(0, [this] { item(vk::appleMenu, 5)->trigger(); });
    QEventLoop loop; // QCoreApplication::exit ends this loop as it would the main one
    // A quit that never comes ends the loop after 30 seconds, and the empty setting then fails the
    // test instead of hanging it.
    QTimer::singleShot(30000, &loop, &QEventLoop::quit);
    loop.exec();
    EXPECT_FALSE(setting("GSWINDOW").empty());
}

} // namespace
