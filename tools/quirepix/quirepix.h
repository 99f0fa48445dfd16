// One run of the tool, shared by both builds.
#pragma once

#include "tools/quirepix/render.h"

namespace vk::quirepix {

// Before any thread starts: grows the process's descriptor table once to
// what a run holds at most. Grown later, with threads running, each step
// waits for an RCU grace period (up to 24 ms seen, on the thread that
// publishes the set, as the descriptors of the replaced files pile up).
void reserve_descriptors();

// Exit status of the run. name is the program's name for its own messages.
int run(int argc, char** argv, const char* name, const Variant& variant);

} // namespace vk::quirepix
