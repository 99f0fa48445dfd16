// Drag and drop of one PostScript or EPS file onto a window of the
// application, which converts it to PDF beside itself.
#pragma once

#include <string>

class QWidget;

namespace vk {

inline constexpr std::size_t kDragFileSize = 1024;

// State of the drops.
extern std::string dragFile; // the file of the last drop, at most kDragFileSize - 1 bytes

// Accepts drops on the window and every widget in it.
void install_drag_handlers(QWidget* window);
void runDragFile();

} // namespace vk
