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
void GetFolders();
// False, with a console line, when the private temporary folder could not be
// had; every run is refused then, since its fixed file names would land
// where another user could reach them.
bool check_temp_folder();
// False, with a console line naming it, when input exists but is not a
// regular file after following links (a FIFO, a device, a folder).
bool check_input_file(const char* input);
// The guard that every route to a run passes (menus, requests over the bus,
// --batch, drops, launch documents): the temporary folder is ours, and the
// input, when there is one, can be read as a file.
bool may_run(const char* input = nullptr);

struct StartupOptions {
    bool batch = false; // no window: runs are synchronous, the console goes to stdout
};
int initial(const StartupOptions& options);

} // namespace vk
