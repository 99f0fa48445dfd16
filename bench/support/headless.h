// What the in-process benchmark drivers need of start-up: the bundle's tools
// on the search path, the private temporary folder and the completion signal,
// with no window and no preferences file.
#pragma once

#include "app/runner/runner.h"
#include "app/runner/toolenv.h"
#include "app/shell/startup.h"
#include "app/state/state.h"

namespace vkbench {

inline void start_headless(const char* contents, bool background) {
    vk::contentsPath = contents;
    vk::appPath = "/nonexistent";
    vk::CheckSystem();
    vk::GetFolders();
    vk::SetBinaryPath();
    vk::install_completion_signal();
    vk::inBackground = background;
}

} // namespace vkbench
