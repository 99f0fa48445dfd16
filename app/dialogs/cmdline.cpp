// The command-line dialog: a Ghostscript command line and the folder to run
// it in. Running it is the job, so the text goes to the shell as typed.
#include "app/choosers/fileinfo.h"
#include "app/dialogs/controls.h"
#include "app/dialogs/dialogs.h"
#include "app/dialogs/machinery.h"
#include "app/settings/settings.h"
#include "app/state/state.h"

#include <QDialog>

namespace vk {

using namespace control::command;

int GetCommandLine() {
    cancelDialog = false;
    QDialog* window = dialogs::load("command line", kCommandRefCon,
                                    {kOK, kCancel, kChooseFolder, kCommand, kFolder});
    if (!window) return 0;
    FSSpec spec;
    const char* stored = get_str_resource("GSDIR");
    gs_folder = stored && UnixPathToFolder(stored, &spec) ? stored : dialogs::home_folder();
    SetStaticData(window, kFolder,
                  dialogs::cut_utf8(QString::fromStdString(gs_folder), kShownFolderSize - 1));
    if (const char* command = get_str_resource("GSCOMMAND")) SetEditData(window, kCommand, command);
    SelectEditData(window, kCommand);
    dialogs::limit_whole(window, kCommand, kDialogFieldSize, "command");

    dialogs::run(window);
    if (cancelDialog) return 0;
    set_str_resource("GSDIR", gs_folder);
    set_str_resource("GSCOMMAND", command_line);
    return 1;
}

namespace dialogs {

int save_command(QWidget* window) {
    gs_line.clear();
    gs_line = GetEditData(window, kCommand, kDialogFieldSize);
    if (gs_line.empty()) return 0;
    command_line = gs_line;
    curr_dir = gs_folder;
    return 1;
}

} // namespace dialogs
} // namespace vk
