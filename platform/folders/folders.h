// Where the classic folder lookups land on a Linux desktop.
#pragma once

#include <cstdint>
#include <string>

namespace vk::folders {

// The private temporary folder: $XDG_RUNTIME_DIR/vellumkit when that variable
// names an absolute folder, else ${TMPDIR:-/tmp}/vellumkit-<uid>. Created with
// mode 0700 when missing. Refused (false, reason in error) when the name is a
// symbolic link, not a folder, not owned by us, or open to other users: fixed
// file names such as "worksheet" are created in it, so nobody else may place
// or swap files there.
bool temporary_folder(std::string& path, std::string* error = nullptr);

// $XDG_CONFIG_HOME when it is absolute, else $HOME/.config. Created (0700)
// when missing, since a fresh account may not have one yet.
std::string preferences_folder();

// The executable's own path, symbolic links resolved (/proc/self/exe).
std::string executable_path();

// A monotonic clock in sixtieths of a second, like the classic TickCount.
std::uint32_t ticks();

} // namespace vk::folders
