// The control IDs of the dialog windows: the controlID property each control
// carries in its .ui file. The dialogs and their tests name controls only
// through these.
#pragma once

namespace vk::control {

// OK and Cancel are the same two IDs in every dialog.
enum Common : int {
    kOK = 1,
    kCancel = 2,
};

// "prefs": one tab a conversion, the panes 1001 to 1004.
namespace prefs {
enum Id : int {
    kOK = control::kOK,
    kCancel = control::kCancel,
    kTabs = 3,
    kApplePdf = 4,        // check box: the system's pstopdf
    kPsDefault = 5,       // button: default options into kPsOptions
    kPsOptions = 6,       // Ghostscript options, PostScript to PDF
    kUsePdftops = 7,      // check box
    kPdfDefault = 8,      // button: default options into kPdfOptions
    kPdfOptions = 9,      // Ghostscript options, PDF to PostScript
    kTiffResolution = 11, // dpi
    kPictPreview = 13,    // check box
    kPictDelete = 14,     // check box
    kPictResolution = 15, // dpi
    kTiffCompress = 17,   // check box
    kPsPane = 1001,
    kPdfPane = 1002,
    kTiffPane = 1003,
    kPictPane = 1004,
};
// A pane's ID is this plus its tab's number (1 to 4).
inline constexpr int kPaneBase = 1000;
} // namespace prefs

// "pdfmerge"
namespace merge {
enum Id : int {
    kOK = control::kOK,
    kCancel = control::kCancel,
    kChooseFolder = 3,
    kFiles = 4,  // the input files, one line of names
    kFolder = 5, // static text: the working folder
    kOutput = 6, // the merged file's name
};
} // namespace merge

// "command line"
namespace command {
enum Id : int {
    kOK = control::kOK,
    kCancel = control::kCancel,
    kChooseFolder = 3,
    kCommand = 4,
    kFolder = 5, // static text: the folder to run in
};
} // namespace command

} // namespace vk::control
