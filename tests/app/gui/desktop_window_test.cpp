// The console window as a desktop program: a tool's flood of output, the
// first window's hint, the keyboard's ways into the menus and out of About,
// the names the accessibility layer reads, and the icon and window class
// the desktop entry promises.
#include "app/console/output.h"
#include "app/console/window.h"
#include "app/dialogs/about.h"
#include "app/menus/menus.h"
#include "app/menus/nib.h"
#include "app/runner/runner.h"
#include "app/state/state.h"
#include "tests/app/gui/gui_support.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QDialogButtonBox>
#include <QIcon>
#include <QImage>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTextDocument>

#include <gtest/gtest.h>

#include <set>

namespace {

using vktest::console_has;

struct DesktopWindowTest : ::testing::Test {
    vktest::GuiEnv env;
    void SetUp() override {
        vktest::ensure_console();
        vk::theConsole->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(vk::theConsole));
    }
    std::string path(const std::string& name) { return env.dir / name; }
};

// The document as the view should show it.
QString as_shown(const std::string& doc) {
    QString s = QString::fromUtf8(doc.data(), qsizetype(doc.size()));
    s.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    return s;
}

// Pixels of the picture that are not its background (its corner).
int ink(const QImage& image) {
    QRgb paper = image.pixel(image.width() - 1, image.height() - 1);
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (image.pixel(x, y) != paper) ++n;
    return n;
}

// A run whose tool prints 10 MB: the worksheet reaches the view in a few
// insertions, not one per piece, and the console keeps its bound: the first
// and last lines with one line between that says how much was left out, the
// same in the view and in a saved console.
TEST_F(DesktopWindowTest, FloodOfToolOutputIsShownInBatchesAndBounded) {
    std::string bin = path("bin");
    mkdir(bin.c_str(), 0755);
    vktest::make_executable(
        bin + "/gs.script",
        "#!/bin/sh\n"
        "awk 'BEGIN { for (i = 0; i < 150000; i++) printf \"tool line %07d of a "
        "document that says far too much, again and again\\n\", i }' > \"$3\"\n"
        "kill -USR1 \"$2\"\n");
    setenv("PATH", (bin + ":" + std::getenv("PATH")).c_str(), 1);
    QPlainTextEdit* view = vk::console_view();
    int insertions = 0;
    QObject::connect(view->document(), &QTextDocument::contentsChange, view,
                     [&insertions](int, int, int) { ++insertions; });
    vk::console::clear();
    vk::command_line =
        "gs.script ps2pdf " + std::to_string(getpid()) + " " + vktest::quote(vk::worksheet);
    EXPECT_TRUE(vk::run_script("gs")) << vktest::console_text().substr(0, 2000);
    QCoreApplication::processEvents();

    const std::string& doc = vktest::console_text();
    EXPECT_LT(insertions, 30);
    EXPECT_LE(doc.size(), vk::kKeptHead + vk::kKeptTail + vk::kKeptTail / 4 + 4096);
    EXPECT_GT(vk::console::left_out(), 4'000'000u);
    EXPECT_TRUE(console_has("\rtool line 0000000 of a document")) << doc.substr(0, 300);
    EXPECT_TRUE(console_has("\rtool line 0149999 of a document that says far too much, again and "
                            "again\r\rProcessing complete.\r"));
    std::string said = "[" + std::to_string(vk::console::left_out()) +
                       " bytes of output left out here: the console keeps its first 1 MB and its "
                       "last 4 MB. vellumkit --batch prints all of it.]\r";
    EXPECT_TRUE(console_has("again\r" + said + "tool line ")) << "the cut is not at line ends";
    EXPECT_TRUE(view->toPlainText() == as_shown(doc)) << "the view is not the document";

    ASSERT_TRUE(vk::save_console_to(path("console.log")));
    EXPECT_TRUE(vktest::read_file(path("console.log")) == doc);

    // After the cut the view goes on following the document.
    vk::text_printf("a line after the flood\n");
    QCoreApplication::processEvents();
    EXPECT_TRUE(view->toPlainText().endsWith(QStringLiteral("\na line after the flood\n")));
    EXPECT_TRUE(view->toPlainText() == as_shown(vktest::console_text()));
}

