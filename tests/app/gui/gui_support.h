// What the interface tests share: a private home, the real bundle, the
// console and menus, and a way to answer the file dialogs they open.
#pragma once

#include "tests/support/support.h"

#include <QPointer>
#include <QString>
#include <QTimer>
#include <functional>
#include <string>

class QFileDialog;

namespace vktest {

// The QApplication of this process (offscreen unless a display is set).
void ensure_app();

// A private HOME, XDG_CONFIG_HOME and XDG_RUNTIME_DIR, the settings from the
// bundle's template, the folders and the tool environment, as start-up makes
// them. The console and menus are not made here.
struct GuiEnv {
    TempDir dir;
    GuiEnv();
    ~GuiEnv();
};

// The console window and the menu bar on it, made once per process.
void ensure_console();

// Answers the file dialogs that open next, in order: each action gets the
// dialog when it is the active modal window. The answering stops with the
// object, so that a test that ends early (a failed assertion) leaves no timer
// behind to call into it.
class DialogAnswers {
  public:
    DialogAnswers() = default;
    ~DialogAnswers();
    DialogAnswers(const DialogAnswers&) = delete;
    DialogAnswers& operator=(const DialogAnswers&) = delete;
    using Action = std::function<void(QFileDialog*)>;
    void then(Action a);
    void choose(const std::string& path); // selects the path and accepts
    void cancel();
    bool done() const;

  private:
    void arm();
    std::vector<Action> actions_;
    std::size_t next_ = 0;
    QPointer<QTimer> timer_; // while armed
};

// Puts path into the dialog's name field.
void type_path(QFileDialog* d, const std::string& path);

// Serves events until pred holds or the bound of seconds has passed.
bool spin_until(const std::function<bool()>& pred, int seconds = 60);

// The console document with carriage returns as they are.
const std::string& console_text();
bool console_has(const std::string& text);

// Kills every process below pid (not pid itself), deepest first.
void kill_descendants(long pid);

// The pids of processes below pid whose executable name is name.
std::vector<long> descendants_named(long pid, const std::string& name);

// The bundle this build made.
std::string bundle_contents();

} // namespace vktest
