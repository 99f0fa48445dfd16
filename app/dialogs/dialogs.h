// The preferences, merge and command-line dialogs, and the machinery they
// share.
//
// Each dialog is a window of the interface files (prefs.ui, pdfmerge.ui,
// "command line.ui"), loaded afresh at every opening and disposed of when OK
// or Cancel ends its application-modal loop. Controls are found by their
// controlID; the window's refCon tells the shared handler which dialog it
// serves. A window that is missing, does not load, or lacks a control is
// reported in the console once per opening and counts as cancelled.
#pragma once

#include <cstddef>
#include <string>

class QPoint;
class QWidget;

namespace vk {

inline constexpr int kMergeRefCon = 128;
inline constexpr int kCommandRefCon = 129;
inline constexpr int kPrefsRefCon = 160;

inline constexpr int noErrHandled = 0;
inline constexpr int eventNotHandledErr = -9874;

inline constexpr std::size_t kPrefsFieldSize = 500;   // preferences edit fields
inline constexpr std::size_t kDialogFieldSize = 1024; // merge and command-line fields
inline constexpr std::size_t kShownFolderSize = 256;  // the folder shown by the command line

// State of the dialogs.
extern int lastTabControl;            // pane of the tab last shown (1001..1004)
extern bool cancelDialog;             // the last dialog ended with Cancel
extern std::string defaultPsOptions;  // what the Default button puts in the PostScript options
extern std::string defaultPdfOptions; // what the Default button puts in the PDF options
extern int currcurs;                  // 1 arrow, 5 edit cursor
extern std::string pdfmerge_in, pdfmerge_out; // the merge dialog's input list and output name
extern std::string pdfmerge_folder;           // the merge dialog's folder, as chosen
extern std::string posix_folder;              // the folder the merge dialog opened with
extern std::string gs_line, gs_folder;        // the command-line dialog's text and folder

// 1 after OK (every setting stored), 0 after Cancel.
int GetPrefs();
// 1 after OK with the three values replaced; 0 after Cancel, values unchanged.
int GetPdfMergeFiles(std::string& files, std::string& output, std::string& folder);
// 1 after OK with command_line and curr_dir set, GSDIR and GSCOMMAND stored.
int GetCommandLine();

// Hands the merge dialog to do_pdfmerge(); once, when the interface is up.
void install_dialog_hooks();

// A control was hit: noErrHandled when acted on, else eventNotHandledErr.
int dialogEventHandler(QWidget* window, int controlID);
// 1 when the window's values are complete and taken, 0 to keep it open.
int SaveResults(QWidget* window);

void SetStaticData(QWidget* window, int id, const std::string& text);
void SetEditData(QWidget* window, int id, const std::string& text);
// The field's text, cut to size - 1 bytes (never inside a character).
std::string GetEditData(QWidget* window, int id, std::size_t size);
// Selects the whole text of the field and gives it the focus.
void SelectEditData(QWidget* window, int id);

// point in the window's coordinates.
void ChangeEditCursor(QWidget* window, const QPoint& point);
void EditCursor(QWidget* window);
void ArrowCursor(QWidget* window);

// The dialog now running its modal loop, or null (for tests).
QWidget* current_dialog();

} // namespace vk
