// One run of the tool, shared by both builds.
#pragma once

#include "tools/quirepix/render.h"

namespace vk::quirepix {

// Exit status of the run. name is the program's name for its own messages.
int run(int argc, char** argv, const char* name, const Variant& variant);

} // namespace vk::quirepix
