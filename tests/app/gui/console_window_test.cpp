// The console window: its frame across launches, saving its text, the wait
// without an interface file, and the about box.
#include "app/choosers/choosers.h"
#include "app/console/output.h"
#include "app/console/window.h"
#include "app/dialogs/about.h"
#include "app/menus/menus.h"
#include "app/menus/nib.h"
#include "app/runner/runner.h"
#include "app/settings/settings.h"
#include "app/state/state.h"
#include "tests/app/gui/gui_support.h"

#include <QAction>
#include <QApplication>
#include <QFileDialog>
#include <QGuiApplication>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QScreen>

#include <gtest/gtest.h>

namespace {

using vktest::console_has;

// Googletest builds a new fixture object for each test, so each one gets its own GuiEnv, and
// path() names files inside that environment's directory.
struct ConsoleTest : ::testing::Test {
    vktest::GuiEnv env;
    std::string path(const std::string& name) { return env.dir / name; }
};

// Writes the numbers in the order and spacing of the GSWINDOW string (top, left, bottom, right),
// so a frame can be compared with the stored text directly.
std::string frame_text(const vk::Frame& f) {
    return std::to_string(f.top) + " " + std::to_string(f.left) + " " + std::to_string(f.bottom) +
           " " + std::to_string(f.right);
}

// The offscreen screen is 800 by 600; its top 20 pixels are the menu bar's.
TEST_F(ConsoleTest, SavedFrameIsUsedOnlyWhenItsTitleStripShows) {
    QRect screen = QGuiApplication::primaryScreen()->geometry();
    // The accepted frames reach column 650, so a narrower screen would make the table below
    // meaningless; hence an assertion that stops the test.
    ASSERT_GE(screen.width(), 700);
    struct Case {
        const char* stored;
        bool used;
    };
    // The title strip lies just above the stored top. With top 20 its last row is 19, still under
    // the menu bar; with top 21 its last row is 20, the first one that shows.
    const Case cases[] = {
        {"100 50 400 650", true},
        {"10 50 400 650", false}, // strip in the menu bar
        {"20 50 400 650", false}, // strip ends where the menu bar ends
        {"21 50 400 650", true},  // one pixel of strip below it
        {"100 50 400", false},    // three numbers
        {"", false},              // missing
        {"top left bottom right", false},
        {"100 50 50 650", false},      // inverted
        {"100 50 400 50", false},      // no width
        {"40000 50 40300 650", false}, // past 16 bits
        {"100 5000 400 5600", false},  // right of every screen
    };
    for (const Case& c : cases) {
        vk::set_str_resource("GSWINDOW", c.stored);
        vk::Frame f;
        EXPECT_EQ(vk::GetWindow(f), c.used) << c.stored;
        // A refused frame is not looked at; only an accepted one must come back number for number.
        if (c.used) {
            EXPECT_EQ(frame_text(f), c.stored);
        }
    }
}

// Quitting stores the frame; the next launch opens the window there.
TEST_F(ConsoleTest, FrameSurvivesQuitAndRelaunch) {
    // The console is one global per process, and the stored frame matters only when the window is
    // first made, so an earlier test's window would spoil this one.
    if (vk::theConsole) GTEST_SKIP() << "needs a process of its own (ctest runs it so)";
    vk::set_str_resource("GSWINDOW", "120 70 420 570");
    vktest::ensure_console();
    QRect g = vk::theConsole->geometry();
    // The stored bottom and right lie one past the last pixel, while QRect::bottom() is top +
    // height - 1. Adding the sizes gives 120 + 300 = 420 and 70 + 500 = 570.
    EXPECT_EQ(frame_text({g.top(), g.left(), g.top() + g.height(), g.left() + g.width()}),
              "120 70 420 570");
    // setGeometry takes x, y, width, height: left 90, top 130, so bottom 130 + 260 = 390 and right
    // 90 + 500 = 590, stored top first.
    vk::theConsole->setGeometry(90, 130, 500, 260);
    vk::TextCleanUp();
    EXPECT_STREQ(vk::get_str_resource("GSWINDOW"), "130 90 390 590");
}

TEST_F(ConsoleTest, CorruptFrameOpensTheBuiltInFrame) {
    if (vk::theConsole) GTEST_SKIP() << "needs a process of its own (ctest runs it so)";
    vk::set_str_resource("GSWINDOW", "12 x 99");
    vktest::ensure_console();
    // As a stored frame this would read 45 10 300 600.
    EXPECT_EQ(vk::theConsole->geometry(), QRect(10, 45, 590, 255));
    EXPECT_TRUE(vk::theConsole->isVisible());
}

// Read back by python, not by us: the bytes are the document's (carriage
// returns, UTF-8 as printed), and the companion says TEXT/ttxt.
TEST_F(ConsoleTest, SaveConsoleWritesTheDocumentAndItsFinderInfo) {
    vktest::ensure_console();
    // The two newlines become the two carriage returns counted by the script. That count covers
    // the whole document, so nothing else may have been printed to it.
    vk::text_printf("first line\nsecond line, caf\xc3\xa9\n");
    std::string target = path("saved console.log");
    vktest::write_file(target, "an older log that will be replaced\n");
    vktest::DialogAnswers answers;
    // The answer has to be queued before the menu command, because the dialog opens and closes
    // inside do_menus; done() then proves that it was really asked.
    answers.then([&](QFileDialog* d) {
        EXPECT_EQ(d->windowTitle().toStdString(), "Save console output as");
        // The target already exists, so without this the dialog would stop to ask about replacing
        // it.
        d->setOption(QFileDialog::DontConfirmOverwrite, true);
        vktest::type_path(d, target);
        // accept() is protected in QFileDialog but public in QDialog; being virtual, the call
        // through the base still runs the file dialog's own version.
        static_cast<QDialog*>(d)->accept();
    });
    vk::do_menus(vk::kFileMenuID, 18);
    ASSERT_TRUE(answers.done());
    // The companion is AppleDouble: the entry count sits at byte 24 and 12-byte entries follow
    // from byte 26. Entry 9 is the Finder info, which begins with the type and the creator.
    std::string script =
        "import struct,sys\n"
        "data=open(sys.argv[1],'rb').read()\n"
        "print(data==sys.argv[3].encode('utf-8','surrogateescape'), b'\\n' in data, "
        "data.count(b'\\r'))\n"
        "d=open(sys.argv[2],'rb').read()\n"
        "magic,version=struct.unpack('>II',d[:8]); n=struct.unpack('>H',d[24:26])[0]\n"
        "for i in range(n):\n"
        "  eid,off,ln=struct.unpack('>III',d[26+12*i:38+12*i])\n"
        "  if eid==9: "
        "print(hex(magic),hex(version),d[off:off+4].decode(),d[off+4:off+8].decode())\n";
    // The script's name must not contain "console", or the directory count at the end would be 3.
    vktest::write_file(path("check.py"), script);
    int status = -1;
    std::string out =
        vktest::run("python3 " + vktest::quote(path("check.py")) + " " + vktest::quote(target) +
                        " " + vktest::quote(path("._saved console.log")) + " " +
                        vktest::quote(vktest::console_text()),
                    &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out, "True False 2\n0x51607 0x20000 TEXT ttxt\n");
    // Nothing but the file and its companion was left beside it.
    EXPECT_EQ(vktest::run("ls -A " + vktest::quote(env.dir.path()) + " | grep -c console"), "2\n");
}

TEST_F(ConsoleTest, SaveThatCannotBeWrittenSaysSoAndLeavesNothing) {
    vktest::ensure_console();
    vk::text_printf("worth keeping\n");
    std::vector<std::string> targets = {path("no such folder/console.log"),
                                        "/proc/vellumkit-console.log"};
    // Root ignores permission bits, so the read-only folder refuses the write only for an ordinary
    // user.
    if (geteuid() != 0) {
        mkdir(path("locked").c_str(), 0555);
        targets.push_back(path("locked/console.log"));
    }
    for (const std::string& target : targets) {
        // Taken anew for each target, since the previous failure has added its own message to the
        // console.
        std::string before = vktest::console_text();
        EXPECT_FALSE(vk::save_console_to(target)) << target;
        EXPECT_FALSE(vktest::exists(target));
        std::string said = vktest::console_text().substr(before.size());
        // rfind with position 0 tests for a prefix; the reason after the colon depends on the
        // system and is left open.
        EXPECT_EQ(said.rfind("The console could not be saved as " + target + ": ", 0), 0u) << said;
        EXPECT_EQ(vktest::console_text().substr(0, before.size()), before); // nothing lost
    }
}

TEST_F(ConsoleTest, ConsoleShowsEverythingPrintedBeforeAndAfterItExists) {
    vk::text_printf("before the window\n");
    vktest::ensure_console();
    // The three bytes of the euro sign are split over two calls, so the view must hold the
    // incomplete sequence until its last byte arrives.
    vk::text_printf("after, in two pieces: \xe2\x82");
    vk::text_printf("\xac done\n");
    QString shown = vk::console_view()->toPlainText();
    EXPECT_TRUE(shown.contains("before the window\n")) << shown.toStdString();
    EXPECT_TRUE(shown.contains(QString::fromUtf8("after, in two pieces: \xe2\x82\xac done")))
        << shown.toStdString();
    EXPECT_TRUE(vk::console_view()->isReadOnly());
}

TEST_F(ConsoleTest, AboutShowsOneWindowAgainAndAgain) {
    vktest::ensure_console();
    vk::aboutApp();
    QWidget* first = vk::about_window();
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(first->isVisible());
    auto* version = first->findChild<QLabel*>(QStringLiteral("version"));
    ASSERT_NE(version, nullptr);
    EXPECT_EQ(version->text().toStdString(), "Version " VK_PROJECT_VERSION);
    vk::do_menus(vk::kAppleMenuID, 1);
    EXPECT_EQ(vk::about_window(), first);
    // Closing must only hide the box: the pointer is used again below and has to stay valid.
    first->close();
    EXPECT_FALSE(first->isVisible());
    vk::aboutApp();
    EXPECT_EQ(vk::about_window(), first);
    EXPECT_TRUE(first->isVisible());
    // Equal pointers would not reveal a second box left behind, so top-level windows are counted
    // by title, hidden ones included.
    int tops = 0;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->windowTitle() == "About Vellumkit") ++tops;
    EXPECT_EQ(tops, 1);
    EXPECT_TRUE(vk::theConsole->isVisible()); // closing the box left the console alone
}

