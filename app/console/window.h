// The console window: a read-only view of the console document.
#pragma once

#include <string>

class QWidget;

namespace vk {

extern QWidget* theConsole;

QWidget* SetUpTextWindow(const std::string& title);
void Text_Activate(QWidget* window, bool flag);
void Text_Update(QWidget* window);
void SetFontAndSize();
void ClearTextWindow();
void SaveConsole();
void TextCleanUp();

} // namespace vk
