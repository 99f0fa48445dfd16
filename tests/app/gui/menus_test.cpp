// The menu bar driven as a user would: real actions, real file dialogs, real
// conversions through the bundle's gs.script.
#include "app/choosers/choosers.h"
#include "app/console/output.h"
#include "app/console/window.h"
#include "app/dialogs/dialogs.h"
#include "app/menus/fontmenus.h"
#include "app/menus/menus.h"
#include "app/runner/runner.h"
#include "app/settings/settings.h"
#include "app/shell/state.h"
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

namespace {

using vktest::console_has;
using vktest::DialogAnswers;

const char kPage[] = "%!PS-Adobe-3.0\n%%Pages: 1\n%%EndComments\n"
                     "/Helvetica findfont 24 scalefont setfont 72 700 moveto (Hello) show showpage\n";
// Keeps gs busy for a long while, so that a cancel finds it running.
const char kSlowPage[] = "%!PS\n0 1 400000000 { pop } for showpage\n";
const char kFigure[] = "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 100 50\n%%EndComments\n"
                       "0 0 moveto 100 50 lineto stroke showpage\n%%EOF\n";

struct MenusTest : ::testing::Test {
    vktest::GuiEnv env;
    void SetUp() override { vktest::ensure_console(); }
    std::string path(const std::string& name) { return env.dir / name; }
    QAction* item(QMenu* menu, int n) {
        QAction* a = vk::menu_item(menu, n);
        EXPECT_NE(a, nullptr) << "item " << n;
        return a;
    }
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
    EXPECT_EQ(vk::fileMenu->actions().size(), 18);
    EXPECT_EQ(vk::ConsoleFontSizeMenu->actions().size(), 4);
    EXPECT_GT(vk::ConsoleFontMenu->actions().size(), 0); // the installed families
    // The separators sit where the table has no action.
    for (int n : {4, 7, 11, 13, 15, 17}) EXPECT_TRUE(item(vk::fileMenu, n)->isSeparator()) << n;
    EXPECT_EQ(item(vk::appleMenu, 3)->property("commandID").toString(), "pref");
    EXPECT_EQ(item(vk::appleMenu, 5)->property("commandID").toString(), "quit");
    auto* window = qobject_cast<QWidget*>(vk::theConsole);
    ASSERT_NE(window, nullptr);
    EXPECT_NE(window->findChild<QMenu*>("fileMenu"), nullptr); // on the console itself
}

TEST_F(MenusTest, RunDisablesConversionMenusOnly) {
    QAction* pref = item(vk::appleMenu, 3);
    for (bool running : {true, false}) {
        vk::inRun = running;
        vk::ChangeMenus();
        for (QMenu* m : {vk::fileMenu, vk::optionsMenu})
            for (QAction* a : m->actions()) EXPECT_EQ(a->isEnabled(), !running) << a->text().toStdString();
        for (int n : {6, 8, 9}) EXPECT_EQ(item(vk::editMenu, n)->isEnabled(), !running) << n;
        EXPECT_TRUE(item(vk::appleMenu, 1)->isEnabled());
        EXPECT_TRUE(pref->isEnabled());
        EXPECT_TRUE(item(vk::editMenu, 4)->isEnabled()); // Copy stays
    }
    // A shortcut that fires during a run does nothing.
    vk::inRun = true;
    vk::console::clear();
    item(vk::editMenu, 6)->setEnabled(true); // as if nobody had updated the menu
    vk::text_printf("kept\n");
    vk::dispatch_command(vk::editMenu, item(vk::editMenu, 6));
    EXPECT_TRUE(console_has("kept"));
    vk::inRun = false;
}

TEST_F(MenusTest, DebugItemTogglesCheckAndSetting) {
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
    twelve->trigger(); // twice: still checked, still alone
    EXPECT_EQ(setting("FONTSIZE"), "12");
    int checked = 0;
    for (QAction* a : vk::ConsoleFontSizeMenu->actions()) checked += a->isChecked();
    EXPECT_EQ(checked, 1);
    EXPECT_TRUE(twelve->isChecked());
    EXPECT_EQ(vk::console_view()->font().pointSize(), 12);

    struct Case {
        const char* stored;
        int item;
    };
    for (Case c : {Case{"9", 1}, Case{"12", 3}, Case{"11", 4}, Case{"16", 4}, Case{"abc", 2}}) {
        vk::set_str_resource("FONTSIZE", c.stored);
        vk::CheckConsoleFontSize();
        EXPECT_TRUE(item(vk::ConsoleFontSizeMenu, c.item)->isChecked()) << c.stored;
    }
    vk::set_str_resource("FONTSIZE", "abc");
    vk::SetFontAndSize();
    EXPECT_EQ(vk::console_view()->font().pointSize(), 12); // the console's own fallback
}

TEST_F(MenusTest, FontMenuStoresTheNameAndChecksByFoldedName) {
    QAction* first = item(vk::ConsoleFontMenu, 1);
    first->trigger();
    std::string name = setting("FONTNAME");
    EXPECT_EQ(QString::fromStdString(name), first->data().toString());
    EXPECT_EQ(vk::console_view()->font().family().toStdString(), name);

    // Stored in another case: still checks that item, and only that one.
    for (QAction* a : vk::ConsoleFontMenu->actions()) a->setChecked(false);
    vk::set_str_resource("FONTNAME", QString::fromStdString(name).toUpper().toStdString());
    vk::CheckFontMenu();
    EXPECT_TRUE(first->isChecked());
    EXPECT_TRUE(vk::same_font_name("D\xc3\xa9j\xc3\xa0 Vu", "deja vu"));
    EXPECT_FALSE(vk::same_font_name("DejaVu Sans", "DejaVu Serif"));

    // A font that is not installed: the console asks for Monaco, and the font
    // matcher gives it a fixed-width family.
    vk::set_str_resource("FONTNAME", "No Such Font Anywhere");
    vk::SetFontAndSize();
    QFont f = vk::console_view()->font();
    EXPECT_EQ(f.family().toStdString(), "Monaco");
    QFontMetrics metrics(f);
    EXPECT_EQ(metrics.horizontalAdvance('i'), metrics.horizontalAdvance('W')) << QFontInfo(f).family().toStdString();
}

TEST_F(MenusTest, ClearConsoleItem) {
    vk::text_printf("something to clear\n");
    item(vk::editMenu, 6)->trigger();
    EXPECT_TRUE(vktest::console_text().empty());
    EXPECT_TRUE(vk::console_view()->toPlainText().isEmpty());
}

TEST_F(MenusTest, PreferencesAndCommandLineItemsOpenTheirDialogs) {
    std::vector<int> seen;
    QTimer closer;
    closer.setInterval(10);
    QObject::connect(&closer, &QTimer::timeout, [&seen] {
        QWidget* d = vk::current_dialog();
        if (!d || !d->isVisible() || d->property("vktestSeen").toBool()) return;
        d->setProperty("vktestSeen", true);
        seen.push_back(d->property("refCon").toInt());
        vk::dialogEventHandler(d, 2); // Cancel
    });
    closer.start();
    item(vk::appleMenu, 3)->trigger();                 // Preferences
    item(vk::fileMenu, 16)->trigger();                 // command line
    EXPECT_EQ(seen, (std::vector<int>{160, 129}));
    EXPECT_FALSE(console_has("not available yet"));
}

TEST_F(MenusTest, PostScriptToPdfThroughTheMenuShowsTheSheet) {
    std::string ps = path("page one.ps");
    vktest::write_file(ps, kPage);
    DialogAnswers answers;
    answers.choose(ps);
    bool sawSheet = false, sawDisabled = false;
    auto* probe = new QTimer(qApp);
    QObject::connect(probe, &QTimer::timeout, probe, [&] {
        if (vk::inRun && vk::wait_sheet() && vk::wait_sheet()->isVisible()) sawSheet = true;
        if (vk::inRun && !item(vk::fileMenu, 10)->isEnabled()) sawDisabled = true;
    });
    probe->start(5);
    item(vk::fileMenu, 10)->trigger();
    delete probe;
    EXPECT_TRUE(answers.done());
    std::string pdf = path("page one.pdf");
    EXPECT_EQ(vktest::run("pdfinfo " + vktest::quote(pdf) + " | awk '/^Pages:/ {print $2}'"), "1\n")
        << vktest::console_text();
    EXPECT_TRUE(console_has("Converting " + ps + " to " + pdf + ".\r")) << vktest::console_text();
    EXPECT_TRUE(console_has("\rProcessing complete.\rElapsed time = "));
    EXPECT_FALSE(vk::inRun);
    EXPECT_TRUE(sawSheet);
    EXPECT_TRUE(sawDisabled);
    vktest::spin_until([] { return true; }, 0);
    QCoreApplication::processEvents();
    EXPECT_TRUE(item(vk::fileMenu, 10)->isEnabled()); // back after the run
    EXPECT_EQ(setting("TEXDIR"), env.dir.path());
}

// While gs works on a long page: the sheet's Cancel ends the wait and the
// script runs on; a key press ends it and stops gs itself.
TEST_F(MenusTest, CancelFromTheSheetAndByKeyPress) {
    std::string ps = path("slow.ps");
    vktest::write_file(ps, kSlowPage);
    for (bool byKey : {false, true}) {
        vk::console::clear();
        DialogAnswers answers;
        answers.choose(ps);
        std::vector<long> gsBefore;
        bool pressed = false;
        auto* probe = new QTimer(qApp);
        QObject::connect(probe, &QTimer::timeout, probe, [&] {
            QWidget* sheet = vk::wait_sheet();
            long script = vk::running_script_pid();
            if (pressed || !vk::inScript || !sheet || !sheet->isVisible() || !script) return;
            gsBefore = vktest::descendants_named(script, "gs");
            if (gsBefore.empty()) return; // not started yet
            pressed = true;
            if (byKey) {
                QKeyEvent press(QEvent::KeyPress, Qt::Key_Period, Qt::NoModifier, ".");
                QCoreApplication::sendEvent(sheet, &press);
            } else {
                auto* cancel = sheet->findChild<QAbstractButton*>("cancel");
                ASSERT_NE(cancel, nullptr);
                cancel->click();
            }
        });
        probe->start(20);
        item(vk::fileMenu, 10)->trigger();
        delete probe;
        ASSERT_TRUE(pressed) << vktest::console_text();
        EXPECT_TRUE(console_has("\rUser cancelled processing.\r")) << vktest::console_text();
        EXPECT_FALSE(console_has("Processing complete."));
        EXPECT_FALSE(vktest::exists(vk::worksheet));
        EXPECT_FALSE(vk::inRun);
        ASSERT_EQ(gsBefore.size(), 1u);
        bool gsGone = vktest::spin_until(
            [&] { return !vktest::exists("/proc/" + std::to_string(gsBefore[0]) + "/exe"); }, byKey ? 30 : 0);
        EXPECT_EQ(gsGone, byKey) << (byKey ? "a key press stops gs" : "the sheet leaves gs running");
        if (long script = vk::running_script_pid()) vktest::kill_descendants(script);
    }
}

TEST_F(MenusTest, KeyPressWithoutARunChangesNothing) {
    vk::text_printf("stays\n");
    std::string before = vktest::console_text();
    QKeyEvent press(QEvent::KeyPress, Qt::Key_X, Qt::NoModifier, "x");
    QCoreApplication::sendEvent(vk::console_view(), &press);
    EXPECT_EQ(vktest::console_text(), before);
    EXPECT_FALSE(vk::userCancel);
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
            line.replace(line.find("%s"), 2, txt);
            EXPECT_EQ(vktest::console_text(), line);
        } else {
            EXPECT_EQ(vktest::console_text(), "");
        }
    }
    vk::console::clear();
    DialogAnswers answers;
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
    EXPECT_TRUE(console_has(unreadable + " cannot be read: ")) << vktest::console_text();
    EXPECT_FALSE(console_has("Converting"));
}

