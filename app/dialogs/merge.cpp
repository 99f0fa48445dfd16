// The merge dialog: the PDF files to merge, the merged file, the folder.
#include "app/choosers/fileinfo.h"
#include "app/conversions/rewrites.h"
#include "app/dialogs/controls.h"
#include "app/dialogs/dialogs.h"
#include "app/dialogs/machinery.h"
#include "app/state/state.h"

#include <QDialog>

namespace vk {

using namespace control::merge;

int GetPdfMergeFiles(std::string& files, std::string& output, std::string& folder) {
    cancelDialog = false;
    QDialog* window = dialogs::load("pdfmerge", kMergeRefCon,
                                    {kOK, kCancel, kChooseFolder, kFiles, kFolder, kOutput});
    if (!window) return 0;
    FSSpec spec;
    // A stored folder is used only if it still resolves; an empty one skips the lookup, and both
    // failures start at the home folder.
    std::string start =
        !folder.empty() && UnixPathToFolder(folder, &spec) ? folder : dialogs::home_folder();
    posix_folder = pdfmerge_folder = start;
    SetStaticData(window, kFolder, pdfmerge_folder);
    // The merge keeps its values in smaller buffers than the fields hold.
    if (!files.empty()) {
        SetEditData(window, kFiles, files);
        SelectEditData(window, kFiles);
    }
    if (!output.empty()) SetEditData(window, kOutput, output);
    // The limits are the same sizes save_merge reads with, so text that passes them is not cut
    // there.
    dialogs::limit_whole(window, kFiles, kMergeListSize, "list of files");
    dialogs::limit_whole(window, kOutput, kMergeNameSize, "output name");

    dialogs::run(window);
    if (cancelDialog) return 0;
    // The window is already disposed of here, so the values come from the globals save_merge
    // filled, not from the fields.
    files = pdfmerge_in;
    output = pdfmerge_out;
    folder = pdfmerge_folder;
    return 1;
}

namespace dialogs {

int save_merge(QWidget* window) {
    pdfmerge_in.clear();
    pdfmerge_out.clear();
    pdfmerge_in = GetEditData(window, kFiles, kMergeListSize);
    pdfmerge_out = GetEditData(window, kOutput, kMergeNameSize);
    // Both fields are required: a list of files with an empty output name gives 0, which keeps the
    // dialog open, though the globals have already been overwritten.
    return !pdfmerge_in.empty() && !pdfmerge_out.empty() ? 1 : 0;
}

} // namespace dialogs
} // namespace vk