// An empty console shows what to do, drawn over the text and no part of it.
TEST_F(DesktopWindowTest, EmptyConsoleShowsAHintThatIsNotItsText) {
    QPlainTextEdit* view = vk::console_view();
    vk::console::clear();
    QCoreApplication::processEvents();
    QString hint = view->placeholderText();
    EXPECT_TRUE(hint.contains(QStringLiteral("PostScript or EPS"))) << hint.toStdString();
    EXPECT_TRUE(hint.contains(QStringLiteral("File menu"))) << hint.toStdString();
    EXPECT_GT(ink(view->viewport()->grab().toImage()), 100) << "no hint is drawn";
    view->setPlaceholderText({});
    EXPECT_EQ(ink(view->viewport()->grab().toImage()), 0);
    view->setPlaceholderText(hint);

    EXPECT_TRUE(vktest::console_text().empty());
    EXPECT_TRUE(view->toPlainText().isEmpty());
    ASSERT_TRUE(vk::save_console_to(path("empty.log")));
    EXPECT_EQ(vktest::read_file(path("empty.log")), "");

    vk::text_printf("Converting a.ps to a.pdf.\n");
    EXPECT_EQ(vk::console_view()->toPlainText().toStdString(), "Converting a.ps to a.pdf.\n");
    vk::ClearTextWindow();
    QCoreApplication::processEvents();
    EXPECT_GT(ink(view->viewport()->grab().toImage()), 100) << "no hint after a clear";
}

QMenu* open_menu() {
    QCoreApplication::processEvents();
    return qobject_cast<QMenu*>(QApplication::activePopupWidget());
}

void close_menus() {
    while (QWidget* popup = QApplication::activePopupWidget())
        popup->close();
}

// Alt and a title's letter open its menu, F10 the first; every item of a
// menu has a letter of its own, and typing it picks the item.
TEST_F(DesktopWindowTest, MenusOpenFromTheKeyboard) {
    struct Case {
        Qt::Key key;
        QMenu* menu;
    } cases[] = {
        {Qt::Key_V, vk::appleMenu},
        {Qt::Key_F, vk::fileMenu},
        {Qt::Key_E, vk::editMenu},
        {Qt::Key_O, vk::optionsMenu},
    };
    for (const Case& c : cases) {
        ASSERT_NE(c.menu, nullptr);
        QTest::keyClick(vk::theConsole, c.key, Qt::AltModifier);
        EXPECT_EQ(open_menu(), c.menu) << c.menu->title().toStdString();
        close_menus();
    }
    QTest::keyClick(vk::theConsole, Qt::Key_F10);
    EXPECT_EQ(open_menu(), vk::appleMenu);
    close_menus();

    for (QMenu* menu :
         {vk::appleMenu, vk::fileMenu, vk::editMenu, vk::optionsMenu, vk::ConsoleFontSizeMenu}) {
        std::set<int> letters;
        for (QAction* a : menu->actions()) {
            if (a->isSeparator() || menu == vk::ConsoleFontSizeMenu) continue;
            QKeySequence letter = QKeySequence::mnemonic(a->text());
            EXPECT_FALSE(letter.isEmpty()) << a->text().toStdString();
            EXPECT_TRUE(letters.insert(letter[0].toCombined()).second)
                << "two items share the letter of " << a->text().toStdString();
        }
    }

    // Alt+E, then R: Clear Console.
    vk::text_printf("to be cleared from the keyboard\n");
    QTest::keyClick(vk::theConsole, Qt::Key_E, Qt::AltModifier);
    QMenu* edit = open_menu();
    ASSERT_EQ(edit, vk::editMenu);
    QTest::keyClick(edit, Qt::Key_R);
    QCoreApplication::processEvents();
    close_menus();
    EXPECT_TRUE(vktest::console_text().empty()) << vktest::console_text();
}