// The temporary folder's parent opened to everyone after start-up: the next
// run notices and runs nothing.
TEST_F(MenusTest, ARefusedTemporaryFolderRunsNothing) {
    std::string ps = path("page.ps");
    vktest::write_file(ps, kPage);
    const std::string parent = env.dir / "run/vellumkit";
    ASSERT_EQ(chmod(parent.c_str(), 0777), 0);
    DialogAnswers answers;
    answers.choose(ps);
    item(vk::fileMenu, 10)->trigger();
    EXPECT_TRUE(answers.done());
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
    for (const char* name : {"paper.EPS", "fig.eps", "page.ps"}) vktest::write_file(folder + "/" + name, kFigure);
    vk::set_str_resource("TEXDIR", folder);

    auto visible = [](QFileDialog* d) {
        QSet<QString> names;
        auto* proxy = d->proxyModel();
        auto* fs = qobject_cast<QFileSystemModel*>(proxy ? proxy->sourceModel() : nullptr);
        if (!fs) return names;
        QModelIndex root = proxy->mapFromSource(fs->index(d->directory().absolutePath()));
        for (int r = 0; r < proxy->rowCount(root); ++r) names.insert(proxy->index(r, 0, root).data().toString());
        return names;
    };
    QSet<QString> filtered, all;
    QStringList entries;
    DialogAnswers answers;
    answers.then([&](QFileDialog* d) {
        entries = d->nameFilters();
        vktest::spin_until([&] { return visible(d).contains("sub") && visible(d).contains("fig.eps"); }, 30);
        filtered = visible(d);
        auto* combo = d->findChild<QComboBox*>("fileTypeCombo");
        ASSERT_NE(combo, nullptr);
        combo->setCurrentIndex(1);
        emit combo->activated(1);
        emit combo->textActivated(combo->itemText(1));
        vktest::spin_until([&] { return visible(d).contains("page.ps"); }, 30);
        all = visible(d);
        d->reject();
    });
    std::string chosen;
    EXPECT_EQ(vk::get_input_file(chosen, ".eps"), 0);
    EXPECT_TRUE(chosen.empty());
    ASSERT_EQ(entries.size(), 2);
    EXPECT_EQ(entries[0].toStdString(), "All files with .eps extension (*)");
    EXPECT_EQ(filtered, (QSet<QString>{"sub", "paper.EPS", "fig.eps"}));
    EXPECT_EQ(all, (QSet<QString>{"sub", "paper.EPS", "fig.eps", "page.ps"}));
}

