/*
 * Sets up the process and drives the interface for the tests. GuiEnv points the environment at a
 * temporary directory and repeats the start-up calls for a test, while the QApplication and the
 * console window are made once and stay for the whole process. GuiEnv has to exist before
 * ensure_console, since it is what makes the application. DialogAnswers queues actions that a
 * polling timer hands to modal file dialogs, one per dialog. The other helpers serve events while
 * they wait, or walk /proc to find and kill the processes below a script.
 */
#include "tests/app/gui/gui_support.h"

#include "app/choosers/choosers.h"
#include "app/console/output.h"
#include "app/console/wait_progress.h"
#include "app/console/window.h"
#include "app/menus/menus.h"
#include "app/runner/runner.h"
#include "app/runner/toolenv.h"
#include "app/settings/settings.h"
#include "app/shell/startup.h"
#include "app/state/state.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QLineEdit>
#include <QTimer>

#include <csignal>
#include <fstream>
#include <memory>

namespace vktest {

void ensure_app() {
    // QApplication keeps a reference to argc and the argv pointer for its whole life, so all three
    // have to be static.
    static int argc = 1;
    static char name[] = "Vellumkit";
    static char* argv[] = {name, nullptr};
    // Never destroyed: windows made by the code under test outlive any
    // static destructor order we could choose.
    static QApplication* app = nullptr;
    if (!app) {
        // Has to come before the constructor, which loads the platform plugin. The last argument 0
        // keeps a platform the caller has already chosen.
        if (!std::getenv("DISPLAY")) setenv("QT_QPA_PLATFORM", "offscreen", 0);
        app = new QApplication(argc, argv);
    }
}

std::string bundle_contents() {
    return std::string(VK_BINARY_DIR) + "/Vellumkit.app/Contents";
}

namespace {
std::string savedPath;
}

GuiEnv::GuiEnv() {
    for (const char* sub : {"home", "config", "run"})
        mkdir((dir / sub).c_str(), 0700);
    setenv("HOME", (dir / "home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (dir / "run").c_str(), 1);
    if (savedPath.empty() && std::getenv("PATH")) savedPath = std::getenv("PATH");
    setenv("PATH", savedPath.c_str(), 1);
    ensure_app();
    vk::CheckSystem();
    vk::contentsPath = bundle_contents();
    vk::GetFolders();
    vk::check_config();
    vk::make_config();
    vk::appPID = getpid();
    vk::SetBinaryPath();
    vk::CreateNavUPP1();
    vk::install_completion_signal();
    vk::inRun = false;
    vk::inBackground = false;
    vk::userCancel = false;
    vk::console::clear();
}

GuiEnv::~GuiEnv() {
    // Runs before the member dir is destroyed, so tools still at work are killed first.
    if (long pid = vk::running_script_pid()) kill_descendants(pid);
}

void ensure_console() {
    if (vk::theConsole) return;
    vk::SetUpTextWindow("Vellumkit");
    vk::install_wait_progress();
    vk::Text_Activate(vk::theConsole, true);
    vk::SetUpMenus();
    // Start-up runs with the application in front; the offscreen platform
    // may report otherwise, which would make every run synchronous.
    vk::inBackground = false;
}

void type_path(QFileDialog* d, const std::string& path) {
    // As a user types it: the dialog's own selectFile leaves the name field
    // alone while the field has the focus.
    auto* edit = d->findChild<QLineEdit*>("fileNameEdit");
    if (edit)
        edit->setText(QString::fromStdString(path));
    else
        d->selectFile(QString::fromStdString(path));
}

DialogAnswers::~DialogAnswers() {
    // Deleting the timer also drops the connection that captured this. Once the queue has run out
    // the pointer is null and the delete does nothing.
    delete timer_.data();
}

void DialogAnswers::then(Action a) {
    actions_.push_back(std::move(a));
    arm();
}

void DialogAnswers::choose(const std::string& path) {
    then([path](QFileDialog* d) {
        type_path(d, path);
        // QFileDialog::accept is protected; called through QDialog, the virtual call still reaches
        // it.
        static_cast<QDialog*>(d)->accept();
    });
}

void DialogAnswers::cancel() {
    then([](QFileDialog* d) { d->reject(); });
}

bool DialogAnswers::done() const {
    // True once every action has been handed to a dialog, and also for an empty queue.
    return next_ == actions_.size();
}

void DialogAnswers::arm() {
    if (timer_) return;
    auto* timer = new QTimer(qApp);
    timer_ = timer;
    timer->setInterval(20);
    QObject::connect(timer, &QTimer::timeout, timer, [this, timer] {
        auto* d = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        // A dialog stays the active modal window for some ticks until its action closes it. The
        // mark stops it from using up the action meant for the next dialog.
        if (!d || d->property("vktestAnswered").toBool() || !d->isVisible()) return;
        d->setProperty("vktestAnswered", true);
        Action a = actions_[next_++];
        if (next_ == actions_.size()) {
            // This is the timer's own handler, so the timer may only be deleted later. With timer_
            // null, a later then() arms a new timer that goes on from next_.
            timer->stop();
            timer->deleteLater();
            timer_ = nullptr;
        }
        // Answered from the dialog's own loop, once it is running.
        QTimer::singleShot(0, d, [a, d] { a(d); });
    });
    timer->start();
}

bool spin_until(const std::function<bool()>& pred, int seconds) {
    QElapsedTimer t;
    t.start();
    // The predicate is asked before the clock, so one that already holds succeeds even with a
    // bound of 0, and then no event is served.
    while (!pred()) {
        if (t.elapsed() > seconds * 1000) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        usleep(10 * 1000);
    }
    return true;
}

const std::string& console_text() {
    return vk::console::document();
}
bool console_has(const std::string& text) {
    return console_text().find(text) != std::string::npos;
}

namespace {
std::vector<long> children_of(long pid) {
    std::vector<long> out;
    // This lists the children of the main thread. If the process has gone, the stream fails and
    // the list is empty.
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    long c;
    while (in >> c)
        out.push_back(c);
    return out;
}
std::string comm(long pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string s;
    // The kernel cuts this name to 15 characters, so a longer name cannot match.
    std::getline(in, s);
    return s;
}
} // namespace

void kill_descendants(long pid) {
    for (long c : children_of(pid)) {
        // Goes down before killing: once c is dead its children get another parent and can no
        // longer be found from here.
        kill_descendants(c);
        kill(pid_t(c), SIGKILL);
    }
}

std::vector<long> descendants_named(long pid, const std::string& name) {
    std::vector<long> out;
    for (long c : children_of(pid)) {
        if (comm(c) == name) out.push_back(c);
        auto more = descendants_named(c, name);
        out.insert(out.end(), more.begin(), more.end());
    }
    return out;
}

} // namespace vktest
