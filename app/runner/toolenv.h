// The environment every child process inherits: the search path with the
// bundle's own tools first, and GS_LIB when a private Ghostscript sits beside
// the application.
#pragma once

#include <string>

namespace vk {

inline constexpr std::size_t kEnvValueMax = 1023;

void SetBinaryPath();
double GetGSversion(const std::string& command);

} // namespace vk
