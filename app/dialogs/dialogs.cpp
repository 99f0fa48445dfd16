// The machinery every dialog shares: the control handler, SaveResults, the
// text operations and the cursor over edit fields.
//
// Connections are made here, in C++, none in the .ui files: each button with
// a controlID and the tab control report their hits to dialogEventHandler,
// which tells the windows apart by refCon, as the classic handler did.
#include "app/dialogs/dialogs.h"

#include "app/choosers/choosers.h"
#include "app/console/output.h"
#include "app/console/window.h"
#include "app/conversions/rewrites.h"
#include "app/dialogs/controls.h"
#include "app/dialogs/machinery.h"
#include "app/menus/nib.h"
#include "app/settings/settings.h"
#include "app/state/state.h"
#include "platform/folders/folders.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QEvent>
#include <QEventLoop>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPointer>
#include <QTabWidget>

#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace vk {

int lastTabControl = 1001;
// Set by Cancel in dialogEventHandler and not cleared in that path, so a caller clears it before
// run() and reads it afterwards, as GetCommandLine does.
bool cancelDialog = false;
std::string defaultPsOptions;
std::string defaultPdfOptions;
// The cursor last set on a dialog, kArrow or kEdit. EditCursor and ArrowCursor return early on it,
// so it has to be reset whenever a dialog goes away.
int currcurs = 1;
std::string pdfmerge_in, pdfmerge_out, pdfmerge_folder, posix_folder;
std::string gs_line, gs_folder;

namespace {

constexpr int kArrow = 1;
constexpr int kEdit = 5;

// The dialog whose OK and Cancel count. A QPointer turns null by itself if the window is deleted
// elsewhere.
QPointer<QDialog> openDialog;
// Points at the QEventLoop local to the innermost run(), which puts the previous value back before
// that loop is destroyed.
QEventLoop* dialogLoop = nullptr;

// The number load() stored on the window. A null window or one without the property gives 0, which
// the switches below send to their default case.
int ref_con(QWidget* window) {
    return window ? window->property("refCon").toInt() : 0;
}

// A dialog opened during a run has no loop of its own (dialogs::open):
// ending it disposes of it here.
constexpr char kNoLoop[] = "vkNoLoop";

// Ends a dialog in one of two ways: one shown by open() is disposed of here, while one shown by
// run() is only hidden and its loop told to quit, run() doing the deleting. Any window but the
// current dialog is ignored.
void end_loop(QWidget* window) {
    if (!window || window != openDialog) return;
    if (window->property(kNoLoop).toBool()) {
        // Cleared first, so that a later signal from this window, which lives on until deleteLater
        // takes effect, fails the test above and does nothing.
        openDialog = nullptr;
        window->hide();
        window->deleteLater(); // we are inside one of its buttons' signals
        currcurs = kArrow;
        restore();
        return;
    }
    // A run's wait may be under way above this dialog's loop, which then
    // returns only after it: the window goes now.
    window->hide();
    if (dialogLoop) dialogLoop->quit();
}

// Mouse moves anywhere in the dialog, in the dialog's coordinates.
class CursorWatch : public QObject {
  public:
    // The watch is a child of the window it observes, so it is deleted with it and needs no owner
    // of its own.
    explicit CursorWatch(QWidget* window) : QObject(window), window_(window) {}
    bool eventFilter(QObject* o, QEvent* e) override {
        if (e->type() == QEvent::MouseMove) {
            auto* w = qobject_cast<QWidget*>(o);
            auto* m = static_cast<QMouseEvent*>(e);
            if (w) ChangeEditCursor(window_, w->mapTo(window_, m->position().toPoint()));
        }
        // The event is only observed: returning true would keep mouse moves from the controls
        // themselves.
        return false;
    }

  private:
    QWidget* window_;
};

} // namespace

QWidget* current_dialog() {
    return openDialog;
}

// Lets do_pdfmerge() reach the dialog through the pointer it holds. The lambda captures nothing,
// which is what allows it to convert to the plain function pointer MergeDialog, and it turns the
// result 1 into true.
void install_dialog_hooks() {
    set_merge_dialog([](std::string& f, std::string& o, std::string& d) {
        return GetPdfMergeFiles(f, o, d) == 1;
    });
}

