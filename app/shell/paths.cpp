/*
 * Works out the program's shared paths; CheckSystem has to run before GetFolders, which chooses
 * the temporary folder by have103.
 */
#include "app/shell/startup.h"

#include "app/runner/guard.h"
#include "app/state/state.h"
#include "platform/files/files.h"
#include "platform/folders/folders.h"

namespace vk {

void CheckSystem() {
    // Any current Linux system offers what the 10.3-only routes need.
    have103 = true;
}

bool GetApplName(std::string& title, const std::string& executable, bool front) {
    title = files::name_of(executable);
    if (title.size() > kTitleMax) title.resize(kTitleMax);
    std::string path = executable;
    if (path.size() > kPathSize - 4) path.resize(kPathSize - 4); // the classic limit of 1020
    // The cuts add up on one string: contentsPath is taken after two, appPath after four, so their
    // order matters.
    files::cut_at_last_slash(path);
    files::cut_at_last_slash(path);
    contentsPath = path;
    files::cut_at_last_slash(path);
    files::cut_at_last_slash(path);
    appPath = path;
    return front;
}

void GetFolders() {
    std::string tmp, error;
    if (have103) {
        // "/worksheet" adds 10 characters: under the limit of 1020 a folder of at most 1009 keeps
        // the worksheet's path within 1019.
        if (folders::temporary_folder(tmp, &error) && tmp.size() < kPathSize - 4 - 10) {
            tmpPath = tmp;
            tempFolderProblem.clear();
        } else {
            tmpPath.clear();
            tempFolderProblem = error.empty() ? "its path is too long" : error;
        }
    } else {
        tmpPath = "/tmp";
    }
    prefsPath = folders::preferences_folder();
    // With no temporary folder this stays empty, since appending regardless would name /worksheet
    // in the root folder.
    worksheet = tmpPath.empty() ? std::string() : tmpPath + "/worksheet";
}

} // namespace vk
