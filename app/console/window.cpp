// The console window and the wait sheet over it.
//
// The document itself lives in app/console/output.cpp, as bytes with carriage
// returns; this window is only a view of it, told of every append through the
// console's listener. The bytes are decoded as UTF-8 with a decoder that keeps
// its state between appends, since the worksheet arrives in pieces that may
// cut a character in two.
//
// The view follows the document in batches: an append only notes that the
// view is behind, and the next turn of the event loop (or a flush, or anyone
// who asks for the view) adds everything new in one insertion. A worksheet
// is copied in thousands of small pieces without the event loop turning in
// between; laid out one by one they cost a minute, in one go a moment. The
// window also bounds the document, so that the view never holds more than a
// few megabytes whatever a tool prints.
#include "app/console/window.h"

#include "app/choosers/choosers.h"
#include "app/choosers/fileinfo.h"
#include "app/console/output.h"
#include "app/menus/menus.h"
#include "app/menus/nib.h"
#include "app/results/strip.h"
#include "app/runner/runner.h"
#include "app/settings/settings.h"
#include "app/state/state.h"
#include "platform/files/atomic_file.h"
#include "platform/forks/forks.h"
#include "platform/resfile/resfile.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QEventLoop>
#include <QFontDatabase>
#include <QGridLayout>
#include <QIcon>
#include <QKeyEvent>
#include <QMainWindow>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPointer>
#include <QScreen>
#include <QScrollBar>
#include <QShortcut>
#include <QSocketNotifier>
#include <QStringDecoder>
#include <QTimer>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <unistd.h>

namespace vk {

QWidget* theConsole = nullptr;

namespace {

constexpr int kMargin = 5;        // around the text
constexpr int kMinimumSize = 100; // the window's smallest content
constexpr int kDefaultFontSize = 12;
constexpr int kLargestFontSize = 288; // a stored size past this is a typo, not a wish
constexpr int kWaitTickMs = 250;
constexpr int kWaitRefCon = 145;
constexpr int kCancelControl = 1;
const char kFallbackFont[] = "Monaco";
const char kFirstHint[] = "Drop a PostScript or EPS file here to convert it to PDF, or pick a "
                          "conversion from the File menu.";
// The desktop entry the window belongs to, and the window class it declares
// (StartupWMClass): task bars group the window under the entry's icon.
const char kDesktopEntry[] = "org.vellumkit.Vellumkit";
const char kWindowClass[] = "Vellumkit";

QPlainTextEdit* view = nullptr;
QStringDecoder decoder(QStringDecoder::Utf8);
std::size_t shownBytes = 0; // of the document, in the view
bool viewStale = false;     // the document's middle was cut since
bool syncQueued = false;
std::string consoleFontName;
int consoleFontSize = kDefaultFontSize;
bool cleanedUp = false;

QPointer<QDialog> waitWindow;
bool waitLoadFailed = false;
std::function<void()>* waitCheck = nullptr; // asks the wait in progress whether it is over

// Carriage returns are the document's line ends; the view wants line feeds.
QString shown(std::string_view bytes) {
    QString s = decoder.decode(QByteArrayView(bytes.data(), qsizetype(bytes.size())));
    s.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    return s;
}

// Brings the view up to date with the document: what is new in one
// insertion, or the whole text again after a cut.
void sync_view() {
    syncQueued = false;
    if (!view) return;
    const std::string& d = console::document();
    if (viewStale || shownBytes > d.size()) {
        decoder.resetState();
        view->setPlainText(shown(d));
    } else if (shownBytes < d.size()) {
        QTextCursor c(view->document());
        c.movePosition(QTextCursor::End);
        c.insertText(shown(std::string_view(d).substr(shownBytes)));
    } else {
        return;
    }
    viewStale = false;
    shownBytes = d.size();
    view->verticalScrollBar()->setValue(view->verticalScrollBar()->maximum());
}

void queue_sync() {
    if (syncQueued || !view) return;
    syncQueued = true;
    QTimer::singleShot(0, view, sync_view);
}

bool is_modifier(int key) {
    return key == Qt::Key_Shift || key == Qt::Key_Control || key == Qt::Key_Meta ||
           key == Qt::Key_Alt || key == Qt::Key_AltGr || key == Qt::Key_CapsLock ||
           key == Qt::Key_Super_L || key == Qt::Key_Super_R;
}

void end_wait() {
    if (waitCheck) (*waitCheck)();
}

// A key pressed in the console (or in the sheet over it) while a script runs
// cancels the run and stops its tool. Otherwise keys only move around the
// read-only text.
class KeyCancel : public QObject {
  public:
    using QObject::QObject;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::KeyPress) return QObject::eventFilter(watched, event);
        auto* key = static_cast<QKeyEvent*>(event);
        if (is_modifier(key->key())) return false;
        if (!inScript) return false;
        if (!key->isAutoRepeat()) {
            cancel_from_console();
            end_wait();
        }
        return true;
    }
};

