// The menu bar, its dispatch, and the application's activation handler.
//
// Qt has no enable-items event before a key equivalent, so the enable rule
// (ChangeMenus) runs before every menu is shown, at the start and end of every
// wait, and again before a command is dispatched: a shortcut that arrives
// while a run is on finds its item disabled and does nothing.
#include "app/menus/menus.h"

#include "app/appleevents/appleevents.h"
#include "app/choosers/choosers.h"
#include "app/console/output.h"
#include "app/console/window.h"
#include "app/conversions/conversions.h"
#include "app/dialogs/about.h"
#include "app/dialogs/dialogs.h"
#include "app/eps/eps.h"
#include "app/menus/fontmenus.h"
#include "app/menus/nib.h"
#include "app/results/strip.h"
#include "app/runner/guard.h"
#include "app/runner/runner.h"
#include "app/settings/settings.h"
#include "app/state/state.h"
#include "platform/files/files.h"
#include "platform/shellquote/shellquote.h"

#include <QAction>
#include <QApplication>
#include <QFontDatabase>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QProcess>
#include <QTimer>

#include <cstdlib>
#include <unistd.h>

namespace vk {

QMenu* appleMenu = nullptr;
QMenu* editMenu = nullptr;
QMenu* optionsMenu = nullptr;
QMenu* fileMenu = nullptr;
QMenu* ConsoleFontMenu = nullptr;
QMenu* ConsoleFontSizeMenu = nullptr;

namespace {

constexpr std::size_t kMenuTextMax = 255;
// The edit items that follow the run: clear, font, size.
constexpr int kEditRunItems[] = {6, 8, 9};
constexpr int kShowResultsItem = 3; // of the Options menu

QPointer<QMenuBar> menuBar;
bool handlerInstalled = false;

bool is_eps(const std::string& path) {
    return has_extension(path.c_str(), ".eps") || has_extension(path.c_str(), ".epsf");
}

bool choose_input(const char* ext) {
    return get_input_file(in_file, ext) != 0;
}
bool choose_output(const char* prompt) {
    return put_output_file(out_file, prompt, nullptr) != 0;
}

void append_fonts() {
    if (!ConsoleFontMenu) return;
    const QStringList families = QFontDatabase::families();
    for (const QString& family : families) {
        if (QFontDatabase::isPrivateFamily(family)) continue;
        QString name = family.left(kMenuTextMax);
        QString text = name;
        text.replace(QLatin1Char('&'), QStringLiteral("&&"));
        QAction* a = ConsoleFontMenu->addAction(text);
        a->setData(name);
        a->setCheckable(true);
    }
}

void connect_menus() {
    const auto menus = menuBar->findChildren<QMenu*>();
    for (QMenu* m : menus) {
        QObject::connect(m, &QMenu::aboutToShow, m, [] { ChangeMenus(); });
        const auto actions = m->actions();
        for (QAction* a : actions) {
            if (a->isSeparator() || a->menu()) continue;
            QObject::connect(a, &QAction::triggered, a, [m, a] { dispatch_command(m, a); });
        }
    }
}

void install_app_handler() {
    if (handlerInstalled || !qApp) return;
    handlerInstalled = true;
    QObject::connect(
        qApp, &QGuiApplication::applicationStateChanged, qApp,
        [](Qt::ApplicationState state) { app_state_changed(state == Qt::ApplicationActive); });
}

// A chosen input that may be run: the guard every route passes.
bool chosen(const char* extension) {
    return choose_input(extension) && may_run(in_file.c_str());
}

// The EPS figure as a PDF in the private temporary folder, opened with the
// desktop's viewer. The viewer is started without waiting for it (xdg-open
// may run the viewer itself in the foreground); a failure to open is still
// reported when it comes. A PDF that this run did not make is not shown: the
// one of an earlier run would pass for it.
void show_eps_as_pdf() {
    if (!chosen(".eps")) return;
    const std::string name = files::name_of(files::without_extension(in_file));
    std::string pdf = tmpPath + "/" + name + ".pdf";
    unlink(pdf.c_str());
    if (is_eps(in_file)) epstopdf(in_file.c_str(), pdf.c_str());
    if (access(pdf.c_str(), R_OK) != 0) {
        text_printf("No PDF was made of %s, so no viewer was started.\n", in_file.c_str());
        return;
    }
    auto* viewer = new QProcess(qApp);
    QObject::connect(
        viewer, &QProcess::finished, viewer, [viewer, pdf](int code, QProcess::ExitStatus how) {
            // xdg-open's own statuses: 3 no viewer for the type, 4 the viewer
            // failed; the shell's 127: xdg-open itself is missing.
            if (how != QProcess::NormalExit)
                text_printf("No viewer could be started for %s: xdg-open was stopped.\n",
                            pdf.c_str());
            else if (code == 127)
                text_printf("No viewer could be started for %s: xdg-open is not installed "
                            "(Debian package xdg-utils).\n",
                            pdf.c_str());
            else if (code != 0)
                text_printf("No viewer could be started for %s (xdg-open exit status %d).\n",
                            pdf.c_str(), code);
            viewer->deleteLater();
        });
    QObject::connect(
        viewer, &QProcess::errorOccurred, viewer, [viewer, pdf](QProcess::ProcessError e) {
            if (e != QProcess::FailedToStart) return;
            text_printf("No viewer could be started for %s: the shell could not be run.\n",
                        pdf.c_str());
            viewer->deleteLater();
        });
    viewer->setStandardInputFile(QProcess::nullDevice());
    viewer->start(QStringLiteral("/bin/sh"),
                  {QStringLiteral("-c"), QString::fromStdString("xdg-open " + shell_quote(pdf))});
}

} // namespace

QAction* menu_item(QMenu* menu, int n) {
    if (!menu || n < 1) return nullptr;
    const auto actions = menu->actions();
    return n <= actions.size() ? actions[n - 1] : nullptr;
}

QMenu* GetMenuHandle(std::int16_t id) {
    if (!menuBar) return nullptr;
    const auto menus = menuBar->findChildren<QMenu*>();
    for (QMenu* m : menus) {
        QVariant v = m->property("menuID");
        if (v.isValid() && v.toInt() == id) return m;
    }
    return nullptr;
}

void SetUpMenus() {
    install_app_handler();
    install_dialog_hooks();
    if (menuBar) return;
    QString error;
    QWidget* form = nib::load(QStringLiteral("MainMenu"), nullptr, &error);
    QMenuBar* bar = form ? form->findChild<QMenuBar*>() : nullptr;
    if (bar) {
        // The loader parents the actions to the form; they must outlive it.
        bar->setParent(nullptr);
        const auto actions = form->findChildren<QAction*>(QString(), Qt::FindDirectChildrenOnly);
        for (QAction* a : actions)
            a->setParent(bar);
        if (auto* window = qobject_cast<QMainWindow*>(theConsole)) window->setMenuBar(bar);
        menuBar = bar;
    } else {
        text_printf("The menu bar could not be loaded (%s); the console has no menus.\n",
                    error.isEmpty() ? "MainMenu.ui holds no menu bar" : error.toUtf8().constData());
    }
    delete form;

    appleMenu = GetMenuHandle(kAppleMenuID);
    fileMenu = GetMenuHandle(kFileMenuID);
    editMenu = GetMenuHandle(kEditMenuID);
    optionsMenu = GetMenuHandle(kOptionsMenuID);
    QAction* fontItem = menu_item(editMenu, 8);
    QAction* sizeItem = menu_item(editMenu, 9);
    ConsoleFontMenu = fontItem ? fontItem->menu() : nullptr;
    ConsoleFontSizeMenu = sizeItem ? sizeItem->menu() : nullptr;

    append_fonts();
    CheckConsoleFontSize();
    CheckFontMenu();
    if (QAction* debug = menu_item(optionsMenu, 1)) {
        debug->setCheckable(true);
        debug->setChecked(doDebug);
    }
    if (QAction* shown = menu_item(optionsMenu, kShowResultsItem)) {
        shown->setCheckable(true);
        shown->setChecked(results_strip_shown());
    }
    if (menuBar) {
        // The read-only console takes no undo, cut or paste.
        const auto actions = menuBar->findChildren<QAction*>();
        for (QAction* a : actions) {
            QString id = a->property("commandID").toString();
            if (id == QLatin1String("undo") || id == QLatin1String("cut ") ||
                id == QLatin1String("past"))
                a->setEnabled(false);
            if (id == QLatin1String("pref")) a->setEnabled(true);
        }
        connect_menus();
    }
    ChangeMenus();
}

void ChangeMenus() {
    bool on = !inRun;
    for (QMenu* m : {fileMenu, optionsMenu}) {
        if (!m) continue;
        const auto actions = m->actions();
        for (QAction* a : actions)
            a->setEnabled(on);
    }
    for (int item : kEditRunItems)
        if (QAction* a = menu_item(editMenu, item)) a->setEnabled(on);
}

void app_state_changed(bool active) {
    inBackground = !active;
    if (active) restore();
}

void dispatch_command(QMenu* menu, QAction* action) {
    ChangeMenus();
    if (!action || !action->isEnabled()) return;
    std::int16_t id = menu ? std::int16_t(menu->property("menuID").toInt()) : 0;
    int index = menu ? int(menu->actions().indexOf(action)) : -1;
    std::uint16_t item = index >= 0 ? std::uint16_t(index + 1) : 0;
    std::string command = action->property("commandID").toString().toStdString();
    if (command == "pref") GetPrefs();
    if (command == "quit") {
        DoQuit();
        return;
    }
    console_standard_command(command);
    do_menus(id, item);
    // An output file the save dialog made for a command that ran nothing
    // (refused, or stopped before its run) is not left behind empty.
    discard_created_output();
    ChangeMenus();
}

namespace {

void toggle_debug() {
    doDebug = !doDebug;
    if (QAction* a = menu_item(optionsMenu, 1)) a->setChecked(doDebug);
    set_str_resource("DEBUG1", doDebug ? "1" : "0");
}

// A picture of whatever kind the chosen file is; the first match wins.
void picture_of_input() {
    if (is_eps(in_file))
        epstopict(in_file.c_str(), nullptr);
    else if (has_extension(in_file.c_str(), ".pdf"))
        do_quirepix(in_file.c_str(), nullptr);
    else if (has_extension(in_file.c_str(), ".ps"))
        do_ps2pict(in_file.c_str());
    else
        text_printf("%s is not an eps, ps or pdf file.\n", in_file.c_str());
}

// The input chooser's filter of a row: an extension, all files, or no
// chooser at all.
constexpr const char* kAllFiles = "";
constexpr const char* kNoChooser = nullptr;

// One item of the menu bar: its choosers run first, in order (a cancelled
// one ends the command with no message), then its action.
struct MenuCommand {
    std::int16_t menu;
    std::uint16_t item;
    const char* input;      // the open chooser's extension, kAllFiles or kNoChooser
    const char* savePrompt; // then a save chooser with this prompt, or null
    void (*action)();
};

const MenuCommand kMenuCommands[] = {
    {kAppleMenuID, 1, kNoChooser, nullptr, aboutApp},
    {kEditMenuID, 6, kNoChooser, nullptr, ClearTextWindow},
    {kOptionsMenuID, 1, kNoChooser, nullptr, toggle_debug},
    {kOptionsMenuID, 2, kNoChooser, nullptr, show_eps_as_pdf}, // chooses itself
    {kOptionsMenuID, kShowResultsItem, kNoChooser, nullptr,
     [] {
         toggle_results_strip();
         if (QAction* a = menu_item(optionsMenu, kShowResultsItem))
             a->setChecked(results_strip_shown());
     }},
    {kFileMenuID, 1, ".eps", "Save eps file as", do_eps2eps},
    {kFileMenuID, 2, ".eps", nullptr,
     [] {
         if (is_eps(in_file)) epstopdf(in_file.c_str(), nullptr);
     }},
    {kFileMenuID, 3, ".eps", nullptr,
     [] {
         if (is_eps(in_file))
             epstotiff(in_file.c_str(), nullptr);
         else
             text_printf("%s is not an eps file.\n", in_file.c_str());
     }},
    {kFileMenuID, 5, ".pdf", "Save pdf file as", do_pdf2pdf},
    {kFileMenuID, 6, ".pdf", "Save ps file as",
     [] {
         if (usePDFTOPS)
             do_pdftops(nullptr);
         else
             do_pdf2ps(nullptr);
     }},
    {kFileMenuID, 8, ".ps", "Save text file as", [] { do_ps2ascii(nullptr); }},
    {kFileMenuID, 9, ".ps", nullptr, [] { do_ps2eps(nullptr); }},
    {kFileMenuID, 10, ".ps", nullptr,
     [] {
         if (is_eps(in_file))
             epstopdf(in_file.c_str(), nullptr);
         else
             do_ps2pdf(nullptr);
     }},
    {kFileMenuID, 12, kNoChooser, nullptr, // the merge dialog is its chooser
     [] {
         if (may_run()) do_pdfmerge();
     }},
    {kFileMenuID, 14, kAllFiles, nullptr, picture_of_input},
    {kFileMenuID, 16, kNoChooser, nullptr,
     [] {
         if (GetCommandLine() && may_run()) ExecuteCommand();
     }},
    {kFileMenuID, 18, kNoChooser, nullptr, SaveConsole},
};

} // namespace

void do_menus(std::int16_t menu, std::uint16_t item) {
    // The font menus' items are the installed families and sizes, so they
    // are told which item, not matched row by row.
    if (menu == kConsoleFontMenuID || menu == kConsoleFontSizeMenuID) {
        if (menu == kConsoleFontMenuID)
            DoConsoleFont(item);
        else
            DoConsoleFontSize(item);
        SetFontAndSize();
        return;
    }
    for (const MenuCommand& c : kMenuCommands) {
        if (c.menu != menu || c.item != item) continue;
        if (c.input && !chosen(*c.input ? c.input : nullptr)) return;
        if (c.savePrompt && !choose_output(c.savePrompt)) return;
        c.action();
        return;
    }
}

void DoAppleScript() {
    ExecuteCommand();
}

namespace {

// Quit during a run. Ending the process now would take the temporary folder
// from under the script, whose output would then never appear. So the
// application leaves the screen and the bus at once and ends once the run's
// conversion has returned to the event loop; no later run starts.
void quit_after_run() {
    static bool quitting = false;
    if (quitting) return;
    quitting = true;
    refuse_later_runs();
    leave_bus();
    qApp->setQuitOnLastWindowClosed(false);
    const auto windows = QApplication::topLevelWidgets();
    for (QWidget* w : windows)
        w->hide();
    auto* check = new QTimer(qApp);
    check->setInterval(50);
    // Never inside the run's wait, whose loop exit() would end too. Once the
    // run is over, events are served again only at the top or in a dialog
    // opened before the run, and no later run can start from there.
    QObject::connect(check, &QTimer::timeout, [] {
        if (!inRun) QCoreApplication::exit(0);
    });
    check->start();
}

} // namespace

void DoQuit() {
    TextCleanUp();
    if (inRun)
        quit_after_run();
    else
        QCoreApplication::exit(0);
}

} // namespace vk
