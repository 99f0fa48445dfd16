// Start-up in its fixed order. Every step runs; none stops the start-up.
#include "app/shell/startup.h"

#include "app/runner/guard.h"
#include "app/runner/toolenv.h"
#include "app/settings/settings.h"
#include "app/state/state.h"
#include "platform/folders/folders.h"

namespace vk {

int initial(const StartupOptions& options) {
    const WindowSteps* window = options.window;
    CheckSystem();
    if (window) window->install_events();
    GetFolders();
    check_config();
    bool front = window != nullptr;
    inBackground = !GetApplName(ptitle, folders::executable_path(), front);
    if (window) window->set_up_console(ptitle, !inBackground);
    bool hadPrefs = have_prefs();
    make_config();
    // A preferences file just made from the template brings the console's
    // font with it.
    if (window && !hadPrefs && have_prefs()) window->prefs_made();
    const char* debug = get_str_resource("DEBUG1");
    doDebug = debug && debug[0] == '1';
    if (window) window->set_up_menus();
    SetBinaryPath();
    auto pdftops = get_string("PDFTOPS_STR");
    usePDFTOPS = pdftops && !pdftops->empty() && (*pdftops)[0] != '0';
    if (tmpPath.empty()) check_temp_folder();
    restore();
    return 1;
}

} // namespace vk
