// The menu bar, its dispatch, and the application's activation handler.
//
// Qt has no enable-items event before a key equivalent, so the enable rule
// (ChangeMenus) runs before every menu is shown, at the start and end of every
// wait, and again before a command is dispatched: a shortcut that arrives
// while a run is on finds its item disabled and does nothing.
#include "app/menus/menus.h"

#include "app/choosers/choosers.h"
#include "app/console/output.h"
#include "app/console/window.h"
#include "app/conversions/conversions.h"
#include "app/dialogs/about.h"
#include "app/dialogs/dialogs.h"
#include "app/eps/eps.h"
#include "app/menus/fontmenus.h"
#include "app/menus/nib.h"
#include "app/runner/runner.h"
#include "app/settings/settings.h"
#include "app/shell/startup.h"
#include "app/shell/state.h"
#include "platform/shellquote/shellquote.h"

#include <QAction>
#include <QApplication>
#include <QFontDatabase>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QProcess>

#include <cstdlib>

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

QPointer<QMenuBar> menuBar;
bool handlerInstalled = false;

bool is_eps(const std::string& path) {
    return has_extension(path.c_str(), ".eps") || has_extension(path.c_str(), ".epsf");
}

bool choose_input(const char* ext) { return get_input_file(in_file, ext) != 0; }
bool choose_output(const char* prompt) { return put_output_file(out_file, prompt, nullptr) != 0; }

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
    QObject::connect(qApp, &QGuiApplication::applicationStateChanged, qApp,
                     [](Qt::ApplicationState state) { app_state_changed(state == Qt::ApplicationActive); });
}

// A chosen input that may be run: the guard every route passes.
bool chosen(const char* extension) {
    return choose_input(extension) && may_run(in_file.c_str());
}

// The EPS figure as a PDF in the private temporary folder, opened with the
// desktop's viewer. The viewer is started without waiting for it (xdg-open
// may run the viewer itself in the foreground); a failure to open is still
// reported when it comes.
void show_eps_as_pdf() {
    if (!chosen(".eps")) return;
    std::string name = in_file.substr(in_file.rfind('/') + 1);
    if (auto dot = name.rfind('.'); dot != std::string::npos) name.resize(dot);
    std::string pdf = tmpPath + "/" + name + ".pdf";
    if (is_eps(in_file)) epstopdf(in_file.c_str(), pdf.c_str());
    auto* viewer = new QProcess(qApp);
    QObject::connect(viewer, &QProcess::finished, viewer, [viewer](int code, QProcess::ExitStatus how) {
        if (how != QProcess::NormalExit || code != 0) {
            text_printf("An error occurred when running gs.script.\n");
            text_printf("Launch /Applications/Utilities/Console and examine console.log.\n");
        }
        viewer->deleteLater();
    });
    QObject::connect(viewer, &QProcess::errorOccurred, viewer, [viewer](QProcess::ProcessError e) {
        if (e != QProcess::FailedToStart) return;
        text_printf("An error occurred when running gs.script.\n");
        text_printf("Launch /Applications/Utilities/Console and examine console.log.\n");
        viewer->deleteLater();
    });
    viewer->setStandardInputFile(QProcess::nullDevice());
    viewer->start(QStringLiteral("/bin/sh"),
                  {QStringLiteral("-c"), QString::fromStdString("xdg-open " + shell_quote(pdf))});
}

} // namespace

void not_available(const char* what) {
    text_printf("%s is not available yet in this version of Vellumkit.\n", what);
}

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
        for (QAction* a : actions) a->setParent(bar);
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
    if (menuBar) {
        // The read-only console takes no undo, cut or paste.
        const auto actions = menuBar->findChildren<QAction*>();
        for (QAction* a : actions) {
            QString id = a->property("commandID").toString();
            if (id == QLatin1String("undo") || id == QLatin1String("cut ") || id == QLatin1String("past"))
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
        for (QAction* a : actions) a->setEnabled(on);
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
    ChangeMenus();
}

void do_menus(std::int16_t menu, std::uint16_t item) {
    switch (menu) {
    case kAppleMenuID:
        if (item == 1) aboutApp();
        break;
    case kEditMenuID:
        if (item == 6) ClearTextWindow();
        break;
    case kOptionsMenuID:
        if (item == 1) {
            doDebug = !doDebug;
            if (QAction* a = menu_item(optionsMenu, 1)) a->setChecked(doDebug);
            set_str_resource("DEBUG1", doDebug ? "1" : "0");
        } else if (item == 2) {
            show_eps_as_pdf();
        }
        break;
    case kFileMenuID:
        switch (item) {
        case 1:
            if (chosen(".eps") && choose_output("Save eps file as")) do_eps2eps();
            break;
        case 2:
            if (chosen(".eps") && is_eps(in_file)) epstopdf(in_file.c_str(), nullptr);
            break;
        case 3:
            if (!chosen(".eps")) break;
            if (is_eps(in_file))
                epstotiff(in_file.c_str(), nullptr);
            else
                text_printf("%s is not an eps file.\n", in_file.c_str());
            break;
        case 5:
            if (chosen(".pdf") && choose_output("Save pdf file as")) do_pdf2pdf();
            break;
        case 6:
            if (!chosen(".pdf") || !choose_output("Save ps file as")) break;
            if (usePDFTOPS)
                do_pdftops(nullptr);
            else
                do_pdf2ps(nullptr);
            break;
        case 8:
            if (chosen(".ps") && choose_output("Save text file as")) do_ps2ascii(nullptr);
            break;
        case 9:
            if (chosen(".ps")) do_ps2eps(nullptr);
            break;
        case 10:
            if (!chosen(".ps")) break;
            if (is_eps(in_file))
                epstopdf(in_file.c_str(), nullptr);
            else
                do_ps2pdf(nullptr);
            break;
        case 12:
            if (may_run()) do_pdfmerge();
            break;
        case 14:
            if (!chosen(nullptr)) break;
            if (is_eps(in_file))
                epstopict(in_file.c_str(), nullptr);
            else if (has_extension(in_file.c_str(), ".pdf"))
                do_quirepix(in_file.c_str(), nullptr);
            else if (has_extension(in_file.c_str(), ".ps"))
                do_ps2pict(in_file.c_str());
            else
                text_printf("%s is not an eps, ps or pdf file.\n", in_file.c_str());
            break;
        case 16:
            if (GetCommandLine() && may_run()) ExecuteCommand();
            break;
        case 18:
            SaveConsole();
            break;
        default:
            break;
        }
        break;
    case kConsoleFontMenuID:
        DoConsoleFont(item);
        SetFontAndSize();
        break;
    case kConsoleFontSizeMenuID:
        DoConsoleFontSize(item);
        SetFontAndSize();
        break;
    default:
        break;
    }
}

void DoAppleScript() { ExecuteCommand(); }

void DoQuit() {
    TextCleanUp();
    // As the bus's Quit: inside a run's wait the nested loops cannot all be
    // unwound in order, so the process ends as it is.
    if (inRun)
        std::exit(0);
    else
        QCoreApplication::exit(0);
}

} // namespace vk
