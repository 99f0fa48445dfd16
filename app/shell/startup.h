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

struct StartupOptions {
    bool batch = false; // no window: runs are synchronous, the console goes to stdout
};
int initial(const StartupOptions& options);

} // namespace vk