namespace dialogs {

// Builds the window but neither connects nor shows it: run() or open() does that. The controls
// listed are checked here because the accessors below silently ignore a missing one.
QDialog* load(const char* name, int refCon, std::initializer_list<int> controls) {
    QString error;
    QWidget* w = nib::load(QString::fromUtf8(name), theConsole, &error);
    auto* dialog = qobject_cast<QDialog*>(w);
    if (w && !dialog) error = QStringLiteral("it is not a dialog");
    for (int id : controls) {
        if (dialog && !nib::control(dialog, id)) {
            error = QStringLiteral("control %1 is missing").arg(id);
            break;
        }
    }
    if (!dialog || !error.isEmpty()) {
        // Covers a widget that is no dialog and a dialog lacking a control; deleting null, after a
        // failed load, does nothing.
        delete w;
        text_printf("The %s window could not be loaded (%s).\n", name, error.toUtf8().constData());
        return nullptr;
    }
    dialog->setProperty("refCon", refCon);
    return dialog;
}

namespace {

// The connections every dialog gets: its buttons and tabs report to
// dialogEventHandler, Escape and the close button are Cancel, and the cursor
// follows the edit fields.
void connect_controls(QDialog* window) {
    for (QAbstractButton* b : window->findChildren<QAbstractButton*>()) {
        QVariant id = b->property("controlID");
        // A button without a controlID has nothing to report, and one directly inside a tab widget
        // belongs to the tabs, which report through currentChanged.
        if (!id.isValid() || qobject_cast<QTabWidget*>(b->parentWidget())) continue;
        QObject::connect(b, &QAbstractButton::clicked, window,
                         [window, n = id.toInt()] { dialogEventHandler(window, n); });
    }
    // ID 3 is the tab control in the preferences but the folder button in the other two dialogs;
    // there the cast gives null and no connection is made.
    if (auto* tabs = qobject_cast<QTabWidget*>(nib::control(window, control::prefs::kTabs)))
        QObject::connect(tabs, &QTabWidget::currentChanged, window,
                         [window] { dialogEventHandler(window, control::prefs::kTabs); });
    // Escape and the window manager's close button are the Cancel button.
    QObject::connect(window, &QDialog::rejected, window, [window] {
        // Only the current dialog may turn a rejection into Cancel; one already ended, or lying
        // beneath another, must not set cancelDialog.
        if (window == openDialog) dialogEventHandler(window, control::kCancel);
    });
    auto* watch = new CursorWatch(window);
    window->setMouseTracking(true);
    window->installEventFilter(watch);
    for (QWidget* c : window->findChildren<QWidget*>()) {
        // Mouse tracking is a per-widget setting: without it a child reports moves only while a
        // button is held down.
        c->setMouseTracking(true);
        c->installEventFilter(watch);
    }
}

// show() returns at once even for a modal window; any waiting is done by the loop in run().
void present(QDialog* window) {
    window->setWindowModality(Qt::ApplicationModal);
    window->show();
    window->raise();
    window->activateWindow();
}

} // namespace

// Blocks until end_loop quits the loop, then deletes the window. Callers therefore take the
// results from the shared variables that SaveResults filled, not from the controls. Calls may
// nest, each restoring the dialog and loop it found.
void run(QDialog* window) {
    connect_controls(window);
    // A QPointer, so that an outer dialog deleted while this loop runs is restored as null and not
    // as a dangling pointer.
    QPointer<QDialog> outer = openDialog;
    QEventLoop* outerLoop = dialogLoop;
    QEventLoop loop;
    openDialog = window;
    dialogLoop = &loop;
    present(window);
    loop.exec();
    openDialog = outer;
    dialogLoop = outerLoop;
    delete window;
    // The next dialog starts with its own cursor; a leftover kEdit would make EditCursor return
    // without setting the I-beam.
    currcurs = kArrow;
    restore();
}

void open(QDialog* window) {
    connect_controls(window);
    // Must be set before the dialog can be ended: without it end_loop would quit the loop of
    // whatever run() is under way and leave this window undeleted.
    window->setProperty(kNoLoop, true);
    openDialog = window;
    present(window);
}

std::string home_folder() {
    return folders::home_folder(true);
}

// At most max bytes of text in UTF-8, never ending inside a character. With max 2, "aé" (61 C3 A9)
// is too long; byte 2 is a continuation byte, so n drops to 1, where C3 starts a character, and
// "a" is returned.
std::string cut_utf8(const QString& text, std::size_t max) {
    QByteArray bytes = text.toUtf8();
    if (std::size_t(bytes.size()) <= max) return bytes.toStdString();
    std::size_t n = max;
    // Back up to the first byte of a character.
    while (n > 0 && (static_cast<unsigned char>(bytes[qsizetype(n)]) & 0xC0) == 0x80)
        --n;
    return std::string(bytes.constData(), n);
}

// Shows text in the window's "notice" label, or in the console when there is none. An empty text
// clears the label but prints nothing.
void notice(QWidget* window, const QString& text) {
    if (auto* label = window ? window->findChild<QLabel*>(QStringLiteral("notice")) : nullptr)
        label->setText(text);
    else if (!text.isEmpty())
        text_printf("%s\n", text.toUtf8().constData());
}

// Keeps a field within size bytes, terminator included, by cutting as the user types: size 256
// leaves 255 bytes of text.
void limit(QWidget* window, int id, std::size_t size) {
    auto* edit = qobject_cast<QLineEdit*>(nib::control(window, id));
    if (!edit) return;
    auto check = [window, edit, size] {
        std::string kept = cut_utf8(edit->text(), size - 1);
        // Also ends the recursion: the setText below emits textChanged, and that second check
        // finds nothing left to cut.
        if (kept.size() == std::size_t(edit->text().toUtf8().size())) return;
        edit->setText(QString::fromStdString(kept));
        notice(window, QStringLiteral("The text was cut to %1 bytes, the most this field holds.")
                           .arg(size - 1));
    };
    QObject::connect(edit, &QLineEdit::textChanged, window, check);
    // textChanged reports only later changes, so text already in the field is checked once here.
    check();
}

namespace {

constexpr char kLimitBytes[] = "vkLimitBytes";
constexpr char kLimitWhat[] = "vkLimitWhat";

// The notice for a field of limit_whole over its limit; empty when it fits.
QString over_limit(const QLineEdit* edit) {
    const qulonglong max = edit->property(kLimitBytes).toULongLong();
    const qsizetype bytes = edit->text().toUtf8().size();
    // A field never given to limit_whole has no such property, reads as 0 and counts as unlimited.
    if (max == 0 || qulonglong(bytes) <= max) return {};
    return QStringLiteral("The %1 is %2 bytes long; this field holds at most %3. Shorten it: it "
                          "is never cut.")
        .arg(edit->property(kLimitWhat).toString())
        .arg(bytes)
        .arg(max);
}

} // namespace

// Unlike limit(), leaves the text alone and only warns. The limit is enforced on OK, when
// fields_within_limits reads the properties set here.
void limit_whole(QWidget* window, int id, std::size_t size, const char* what) {
    auto* edit = qobject_cast<QLineEdit*>(nib::control(window, id));
    if (!edit || size == 0) return;
    edit->setProperty(kLimitBytes, qulonglong(size - 1));
    edit->setProperty(kLimitWhat, QString::fromUtf8(what));
    auto check = [window, edit] {
        QString text = over_limit(edit);
        const QString shown = edit->property("vkLimitNotice").toString();
        // Our own line goes once the text fits again; another one stays.
        if (text.isEmpty() && shown.isEmpty()) return;
        edit->setProperty("vkLimitNotice", text);
        notice(window, text);
    };
    QObject::connect(edit, &QLineEdit::textChanged, window, check);
    check();
}

// Looks through the fields of every tab, hidden ones included, and stops at the first that is too
// long.
bool fields_within_limits(QWidget* window) {
    for (QLineEdit* edit : window->findChildren<QLineEdit*>()) {
        QString text = over_limit(edit);
        if (text.isEmpty()) continue;
        // The field's pane comes to the front, so that it can be corrected.
        for (QTabWidget* tabs : window->findChildren<QTabWidget*>())
            for (int i = 0; i < tabs->count(); ++i)
                if (tabs->widget(i)->isAncestorOf(edit)) tabs->setCurrentIndex(i);
        // Comes after the tab switch, which itself calls dialogEventHandler through currentChanged
        // before setCurrentIndex returns.
        notice(window, text);
        edit->selectAll();
        edit->setFocus();
        return false;
    }
    return true;
}

} // namespace dialogs

