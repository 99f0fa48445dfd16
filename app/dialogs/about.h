// The about box: one modeless window for the whole run, shown again by
// every About command.
#pragma once

class QWidget;

namespace vk {

void aboutApp();
QWidget* about_window(); // null until the first About command

} // namespace vk