class ConsoleWindow : public QMainWindow {
  public:
    ConsoleWindow() { setMinimumSize(kMinimumSize, kMinimumSize); }

  protected:
    // The window manager's close box ends the application, as Quit does: a
    // hidden console with the menu bar inside it could never be brought back.
    void closeEvent(QCloseEvent* event) override {
        event->ignore();
        QTimer::singleShot(0, [] { DoQuit(); });
    }
    void changeEvent(QEvent* event) override {
        if (event->type() == QEvent::ActivationChange) Text_Activate(this, isActiveWindow());
        QMainWindow::changeEvent(event);
    }
};

bool parse_short(const char*& p, int& out) {
    char* end = nullptr;
    long v = std::strtol(p, &end, 10);
    if (end == p || v < SHRT_MIN || v > SHRT_MAX) return false;
    out = int(v);
    p = end;
    return true;
}

QRect to_rect(const Frame& f) {
    return QRect(f.left, f.top, f.right - f.left, f.bottom - f.top);
}

bool font_installed(const QString& family) {
    return QFontDatabase::hasFamily(family);
}

QString system_font_name() {
    return QFontDatabase::systemFont(QFontDatabase::GeneralFont).family();
}

// The arrow is the cursor with no override left: overrides stack, so every
// one goes.
void arrow_cursor() {
    while (QGuiApplication::overrideCursor())
        QGuiApplication::restoreOverrideCursor();
}

// Set before the first window exists: Qt names the window's class
// (X11's WM_CLASS) after the application and its Wayland app id after the
// desktop entry when the window is made.
void set_desktop_identity() {
    QCoreApplication::setApplicationName(QString::fromLatin1(kWindowClass));
    QGuiApplication::setDesktopFileName(QString::fromLatin1(kDesktopEntry));
    QGuiApplication::setWindowIcon(QIcon(QStringLiteral(":/icons/%1.svg").arg(kDesktopEntry)));
}

void load_wait_sheet() {
    if (waitWindow || waitLoadFailed) return;
    QString error;
    QWidget* w = nib::load(QStringLiteral("wait"), theConsole, &error);
    auto* dialog = qobject_cast<QDialog*>(w);
    QWidget* cancel = nib::control(dialog, kCancelControl);
    auto* button = qobject_cast<QAbstractButton*>(cancel);
    if (!dialog || !button) {
        delete w;
        waitLoadFailed = true;
        text_printf("The wait window could not be loaded (%s); press a key in the console "
                    "to cancel a conversion.\n",
                    error.isEmpty() ? "it has no Cancel button" : error.toUtf8().constData());
        return;
    }
    dialog->setProperty("refCon", kWaitRefCon);
    dialog->setAccessibleName(QStringLiteral("Conversion in progress"));
    button->setAccessibleName(QStringLiteral("Cancel the conversion"));
    // Not modal: the menu bar stays alive during a run (About, Preferences,
    // Copy), and the enable rule keeps every conversion out.
    dialog->setWindowModality(Qt::NonModal);
    // Keys go to the sheet itself, so that any key press means the console's
    // cancel; the button is for the mouse.
    button->setFocusPolicy(Qt::NoFocus);
    dialog->setFocusPolicy(Qt::StrongFocus);
    dialog->installEventFilter(new KeyCancel(dialog));
    QObject::connect(button, &QAbstractButton::clicked, dialog, [] {
        if (inScript) cancel_from_sheet();
        end_wait();
    });
    // Escape or the window manager closing the sheet: the sheet's cancel.
    QObject::connect(dialog, &QDialog::rejected, dialog, [] {
        if (inScript) cancel_from_sheet();
        end_wait();
    });
    waitWindow = dialog;
}

} // namespace