// OK and Cancel are dealt with first because their IDs are common to all dialogs. Other IDs
// overlap, 3 being a folder button or the tabs, so they mean something only together with refCon.
int dialogEventHandler(QWidget* window, int controlID) {
    if (controlID == control::kOK) {
        // When the values are refused the dialog stays open, with its text as typed, for the user
        // to correct.
        if (!SaveResults(window)) return eventNotHandledErr;
        end_loop(window);
        return noErrHandled;
    }
    if (controlID == control::kCancel) {
        // Set before the loop is told to quit, since the caller tests it as soon as run() returns.
        cancelDialog = true;
        end_loop(window);
        return noErrHandled;
    }
    switch (ref_con(window)) {
    case kMergeRefCon:
        if (controlID == control::merge::kChooseFolder)
            dialogs::choose_folder(window, pdfmerge_folder, "TEXDIR");
        break;
    case kCommandRefCon:
        if (controlID == control::command::kChooseFolder)
            dialogs::choose_folder(window, gs_folder, "GSDIR");
        break;
    case kPrefsRefCon:
        if (controlID == control::prefs::kTabs)
            dialogs::prefs_tab_changed(window);
        else if (controlID == control::prefs::kPsDefault)
            SetEditData(window, control::prefs::kPsOptions, defaultPsOptions);
        else if (controlID == control::prefs::kPdfDefault)
            SetEditData(window, control::prefs::kPdfOptions, defaultPdfOptions);
        break;
    default:
        break;
    }
    // Reached by the handled buttons of the switch as well, so this result does not mean that
    // nothing was done; the connections above ignore it.
    return eventNotHandledErr;
}

