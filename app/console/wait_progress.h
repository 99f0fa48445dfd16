// What the wait sheet says while a run goes on: which file, how far along,
// how long so far.
#pragma once

#include <string>

namespace vk {

struct RunProgress;

// Shows the runner's progress on the wait sheet from now on.
void install_wait_progress();

// The sheet's two lines: "Converting figure.eps", and
// "file 3 of 50 · page 4 of 12 · 8 s".
std::string progress_title(const RunProgress& p);
std::string progress_status(const RunProgress& p);

} // namespace vk