QWidget* SetUpTextWindow(const std::string& title) {
    if (theConsole) return theConsole;
    Frame frame;
    if (!GetWindow(frame)) frame = kBuiltInFrame;

    set_desktop_identity();
    auto* window = new ConsoleWindow;
    window->setWindowTitle(QString::fromStdString(title));
    window->setGeometry(to_rect(frame));
    theConsole = window;

    // The text fills the window; other panes join it in this grid, below it
    // (row 1) or beside it (column 1).
    auto* body = new QWidget(window);
    auto* panes = new QGridLayout(body);
    panes->setContentsMargins(0, 0, 0, 0);
    panes->setSpacing(0);
    view = new QPlainTextEdit(body);
    view->setReadOnly(true);
    view->setUndoRedoEnabled(false);
    view->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    view->setFrameShape(QFrame::NoFrame);
    view->document()->setDocumentMargin(kMargin);
    // Selectable for copying, but no caret: nothing here can be typed into.
    view->setTextInteractionFlags(Qt::TextSelectableByMouse);
    view->installEventFilter(new KeyCancel(view));
    view->setAccessibleName(QStringLiteral("Console"));
    view->setAccessibleDescription(
        QStringLiteral("What Vellumkit and the tools it runs have reported"));
    // Drawn over an empty console only; it is no part of the console's text.
    view->setPlaceholderText(QString::fromUtf8(kFirstHint));
    panes->addWidget(view, 0, 0);
    // The results of the runs beside the text; the text keeps its own frame.
    panes->addWidget(SetUpResultsStrip(body), 0, 1);
    panes->setColumnStretch(0, 1);
    window->setCentralWidget(body);

    // F10 opens the menu bar's first menu, as on the other desktop programs.
    auto* menuKey = new QShortcut(QKeySequence(Qt::Key_F10), window);
    QObject::connect(menuKey, &QShortcut::activated, window, [window] {
        // Not menuBar(): that would make an empty bar where none loaded.
        auto* bar = qobject_cast<QMenuBar*>(window->menuWidget());
        if (!bar) return;
        const auto titles = bar->actions();
        for (QAction* a : titles)
            if (a->isVisible() && a->menu()) {
                bar->setActiveAction(a);
                return;
            }
    });

    decoder.resetState();
    view->setPlainText(shown(console::document()));
    shownBytes = console::document().size();
    viewStale = false;
    console::set_listener({
        [](std::string_view) { queue_sync(); },
        [] {
            if (!view) return;
            decoder.resetState();
            view->clear();
            shownBytes = 0;
            viewStale = false;
        },
        // Draw now, without dispatching anything: a flush happens in the
        // middle of starting a run, where no other request may get in.
        [] {
            sync_view();
            if (view) view->viewport()->repaint();
        },
        [] {
            viewStale = true;
            queue_sync();
        },
    });
    console::set_bound(kKeptHead, kKeptTail);
    set_wait_hooks({[] { WaitInSheet(); }});
    set_restore_hook(arrow_cursor);

    SetFontAndSize();
    SetSelectionState(false);
    window->show();
    return window;
}

QPlainTextEdit* console_view() {
    if (syncQueued) sync_view();
    return view;
}

void Text_Activate(QWidget* window, bool flag) {
    if (!window || window != theConsole || !view) return;
    if (flag)
        view->setFocus(Qt::ActiveWindowFocusReason);
    else
        view->clearFocus();
}

void Text_Update(QWidget* window) {
    if (window && window == theConsole && view) view->viewport()->update();
}

void SetSelectionState(bool flag) {
    if (!view || flag) return;
    QTextCursor c = view->textCursor();
    c.clearSelection();
    view->setTextCursor(c);
}

void SetFontAndSize() {
    if (const char* name = get_str_resource("FONTNAME")) {
        consoleFontName = name;
        QString family = QString::fromUtf8(name);
        if (!font_installed(family) && family.compare(system_font_name(), Qt::CaseInsensitive) != 0)
            consoleFontName = kFallbackFont;
    } else {
        consoleFontName = system_font_name().toStdString();
    }
    consoleFontSize = kDefaultFontSize;
    if (const char* size = get_str_resource("FONTSIZE")) {
        char* end = nullptr;
        long v = std::strtol(size, &end, 10);
        if (end != size && v > 0 && v <= kLargestFontSize) consoleFontSize = int(v);
    }
    if (!view) return;
    QFont font(QString::fromStdString(consoleFontName), consoleFontSize);
    if (consoleFontName == kFallbackFont) {
        // Monaco is rarely installed here; let the font matcher pick the
        // desktop's fixed-width family in its place.
        font.setStyleHint(QFont::Monospace);
        font.setFixedPitch(true);
        font.setFamilies(
            {font.family(), QFontDatabase::systemFont(QFontDatabase::FixedFont).family()});
    }
    SetSelectionState(false);
    view->setFont(font);
    view->document()->setDefaultFont(font);
}

void ClearTextWindow() {
    console::clear();
}

