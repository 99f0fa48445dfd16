// Drag and drop of one PostScript or EPS file onto a window of the
// application, which converts it to PDF beside itself.
#pragma once

#include <string>

class QWidget;

namespace vk {

inline constexpr std::size_t kDragFileSize = 1024;
extern std::string dragFile;

// Accepts drops on the window and every widget in it.
void install_drag_handlers(QWidget* window);
void runDragFile();

} // namespace vk
