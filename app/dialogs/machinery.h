// What the three dialogs share besides the public handler: loading a window
// with its controls checked, running its modal loop, fields with a limit.
#pragma once

#include <QString>

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

class QDialog;
class QWidget;

namespace vk::dialogs {

// The window `name` with its refCon set, or null (reported in the console)
// when it does not load or one of the controls is missing.
QDialog* load(const char* name, int refCon, std::initializer_list<int> controls);

// Shows the window application-modal, serves its controls through
// dialogEventHandler until OK or Cancel ends the loop, disposes of it and puts
// the arrow back.
void run(QDialog* window);

// The same without a loop: returns at once, and OK or Cancel disposes of the
// window later. For a dialog opened during a run, whose loop would sit on top
// of the run's wait and hold the run's end until the dialog is closed.
void open(QDialog* window);

// Keeps the field within size - 1 bytes: longer text, typed, pasted or put
// there from a setting, is cut and the dialog's notice says so.
void limit(QWidget* window, int id, std::size_t size);

// Leaves the field's text whole, however long, and says in the dialog's
// notice while it is over size - 1 bytes; OK then does nothing until it is
// shortened (fields_within_limits). For the fields whose text is run or
// names files: a cut command is one that nobody typed.
void limit_whole(QWidget* window, int id, std::size_t size, const char* what);
// False, with the notice shown and the field selected, when a field of
// limit_whole holds more than its limit.
bool fields_within_limits(QWidget* window);

// The whole text cut to at most max bytes, on a character boundary.
std::string cut_utf8(const QString& text, std::size_t max);

// The dialog's own line for what it cut or refused.
void notice(QWidget* window, const QString& text);

// Where the merge and command-line dialogs start when no folder is stored:
// the user's home, since the application's own folder is not writable once
// installed.
std::string home_folder();

// The TIFF and PICT resolutions Ghostscript and quirepix both take, in dpi.
inline constexpr int kMinResolution = 1;
inline constexpr int kMaxResolution = 10000;

// A whole number of dpi in that range, blanks around it allowed.
bool parse_resolution(std::string_view text, int& dpi);

} // namespace vk::dialogs

namespace vk::dialogs {

// Each dialog's part of SaveResults and of the control hits.
int save_prefs(QWidget* window);
int save_merge(QWidget* window);
int save_command(QWidget* window);
void prefs_tab_changed(QWidget* window);
void choose_folder(QWidget* window, std::string& folder, const char* key);

} // namespace vk::dialogs