// Returns 0 to keep the dialog open, as save_command does for an empty command. Lengths are
// checked first, so the save functions do not read a field that is over its limit_whole limit.
int SaveResults(QWidget* window) {
    if (!dialogs::fields_within_limits(window)) return 0;
    switch (ref_con(window)) {
    case kPrefsRefCon:
        return dialogs::save_prefs(window);
    case kMergeRefCon:
        return dialogs::save_merge(window);
    case kCommandRefCon:
        return dialogs::save_command(window);
    default:
        return 1;
    }
}

void SetStaticData(QWidget* window, int id, const std::string& text) {
    if (auto* label = qobject_cast<QLabel*>(nib::control(window, id)))
        label->setText(QString::fromStdString(text));
}

void SetEditData(QWidget* window, int id, const std::string& text) {
    if (auto* edit = qobject_cast<QLineEdit*>(nib::control(window, id)))
        edit->setText(QString::fromStdString(text));
}

// size counts a terminator, so 512 gives at most 511 bytes, cut at a character boundary. A missing
// control and an empty field both give an empty string.
std::string GetEditData(QWidget* window, int id, std::size_t size) {
    auto* edit = qobject_cast<QLineEdit*>(nib::control(window, id));
    if (!edit || size == 0) return {};
    return dialogs::cut_utf8(edit->text(), size - 1);
}

void SelectEditData(QWidget* window, int id) {
    if (auto* edit = qobject_cast<QLineEdit*>(nib::control(window, id))) {
        edit->selectAll();
        edit->setFocus();
    }
}

void EditCursor(QWidget* window) {
    if (currcurs == kEdit) return;
    if (window) window->setCursor(Qt::IBeamCursor);
    currcurs = kEdit;
}

void ArrowCursor(QWidget* window) {
    if (currcurs == kArrow) return;
    if (window) window->setCursor(Qt::ArrowCursor);
    currcurs = kArrow;
}

// Picks the cursor for a point in the window's coordinates, which is why CursorWatch maps each
// move from the child that received it.
void ChangeEditCursor(QWidget* window, const QPoint& point) {
    auto over = [&](int id) {
        QWidget* field = nib::control(window, id);
        return field && field->isVisible() &&
               QRect(field->mapTo(window, QPoint(0, 0)), field->size()).contains(point);
    };
    namespace merge = control::merge;
    namespace prefs = control::prefs;
    bool edit = false;
    switch (ref_con(window)) {
    case kMergeRefCon:
        edit = over(merge::kFiles) || over(merge::kOutput);
        break;
    case kCommandRefCon:
        edit = over(control::command::kCommand);
        break;
    case kPrefsRefCon: {
        auto* tabs = qobject_cast<QTabWidget*>(nib::control(window, prefs::kTabs));
        // Tab numbers count from 1, so index 2 gives v = 3 and the TIFF resolution field. Only the
        // front pane's field is tested.
        int v = tabs ? tabs->currentIndex() + 1 : 1;
        edit = over(v == 1   ? prefs::kPsOptions
                    : v == 2 ? prefs::kPdfOptions
                    : v == 3 ? prefs::kTiffResolution
                             : prefs::kPictResolution);
        break;
    }
    default:
        // An unknown window keeps whatever cursor it has.
        return;
    }
    if (edit)
        EditCursor(window);
    else
        ArrowCursor(window);
}

namespace dialogs {

void choose_folder(QWidget* window, std::string& folder, const char* key) {
    // The chooser works on a copy, so folder is unchanged unless a choice is confirmed.
    std::string chosen = folder;
    if (get_working_folder(chosen, "Select a working folder") == 1) {
        folder = chosen;
        // The folder's static text has the same ID in both windows.
        static_assert(int(control::merge::kFolder) == int(control::command::kFolder));
        SetStaticData(window, control::merge::kFolder,
                      std::string(cut_utf8(QString::fromStdString(folder), kShownFolderSize - 1)));
        // Stored at once rather than on OK, so cancelling the dialog afterwards does not bring the
        // former folder back. The full path is kept; only the label shows a shortened one.
        set_str_resource(key, folder);
    }
    if (window) window->update();
}

} // namespace dialogs
} // namespace vk