bool GetWindow(Frame& frame) {
    const char* saved = get_str_resource("GSWINDOW");
    if (!saved) return false;
    Frame f;
    const char* p = saved;
    if (!parse_short(p, f.top) || !parse_short(p, f.left) || !parse_short(p, f.bottom) ||
        !parse_short(p, f.right))
        return false;
    // An empty or inverted rectangle is damage, not a place to open.
    if (f.bottom <= f.top || f.right <= f.left) return false;
    QRect strip(f.left, f.top - kTitleStrip, f.right - f.left, kTitleStrip);
    const QScreen* primary = QGuiApplication::primaryScreen();
    const auto screens = QGuiApplication::screens();
    for (const QScreen* screen : screens) {
        QRect r = screen->geometry();
        if (screen == primary) r.setTop(r.top() + kTitleStrip);
        if (strip.intersects(r)) {
            frame = f;
            return true;
        }
    }
    return false;
}

void SaveWindow(const Frame& f) {
    char text[64];
    std::snprintf(text, sizeof text, "%d %d %d %d", f.top, f.left, f.bottom, f.right);
    set_str_resource("GSWINDOW", text);
}

void TextCleanUp() {
    if (!theConsole || cleanedUp) return;
    cleanedUp = true;
    QRect g = theConsole->geometry();
    SaveWindow(Frame{g.top(), g.left(), g.top() + g.height(), g.left() + g.width()});
}

bool save_console_to(const std::string& path) {
    std::string error;
    if (!files::replace_file(path, console::document(), &error)) {
        std::puts("can't open data fork");
        std::fflush(stdout);
        text_printf("The console could not be saved as %s: %s\n", path.c_str(), error.c_str());
        return false;
    }
    // A fresh text file: whatever an older file of that name kept beside it
    // (a preview, another type) does not belong to it.
    unlink(forks::companion_path(path).c_str());
    set_file_info(path, resfile::fourcc("ttxt"), resfile::fourcc("TEXT"));
    return true;
}

void SaveConsole() {
    std::string path;
    if (!choose_save_path("Save console output as", "console.log", path)) return;
    save_console_to(path);
}

bool console_standard_command(std::string_view commandID) {
    if (!view) return false;
    sync_view(); // what was printed a moment ago is copied too
    if (commandID == "copy") {
        view->copy();
        return true;
    }
    if (commandID == "sall") {
        view->selectAll();
        return true;
    }
    return false;
}

QWidget* wait_sheet() {
    return waitWindow;
}

void WaitInSheet() {
    ChangeMenus();
    load_wait_sheet();

    // The wait is an event loop like the application's own: the window
    // repaints and its menus open, bus requests are answered (conversions
    // with the busy error, 'done' ends the wait). The sheet is shown only
    // while the application is in front, and appears once it comes there.
    QEventLoop loop;
    bool sheetShown = false;
    auto show_sheet = [&sheetShown] {
        if (!waitWindow || inBackground || sheetShown) return;
        sheetShown = true;
        waitWindow->adjustSize();
        waitWindow->show();
        waitWindow->raise();
        waitWindow->activateWindow();
        waitWindow->setFocus();
    };
    std::function<void()> check = [&loop, &show_sheet] {
        if (wait_over())
            loop.quit();
        else
            show_sheet();
    };
    std::function<void()>* outer = waitCheck;
    waitCheck = &check;
    QTimer timer;
    timer.setInterval(kWaitTickMs);
    QObject::connect(&timer, &QTimer::timeout, &loop, check);
    QSocketNotifier notifier(completion_fd(), QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, &loop, [&check] {
        drain_completion();
        check();
    });
    // The script's exit, once it has reported: no sleeping on it.
    std::unique_ptr<QSocketNotifier> exited;
    if (int fd = script_exit_fd(); fd >= 0) {
        exited = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
        QSocketNotifier* n = exited.get();
        QObject::connect(n, &QSocketNotifier::activated, &loop, [n, &check] {
            n->setEnabled(false); // stays readable; once is enough
            check();
        });
    }
    QObject::connect(qApp, &QGuiApplication::applicationStateChanged, &loop, [&check] { check(); });
    timer.start();
    QTimer::singleShot(0, &loop, check); // the timer's first firing, at once

    show_sheet();
    loop.exec();
    waitCheck = outer;
    if (waitWindow) waitWindow->hide();
    // The run goes on for a moment after the wait (the worksheet, inRun
    // cleared); the menus follow when it has returned to the event loop.
    QTimer::singleShot(0, [] { ChangeMenus(); });
    if (theConsole && sheetShown) theConsole->activateWindow();
}

} // namespace vk
