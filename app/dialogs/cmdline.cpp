// The command-line dialog: a Ghostscript command line and the folder to run
// it in. Running it is the job, so the text goes to the shell as typed.
#include "app/choosers/fileinfo.h"
#include "app/dialogs/dialogs.h"
#include "app/dialogs/machinery.h"
#include "app/settings/settings.h"
#include "app/shell/state.h"

#include <QDialog>

namespace vk {

int GetCommandLine() {
    cancelDialog = false;
    QDialog* window = dialogs::load("command line", kCommandRefCon, {1, 2, 3, 4, 5});
    if (!window) return 0;
    FSSpec spec;
    const char* stored = get_str_resource("GSDIR");
    gs_folder = stored && UnixPathToFolder(stored, &spec) ? stored : appPath;
    if (gs_folder.empty()) gs_folder = "/";
    SetStaticData(window, 5,
                  dialogs::cut_utf8(QString::fromStdString(gs_folder), kShownFolderSize - 1));
    if (const char* command = get_str_resource("GSCOMMAND")) SetEditData(window, 4, command);
    SelectEditData(window, 4);
    dialogs::limit(window, 4, kDialogFieldSize);

    dialogs::run(window);
    if (cancelDialog) return 0;
    set_str_resource("GSDIR", gs_folder);
    set_str_resource("GSCOMMAND", command_line);
    return 1;
}

namespace dialogs {

int save_command(QWidget* window) {
    gs_line.clear();
    gs_line = GetEditData(window, 4, kDialogFieldSize);
    if (gs_line.empty()) return 0;
    command_line = gs_line;
    curr_dir = gs_folder;
    return 1;
}

} // namespace dialogs
} // namespace vk
