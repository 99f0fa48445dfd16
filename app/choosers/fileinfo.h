// Finder information and path conversion.
//
// The classic file specification (volume, parent folder, name) becomes the
// parent folder's path and the name; a file reference becomes a path that
// names an existing item. Result codes are the classic ones.
#pragma once

#include <cstdint>
#include <string>

namespace vk {

inline constexpr int noErr = 0;
inline constexpr int fnfErr = -43;    // file not found
inline constexpr int dirNFErr = -120; // folder not found
inline constexpr int bdNamErr = -37;  // bad name (too long, empty)

struct FSSpec {
    std::string parent; // the folder that holds the item
    std::string name;   // the item's name in it
};
struct FSRef {
    std::string path; // an existing item
};

void set_file_info(const std::string& path, std::uint32_t creator, std::uint32_t type);
int get_full_info(const std::string& path, std::uint32_t* creator, std::uint32_t* type);
int UnixPathToFolder(const std::string& path, FSSpec* spec);

int FSPathMakeFSSpec(const std::string& path, FSSpec* spec, bool* isDirectory);
// The item `name` in the folder `parent` (the folder itself when name is
// null), which must exist.
int FSMakeFSRef(const std::string& parent, const char* name, FSRef* ref);

} // namespace vk
