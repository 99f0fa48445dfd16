// The merge dialog: the PDF files to merge, the merged file, the folder.
#include "app/choosers/fileinfo.h"
#include "app/conversions/rewrites.h"
#include "app/dialogs/dialogs.h"
#include "app/dialogs/machinery.h"
#include "app/shell/state.h"

#include <QDialog>

namespace vk {

int GetPdfMergeFiles(std::string& files, std::string& output, std::string& folder) {
    cancelDialog = false;
    QDialog* window = dialogs::load("pdfmerge", kMergeRefCon, {1, 2, 3, 4, 5, 6});
    if (!window) return 0;
    FSSpec spec;
    std::string start = !folder.empty() && UnixPathToFolder(folder, &spec) ? folder : appPath;
    if (start.empty()) start = "/";
    posix_folder = pdfmerge_folder = start;
    SetStaticData(window, 5, pdfmerge_folder);
    // The merge keeps its values in smaller buffers than the fields hold.
    if (!files.empty()) {
        SetEditData(window, 4, files);
        SelectEditData(window, 4);
    }
    if (!output.empty()) SetEditData(window, 6, output);
    dialogs::limit(window, 4, kMergeListSize);
    dialogs::limit(window, 6, kMergeNameSize);

    dialogs::run(window);
    if (cancelDialog) return 0;
    files = pdfmerge_in;
    output = pdfmerge_out;
    folder = pdfmerge_folder;
    return 1;
}

namespace dialogs {

int save_merge(QWidget* window) {
    pdfmerge_in.clear();
    pdfmerge_out.clear();
    pdfmerge_in = GetEditData(window, 4, kMergeListSize);
    pdfmerge_out = GetEditData(window, 6, kMergeNameSize);
    return !pdfmerge_in.empty() && !pdfmerge_out.empty() ? 1 : 0;
}

} // namespace dialogs
} // namespace vk