// Whatever cursor was set over the application, a run and a return to the
// front leave the arrow.
TEST_F(ConsoleTest, RunAndActivationPutTheArrowBack) {
    vktest::ensure_console();
    std::string bin = path("bin");
    mkdir(bin.c_str(), 0755);
    // The second argument is this process's id. SIGUSR1 kills a process that does not handle it,
    // so run_script needs its handler ready before the script starts.
    vktest::make_executable(bin + "/gs.script", "#!/bin/sh\nkill -USR1 \"$2\"\n");
    setenv("PATH", (bin + ":" + std::getenv("PATH")).c_str(), 1);
    // Qt stacks override cursors; with two pushed, a single restore would leave the wait cursor. A
    // null overrideCursor() means the stack is empty.
    QGuiApplication::setOverrideCursor(Qt::WaitCursor);
    QGuiApplication::setOverrideCursor(Qt::BusyCursor);
    vk::command_line = "gs.script ps2pdf " + std::to_string(getpid());
    EXPECT_TRUE(vk::run_script("gs")) << vktest::console_text();
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);

    QGuiApplication::setOverrideCursor(Qt::WaitCursor);
    vk::app_state_changed(true);
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
}

// Without its interface files the application still runs: one line for each
// missing window, and a wait that ends without a sheet.
TEST_F(ConsoleTest, MissingInterfaceFilesAreSaidAndNothingBreaks) {
    if (vk::theConsole) GTEST_SKIP() << "needs a process of its own (ctest runs it so)";
    std::string empty = path("Empty.app/Contents");
    vktest::run("mkdir -p " + vktest::quote(empty + "/Resources/ps2pdf"));
    // Must be set before the console is made, as the menu bar is loaded along with it.
    vk::contentsPath = empty;
    QString error;
    EXPECT_EQ(vk::nib::load("wait", nullptr, &error), nullptr);
    EXPECT_TRUE(error.contains("wait.ui"));
    vktest::ensure_console();
    EXPECT_TRUE(console_has("The menu bar could not be loaded (")) << vktest::console_text();
    EXPECT_EQ(vk::fileMenu, nullptr);
    // Commands are dispatched by menu id and item number, so this works although no menu was
    // built.
    vk::do_menus(vk::kAppleMenuID, 1);
    EXPECT_TRUE(console_has("The about box could not be loaded ("));

    std::string bin = path("bin");
    mkdir(bin.c_str(), 0755);
    // The worksheet, the third argument, is written before the signal, so its text is there when
    // the wait ends.
    vktest::make_executable(bin + "/gs.script",
                            "#!/bin/sh\necho 'from the script' > \"$3\"\nkill -USR1 \"$2\"\n");
    setenv("PATH", (bin + ":" + std::getenv("PATH")).c_str(), 1);
    vk::command_line =
        "gs.script ps2pdf " + std::to_string(getpid()) + " " + vktest::quote(vk::worksheet);
    EXPECT_TRUE(vk::run_script("gs"));
    EXPECT_TRUE(console_has("The wait window could not be loaded ("));
    EXPECT_TRUE(console_has("from the script\r\rProcessing complete."));
}

} // namespace
