#include "app/runner/guard.h"

#include "app/console/output.h"
#include "app/state/state.h"
#include "platform/folders/folders.h"

#include <sys/stat.h>

namespace vk {

std::string tempFolderProblem;

bool check_temp_folder() {
    std::string error;
    if (!tmpPath.empty()) {
        // A folder that the caller set itself (the tests, the benches) is
        // taken as it is. Ours is checked at every use: a temp cleaner may
        // remove it, and someone else may put a folder in its place.
        if (tmpPath != folders::held_temporary_folder()) return true;
        if (folders::check_temporary_folder(&error)) return true;
    }
    // Ours went away or was never had: a fresh one, in a parent checked anew.
    std::string tmp;
    if (have103 && folders::temporary_folder(tmp, &error) && tmp.size() < kPathSize - 4 - 10) {
        tmpPath = tmp;
        worksheet = tmpPath + "/worksheet";
        tempFolderProblem.clear();
        return true;
    }
    tmpPath.clear();
    worksheet.clear();
    if (!error.empty())
        tempFolderProblem = error;
    else if (tempFolderProblem.empty())
        tempFolderProblem = "its path is too long";
    text_printf("The temporary folder cannot be used: %s.\nNothing was run.\n",
                tempFolderProblem.c_str());
    return false;
}

bool check_input_file(const char* path) {
    struct stat st {};
    // A missing input is the conversion's to report, in its own words.
    if (!path || stat(path, &st) != 0 || S_ISREG(st.st_mode)) return true;
    // A FIFO would block the read for ever and a device never ends.
    text_printf("%s is not a regular file; it was not converted.\n", path);
    return false;
}

bool may_run(const char* input) {
    return check_temp_folder() && check_input_file(input);
}

} // namespace vk
