// The guard that every route to a run passes (menus, requests over the bus,
// --batch, drops, launch documents): the temporary folder is ours, and the
// input, when there is one, can be read as a file.
#pragma once

#include <string>

namespace vk {

// State of the guard.
extern std::string tempFolderProblem; // why the temporary folder could not be had ("" = it could)

// False, with a console line, when the private temporary folder could not be
// had; every run is refused then, since its fixed file names would land
// where another user could reach them.
bool check_temp_folder();
// False, with a console line naming it, when input exists but is not a
// regular file after following links (a FIFO, a device, a folder).
bool check_input_file(const char* input);
// check_temp_folder() and check_input_file(input).
bool may_run(const char* input = nullptr);

} // namespace vk
