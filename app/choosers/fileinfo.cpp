/*
 * Reads and changes the Finder type and creator of existing items, and turns paths into the
 * parent-and-name or single-path records used elsewhere. Both Finder routines go through one
 * helper, which treats missing information as success, while the path routines ask stat whether
 * the item exists. Nothing is kept between calls.
 */
#include "app/choosers/fileinfo.h"

#include "app/console/output.h"
#include "platform/files/files.h"
#include "platform/forks/forks.h"

#include <sys/stat.h>

namespace vk {

namespace {

bool finder_info(const std::string& path, forks::FinderInfo& info, std::string* error = nullptr) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return false;
    forks::Status s = forks::read_finder_info(path, info, error);
    return s == forks::Status::ok || s == forks::Status::absent;
}

} // namespace

void set_file_info(const std::string& path, std::uint32_t creator, std::uint32_t type) {
    forks::FinderInfo info{};
    std::string error;
    // A path that fails stat leaves error empty, so that case returns silently.
    if (!finder_info(path, info, &error)) {
        // A companion that cannot be read as a file (a FIFO, a device) is
        // left alone, and the user told which one it is.
        if (!error.empty())
            text_printf("%s; the Finder information was not stored.\n", error.c_str());
        return;
    }
    // Only type and creator change in the record just read, so its other fields are written back;
    // note the swapped argument order.
    forks::set_type_creator(info, type, creator);
    forks::write_finder_info(path, info);
}

int get_full_info(const std::string& path, std::uint32_t* creator, std::uint32_t* type) {
    forks::FinderInfo info{};
    if (!finder_info(path, info)) return 0;
    if (creator) *creator = forks::finder_creator(info);
    if (type) *type = forks::finder_type(info);
    return 1;
}

int FSPathMakeFSSpec(const std::string& path, FSSpec* spec, bool* isDirectory) {
    if (path.empty()) return bdNamErr;
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return fnfErr;
    if (isDirectory) *isDirectory = S_ISDIR(st.st_mode);
    if (spec) {
        std::string p = path;
        // "/a/b/" becomes "/a/b", giving the name "b"; the size test keeps "/" itself from
        // becoming empty.
        while (p.size() > 1 && p.back() == '/')
            p.pop_back();
        spec->parent = files::folder_of(p);
        spec->name = files::name_of(p);
    }
    return noErr;
}

int UnixPathToFolder(const std::string& path, FSSpec* spec) {
    bool dir = false;
    // For an existing non-directory the result is 0, yet spec has already been filled.
    return FSPathMakeFSSpec(path, spec, &dir) == noErr && dir ? 1 : 0;
}

int FSMakeFSRef(const std::string& parent, const char* name, FSRef* ref) {
    struct stat st {};
    if (stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return dirNFErr;
    std::string path = parent;
    if (name && *name) {
        // Parent "/" with name "a" gives "/a", not "//a".
        if (path.empty() || path.back() != '/') path += '/';
        path += name;
        if (stat(path.c_str(), &st) != 0) return fnfErr;
    }
    if (ref) ref->path = path;
    return noErr;
}

} // namespace vk
