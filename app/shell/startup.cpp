// Start-up in its fixed order. Every step runs; none stops the start-up.
#include "app/appleevents/appleevents.h"
#include "app/console/output.h"
#include "app/console/wait_progress.h"
#include "app/console/window.h"
#include "app/menus/menus.h"
#include "app/runner/guard.h"
#include "app/runner/toolenv.h"
#include "app/settings/settings.h"
#include "app/shell/startup.h"
#include "app/state/state.h"
#include "platform/folders/folders.h"

#include <QGuiApplication>

namespace vk {

int initial(const StartupOptions& options) {
    CheckSystem();
    if (!options.batch) DoAEInstallation();
    GetFolders();
    check_config();
    bool front = !options.batch;
    inBackground = !GetApplName(ptitle, folders::executable_path(), front);
    if (!options.batch) {
        SetUpTextWindow(ptitle);
        install_wait_progress();
        Text_Activate(theConsole, !inBackground);
        Text_Update(theConsole);
    }
    bool hadPrefs = have_prefs();
    make_config();
    // A preferences file just made from the template brings the console's
    // font with it.
    if (!options.batch && !hadPrefs && have_prefs()) SetFontAndSize();
    const char* debug = get_str_resource("DEBUG1");
    doDebug = debug && debug[0] == '1';
    if (!options.batch) SetUpMenus();
    SetBinaryPath();
    auto pdftops = get_string("PDFTOPS_STR");
    usePDFTOPS = pdftops && !pdftops->empty() && (*pdftops)[0] != '0';
    if (tmpPath.empty()) check_temp_folder();
    restore();
    return 1;
}

} // namespace vk