// The about box closes as other windows do; it is hidden, not destroyed.
TEST_F(DesktopWindowTest, AboutClosesOnEscapeCtrlWAndItsCloseButton) {
    enum How { kEscape, kCtrlW, kButton };
    for (How how : {kEscape, kCtrlW, kButton}) {
        vk::aboutApp();
        QWidget* about = vk::about_window();
        ASSERT_NE(about, nullptr);
        ASSERT_TRUE(QTest::qWaitForWindowActive(about)) << how;
        switch (how) {
        case kEscape:
            QTest::keyClick(about, Qt::Key_Escape);
            break;
        case kCtrlW:
            QTest::keyClick(about, Qt::Key_W, Qt::ControlModifier);
            break;
        case kButton: {
            auto* box = about->findChild<QDialogButtonBox*>();
            ASSERT_NE(box, nullptr);
            QAbstractButton* close = box->button(QDialogButtonBox::Close);
            ASSERT_NE(close, nullptr);
            QTest::mouseClick(close, Qt::LeftButton);
            break;
        }
        }
        EXPECT_FALSE(about->isVisible()) << how;
        EXPECT_EQ(vk::about_window(), about);
    }
    EXPECT_TRUE(vk::theConsole->isVisible());
}

QString accessible_name(QWidget* w) {
    QAccessibleInterface* a = w ? QAccessible::queryAccessibleInterface(w) : nullptr;
    return a ? a->text(QAccessible::Name) : QString();
}

TEST_F(DesktopWindowTest, ConsoleSheetAndCancelHaveAccessibleNames) {
    EXPECT_EQ(accessible_name(vk::console_view()).toStdString(), "Console");
    std::string bin = path("bin");
    mkdir(bin.c_str(), 0755);
    vktest::make_executable(bin + "/gs.script", "#!/bin/sh\nkill -USR1 \"$2\"\n");
    setenv("PATH", (bin + ":" + std::getenv("PATH")).c_str(), 1);
    vk::command_line = "gs.script ps2pdf " + std::to_string(getpid());
    EXPECT_TRUE(vk::run_script("gs"));
    QWidget* sheet = vk::wait_sheet();
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(accessible_name(sheet).toStdString(), "Conversion in progress");
    EXPECT_EQ(accessible_name(vk::nib::control(sheet, 1)).toStdString(), "Cancel the conversion");
}

// The desktop entry names the icon and the window class; the window has
// both.
TEST_F(DesktopWindowTest, WindowCarriesTheIconAndClassOfItsDesktopEntry) {
    std::string entry = vktest::read_file(std::string(VK_SOURCE_DIR) +
                                          "/desktop/org.vellumkit.Vellumkit.desktop.in");
    auto value = [&entry](const std::string& key) {
        auto at = entry.find("\n" + key + "=");
        if (at == std::string::npos) return std::string();
        at += key.size() + 2;
        return entry.substr(at, entry.find('\n', at) - at);
    };
    EXPECT_EQ(QGuiApplication::desktopFileName().toStdString(), "org.vellumkit.Vellumkit");
    EXPECT_EQ(value("Icon"), "org.vellumkit.Vellumkit");
    EXPECT_EQ(value("StartupWMClass"), QCoreApplication::applicationName().toStdString());

    QImage shown = vk::theConsole->windowIcon().pixmap(64, 64).toImage();
    QImage drawn = QIcon(QString::fromUtf8(VK_SOURCE_DIR "/desktop/org.vellumkit.Vellumkit.svg"))
                       .pixmap(64, 64)
                       .toImage();
    ASSERT_FALSE(shown.isNull()) << "the window has no icon";
    EXPECT_GT(ink(shown), 500);
    EXPECT_TRUE(shown == drawn) << "the window's icon is not the desktop entry's";
}

} // namespace
