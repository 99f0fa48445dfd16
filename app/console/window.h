// The console window: a read-only view of the console document, the parent
// of the wait sheet, and the place where a key press cancels a run.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

class QPlainTextEdit;
class QWidget;

namespace vk {

// State of the console window.
extern QWidget* theConsole; // the console window (null until SetUpTextWindow)

// A content rectangle in screen coordinates, as the "GSWINDOW" setting holds
// it: top, left, bottom, right (bottom and right exclusive).
struct Frame {
    int top = 0, left = 0, bottom = 0, right = 0;
};
inline constexpr Frame kBuiltInFrame{45, 10, 300, 600};
inline constexpr int kTitleStrip = 20; // title bar height, and the menu bar's

QWidget* SetUpTextWindow(const std::string& title);
void Text_Activate(QWidget* window, bool flag);
void Text_Update(QWidget* window);
void SetSelectionState(bool flag);
void SetFontAndSize();
void ClearTextWindow();
void SaveConsole();
bool GetWindow(Frame& frame);
void SaveWindow(const Frame& frame);
void TextCleanUp();

// Writes the console document, unchanged, to path: beside it first, then
// synced and renamed over it, with type 'TEXT' and creator 'ttxt'. False,
// with a console line, when it could not; an existing file is then untouched.
bool save_console_to(const std::string& path);

// The edit commands the console itself serves ("copy", "sall"); false for
// any other command.
bool console_standard_command(std::string_view commandID);

// The view inside the console window (for the menus and tests).
QPlainTextEdit* console_view();

// The wait of a run: the sheet "wait" over the console, a quarter-second
// timer and the completion pipe, until inScript is false.
void WaitInSheet();
QWidget* wait_sheet(); // null until the first wait, or when it did not load

} // namespace vk
