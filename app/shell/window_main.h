// The console window's side of main: a module loaded only when a window is
// wanted (see main.cpp).
#pragma once

#include <string>
#include <vector>

namespace vk {

inline constexpr char kWindowModule[] = "Vellumkit-window.so"; // beside the executable
inline constexpr char kWindowEntry[] = "vellumkit_window_main";

// Runs the window with files as the launch's open-documents request, after
// the hand-over to a running instance; returns the exit status.
using WindowMain = int (*)(int argc, char** argv, const std::vector<std::string>& files);

} // namespace vk