TEST_F(MenusTest, ShowEpsAsPdfOpensTheViewerOnThePdf) {
    std::string bin = path("bin");
    mkdir(bin.c_str(), 0755);
    std::string record = path("opened.txt");
    vktest::make_executable(bin + "/xdg-open", "#!/bin/sh\nprintf '%s' \"$1\" > " + vktest::quote(record) + "\n");
    setenv("PATH", (bin + ":" + std::getenv("PATH")).c_str(), 1);
    std::string eps = path("fig.1.eps");
    vktest::write_file(eps, kFigure);
    DialogAnswers answers;
    answers.choose(eps);
    item(vk::optionsMenu, 2)->trigger();
    ASSERT_TRUE(vktest::spin_until([&] { return vktest::exists(record); }, 60)) << vktest::console_text();
    std::string pdf = vk::tmpPath + "/fig.1.pdf";
    EXPECT_EQ(vktest::read_file(record), pdf);
    int status = -1;
    std::string info = vktest::run("pdfinfo " + vktest::quote(pdf) + " 2>&1", &status);
    EXPECT_EQ(status, 0) << info << vktest::console_text();
    unlink(pdf.c_str());
}

TEST_F(MenusTest, QuitCommandNeverReachesTheTableAndStoresTheFrame) {
    vk::set_str_resource("GSWINDOW", "");
    QTimer::singleShot(0, [this] { item(vk::appleMenu, 5)->trigger(); });
    QEventLoop loop; // QCoreApplication::exit ends this loop as it would the main one
    QTimer::singleShot(30000, &loop, &QEventLoop::quit);
    loop.exec();
    EXPECT_FALSE(setting("GSWINDOW").empty());
}

} // namespace
