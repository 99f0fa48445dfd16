// Drops on a real window (offscreen), converting with the real script.
#include "app/appleevents/appleevents.h"
#include "app/console/output.h"
#include "app/conversions/conversions.h"
#include "app/menus/dragdrop.h"
#include "app/runner/runner.h"
#include "app/runner/toolenv.h"
#include "app/shell/startup.h"
#include "app/state/state.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDragEnterEvent>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QUrl>

namespace {

// Sends made-up drag events to a text view filling a 400 by 300 window, then checks the highlight,
// the PDFs on disk and the console text. SetUp points the process-wide vk state at a fresh
// temporary folder, files() or a test packs the dropped URLs, and drag() delivers them. Delivery
// is synchronous, so a test can look at the results as soon as drag() returns. The vk globals and
// the environment outlive each test, so whatever one test changes must be set again before the
// next relies on it.
struct DropTest : ::testing::Test {
    vktest::TempDir dir;
    QWidget window;
    // Declared after window because it is built with window as its parent, which also deletes it.
    QPlainTextEdit* text = new QPlainTextEdit(&window);

    void SetUp() override {
        vk::contentsPath = std::string(VK_BINARY_DIR) + "/Vellumkit.app/Contents";
        vk::appPath = VK_BINARY_DIR;
        mkdir((dir / "tmp").c_str(), 0700);
        vk::tmpPath = dir / "tmp";
        vk::worksheet = vk::tmpPath + "/worksheet";
        vk::prefsPath = dir / "nowhere";
        vk::inRun = false;
        vk::inBackground = false;
        vk::install_completion_signal();
        vk::SetBinaryPath();
        window.resize(400, 300);
        text->setGeometry(0, 0, 400, 300);
        vk::install_drag_handlers(&window);
        // A child widget counts as visible only once its window is shown, so highlighted() depends
        // on this.
        window.show();
        // The console text is shared by the whole process; left uncleared, a line from an earlier
        // test could satisfy a search here.
        vk::console::clear();
    }
    // The events keep only a raw pointer to the returned data, so the caller must hold it until
    // drag() is done.
    std::unique_ptr<QMimeData> files(std::initializer_list<std::string> paths) {
        auto mime = std::make_unique<QMimeData>();
        QList<QUrl> urls;
        for (const std::string& p : paths)
            urls << QUrl::fromLocalFile(QString::fromStdString(p));
        mime->setUrls(urls);
        return mime;
    }
    // Drags onto the text view (a child of the window) and drops at pos.
    void drag(QMimeData* mime, QPoint pos, bool drop) {
        // Goes to the viewport, the widget of a scroll area that receives drags, with pos in its
        // coordinates.
        QDragEnterEvent enter(pos, Qt::CopyAction, mime, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(text->viewport(), &enter);
        QDragMoveEvent move(pos, Qt::CopyAction, mime, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(text->viewport(), &move);
        // Without a drop the drag is left hovering: no leave event is sent, so the highlight can
        // still be inspected afterwards.
        if (drop) {
            QDropEvent ev(QPointF(pos), Qt::CopyAction, mime, Qt::LeftButton, Qt::NoModifier);
            QCoreApplication::sendEvent(text->viewport(), &ev);
        }
    }
    // Recognises the highlight by its being a visible descendant that lets mouse events through;
    // another such widget in the window would be mistaken for it.
    bool highlighted() {
        for (QWidget* w : window.findChildren<QWidget*>())
            if (w->testAttribute(Qt::WA_TransparentForMouseEvents) && w->isVisible()) return true;
        return false;
    }
    // Writes the same 30 by 40 point drawing whatever the name, so cases differ only in their
    // extension, and returns the full path.
    std::string eps(const std::string& name) {
        vktest::write_file(dir / name,
                           "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 30 40\n%%EndComments\n"
                           "0 0 moveto 30 40 lineto stroke\n%%EOF\n");
        return dir / name;
    }
};

TEST_F(DropTest, OneFileIsHighlightedInsideTheAreaAndConverted) {
    auto mime = files({eps("x.EPS")});
    drag(mime.get(), QPoint(100, 100), false);
    EXPECT_TRUE(highlighted());
    drag(mime.get(), QPoint(395, 100), false); // in the scroll-bar strip
    EXPECT_FALSE(highlighted());
    drag(mime.get(), QPoint(100, 100), true);
    EXPECT_TRUE(vktest::exists(dir / "x.pdf")) << vk::console::document();
    EXPECT_FALSE(highlighted());
}

// A dropped name that is not UTF-8 (Latin-1 "caf\xe9") keeps its bytes.
TEST_F(DropTest, ANameThatIsNotUtf8IsConvertedAsItIs) {
    eps("caf\xe9.eps");
    // Built by hand because files() passes names through QString, which decodes them as UTF-8 and
    // would lose the lone byte E9.
    auto mime = std::make_unique<QMimeData>();
    mime->setData("text/uri-list", QByteArray::fromStdString("file://" + dir / "caf%E9.eps\r\n"));
    drag(mime.get(), QPoint(100, 100), true);
    EXPECT_TRUE(vktest::exists(dir / "caf\xe9.pdf")) << vk::console::document();
}

TEST_F(DropTest, TwoFilesAreNotHighlightedButTheFirstIsConvertedAndTheOtherNamed) {
    auto mime = files({eps("first.eps"), eps("second.eps")});
    drag(mime.get(), QPoint(50, 50), true);
    EXPECT_FALSE(highlighted());
    EXPECT_TRUE(vktest::exists(dir / "first.pdf"));
    EXPECT_FALSE(vktest::exists(dir / "second.pdf"));
    const std::string& text = vk::console::document();
    auto other = text.find("The other dropped item was not converted; drop one file at a time.");
    EXPECT_NE(other, std::string::npos) << text;
    // If the completion line is missing, find gives npos, the largest value, and this check fails
    // too.
    EXPECT_GT(other, text.find("Processing complete.")) << "said after the conversion";
}

TEST_F(DropTest, EachDropThatConvertsNothingSaysWhy) {
    struct Case {
        std::vector<std::string> items; // file names in dir, or URLs with a scheme
        bool busy;
        std::vector<std::string> lines; // in the console; none at all when empty
    } cases[] = {
        {{"b.pdf"}, false, {"b.pdf is not a PostScript or EPS file"}},
        {{"c.txt"}, false, {"c.txt is not a PostScript or EPS file"}},
        {{"d.pdf", "e.eps", "f.ps"},
         false,
         {"d.pdf is not a PostScript or EPS file",
          "The other 2 dropped items were not converted; drop one file at a time."}},
        {{"https://example.org/g.ps"}, false, {"https://example.org/g.ps is not a file on this"}},
        {{"busy.eps"}, true, {}},
    };
    for (const Case& c : cases) {
        vk::console::clear();
        // Stands in for a conversion already under way.
        vk::inRun = c.busy;
        auto mime = std::make_unique<QMimeData>();
        QList<QUrl> urls;
        // An item with a scheme stays a URL and has no file behind it; every other one is created
        // first, so a refusal cannot come from a missing file.
        for (const std::string& item : c.items)
            urls << (item.find("://") != std::string::npos
                         ? QUrl(QString::fromStdString(item))
                         : QUrl::fromLocalFile(QString::fromStdString(eps(item))));
        mime->setUrls(urls);
        drag(mime.get(), QPoint(50, 50), false);
        // Any one local file may be dragged over the window; only a run stops it.
        bool one_file = c.items.size() == 1 && c.items[0].find("://") == std::string::npos;
        // b.pdf alone is highlighted although its drop is refused; the three-item case, the https
        // address and busy.eps are not.
        EXPECT_EQ(highlighted(), one_file && !c.busy) << c.items[0];
        drag(mime.get(), QPoint(50, 50), true);
        EXPECT_FALSE(highlighted()) << c.items[0];
        const std::string& text = vk::console::document();
        if (c.lines.empty()) {
            EXPECT_EQ(text, "") << c.items[0];
        }
        for (const std::string& line : c.lines)
            EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
        EXPECT_EQ(text.find("Converting"), std::string::npos) << text;
    }
    vk::inRun = false;
    // b.pdf and d.pdf are left out since they exist as dropped inputs.
    for (const char* pdf : {"c.pdf", "e.pdf", "f.pdf", "busy.pdf"})
        EXPECT_FALSE(vktest::exists(dir / pdf)) << pdf;
    // eps() wrote PostScript under this name, whereas a converted file would begin with %PDF.
    EXPECT_EQ(vktest::read_file(dir / "b.pdf").substr(0, 4), "%!PS")
        << "the dropped file itself is left alone";
}

TEST_F(DropTest, AnEpsfFileIsEpsToo) {
    auto mime = files({eps("a.epsf")});
    drag(mime.get(), QPoint(50, 50), true);
    EXPECT_NE(vk::console::document().find("Processing complete."), std::string::npos)
        << vk::console::document();
    // The page must take its size from the bounding box 0 0 30 40, not from a default sheet.
    std::string info = vktest::run("pdfinfo " + vktest::quote(dir / "a.pdf"));
    EXPECT_NE(info.find("Page size:       30 x 40 pts"), std::string::npos) << info;
}

TEST_F(DropTest, ARefusedTemporaryFolderOrAnInputThatIsNoFileRunsNothing) {
    // A link planted where our folder goes: the folder cannot be made safe.
    mkdir((dir / "run").c_str(), 0700);
    // The link's target is an ordinary private folder, which leaves the link itself as the ground
    // for refusal.
    mkdir((dir / "elsewhere").c_str(), 0700);
    ASSERT_EQ(symlink((dir / "elsewhere").c_str(), (dir / "run/vellumkit").c_str()), 0);
    setenv("XDG_RUNTIME_DIR", (dir / "run").c_str(), 1);
    vk::have103 = true;
    vk::GetFolders();
    vk::prefsPath = dir / "nowhere";
    auto mime = files({eps("x.eps")});
    drag(mime.get(), QPoint(100, 100), true);
    EXPECT_NE(vk::console::document().find("Nothing was run."), std::string::npos)
        << vk::console::document();
    EXPECT_FALSE(vktest::exists(dir / "x.pdf"));
    // A file here would mean the conversion had written through the link.
    EXPECT_FALSE(vktest::exists(dir / "elsewhere/tmp1.eps"));
    unsetenv("XDG_RUNTIME_DIR");

    // A FIFO would block the conversion for ever.
    vk::tmpPath = dir / "tmp";
    // With a usable folder back in place, the second half can be stopped only by its input.
    vk::worksheet = vk::tmpPath + "/worksheet";
    vk::console::clear();
    // The .ps ending gets the name past the extension check, leaving the file type to be refused.
    ASSERT_EQ(mkfifo((dir / "pipe.ps").c_str(), 0600), 0);
    mime = files({dir / "pipe.ps"});
    drag(mime.get(), QPoint(100, 100), true);
    EXPECT_NE(vk::console::document().find(dir / "pipe.ps" + " is not a regular file"),
              std::string::npos)
        << vk::console::document();
    EXPECT_FALSE(vktest::exists(dir / "pipe.pdf"));
}

// Needs no window, so it does without the fixture; it relies on the dead bus address set in main.
TEST(Scripting, WithoutASessionBusTheApplicationSaysSoAndGoesOn) {
    vk::console::clear();
    EXPECT_FALSE(vk::DoAEInstallation());
    EXPECT_NE(vk::console::document().find("Scripting is off"), std::string::npos);
}

} // namespace

int main(int argc, char** argv) {
    // No bus for this process: the scripting test needs none, the others use none.
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/vellumkit-test-bus", 1);
    // The zero keeps a platform already chosen in the environment. It must be set before
    // QApplication is built, which is when Qt reads it.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // Must exist before any test runs, as the fixture holds widgets.
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
