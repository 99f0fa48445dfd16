// The window's start: the application object, the hand-over to a running
// instance, start-up with the window's own steps, the event loop.
#include "app/shell/window_main.h"
#include "app/appleevents/appleevents.h"
#include "app/console/wait_progress.h"
#include "app/console/window.h"
#include "app/menus/dragdrop.h"
#include "app/menus/menus.h"
#include "app/menus/opendoc.h"
#include "app/runner/runner.h"
#include "app/shell/batch.h"
#include "app/shell/startup.h"
#include "app/state/state.h"

#include <QApplication>
#include <QTimer>

namespace {

const vk::WindowSteps kSteps = {
    [] { vk::DoAEInstallation(); },
    [](const std::string& title, bool front) {
        vk::theConsole = vk::SetUpTextWindow(title);
        vk::install_wait_progress();
        vk::Text_Activate(vk::theConsole, front);
        vk::Text_Update(vk::theConsole);
    },
    [] { vk::SetFontAndSize(); },
    [] { vk::SetUpMenus(); },
};

} // namespace

extern "C" __attribute__((visibility("default"))) int
vellumkit_window_main(int argc, char** argv, const std::vector<std::string>& files) {
    QApplication app(argc, argv);

    // One instance a user: a second launch hands its documents over.
    int handed = vk::hand_over_to_running_instance(files);
    if (handed >= 0) return handed;

    vk::initial({&kSteps});
    vk::install_completion_signal();
    vk::install_drag_handlers(vk::theConsole);

    if (!files.empty()) {
        // Documents named at launch are the Finder's open-documents request,
        // taken once the event loop runs and the window is up.
        QTimer::singleShot(0, [files] {
            vk::queue_documents(files);
            vk::doOpenDoc();
        });
    }
    return app.exec();
}

// The module's entry has the type main.cpp calls it by.
static_assert(std::is_same_v<decltype(&vellumkit_window_main), vk::WindowMain>);
