/*
 * Gives the shared flags, paths and request values their storage and starting values, with two
 * small helpers beside them: a length-checked assignment and a cursor reset that goes through a
 * hook the interface may register.
 */
#include "app/state/state.h"

namespace vk {

bool inRun = false;
std::atomic<bool> inScript{false};
static_assert(std::atomic<bool>::is_always_lock_free, "inScript is written from a signal handler");
bool userCancel = false;
bool inBackground = false;
bool have103 = false;
bool doDebug = false;
bool usePDFTOPS = false;

std::string appPath;
std::string contentsPath;
std::string prefsPath;
std::string tmpPath;
std::string worksheet;
std::string curr_dir;

std::int32_t appPID = 0;

std::string in_file;
std::string out_file;
std::string command_line;
std::string unixTool;

std::vector<std::string> myJobs;
std::int32_t numberOfJobs = 0;

std::string ptitle;

bool set_limited(std::string& dest, std::string_view value, std::size_t size) {
    // The + 1 counts the terminator: with size 512, 511 bytes fit and 512 are refused.
    if (value.size() + 1 > size) return false;
    dest.assign(value);
    return true;
}

static RestoreHook restoreHook = nullptr;

void set_restore_hook(RestoreHook hook) {
    restoreHook = hook;
}

void restore() {
    if (restoreHook) restoreHook();
}

} // namespace vk
