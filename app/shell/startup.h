// Start-up: the system version, the application's and the user's folders, and
// the fixed order in which the subsystems come up.
#pragma once

#include <string>

namespace vk {

void CheckSystem();
// Fills appPath, contentsPath and the title from the executable's path;
// returns whether the application is in front (passed in: the interface
// knows, the core does not).
bool GetApplName(std::string& title, const std::string& executable, bool front);
// Fills tmpPath, worksheet and prefsPath. A temporary folder that cannot be
// had leaves tmpPath empty and its reason for the guard (app/runner/guard.h).
void GetFolders();

// The steps of start-up that only the window has, given by the interface;
// a batch has none of them and loads none of its libraries.
struct WindowSteps {
    void (*install_events)(); // the requests over the bus
    void (*set_up_console)(const std::string& title, bool front);
    void (*prefs_made)(); // a fresh preferences file's console font
    void (*set_up_menus)();
};

struct StartupOptions {
    // Null: a batch, no window; runs are synchronous, the console goes to stdout.
    const WindowSteps* window = nullptr;
};
int initial(const StartupOptions& options);

} // namespace vk
