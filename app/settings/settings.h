// Named string settings in the preferences resource file.
//
// Each setting is one 'Cstr' resource of "VellumkitPrefsDF" in the user's
// preferences folder: the resource name is the key, the data the value with
// its terminating NUL. Nothing is cached: every call opens, reads or rewrites
// and closes the file, so a value written is on disk when the call returns.
// Rewrites replace the file atomically. A file that does not parse is never
// written to: it is reported once and every key then reads as missing.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vk {

inline constexpr char kPrefsName[] = "VellumkitPrefsDF";
inline constexpr std::size_t kKeyMax = 79;      // resource names pass an 80-byte buffer
inline constexpr std::size_t kShortValue = 254; // longest value get_str_resource returns

// State of the settings store.
extern std::string prefsFile; // rebuilt at every open: prefsPath + "/" + kPrefsName

void check_config();
void make_config();

// The value, or null when missing, empty, or kShortValue + 1 characters or
// longer. Points into a buffer that the next call overwrites.
const char* get_str_resource(std::string_view key);
// The value of any length, or nullopt when missing or empty.
std::optional<std::string> get_string(std::string_view key);
// True when stored and written to the file.
bool set_str_resource(std::string_view key, std::string_view value);

bool have_prefs(); // the preferences file could be opened at the last check

} // namespace vk
