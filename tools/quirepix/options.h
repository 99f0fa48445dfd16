// The command line and the names derived from it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vk::quirepix {

inline constexpr int kDefaultResolution = 144;
// Every path the tool forms must fit this many bytes with its terminator.
inline constexpr std::size_t kPathBufferSize = 1024;

struct Options {
    enum class Action { convert, usage, no_input, error };
    Action action = Action::convert;
    int resolution = kDefaultResolution;
    std::string input_name;  // first non-option argument, as typed
    std::string output_name; // last later non-option argument; empty when none
    std::string error;       // for Action::error
};

// Arguments after the program name. Options are whole arguments "-r" and
// "-h"; anything else is a name. No arguments at all means usage.
Options parse_arguments(const std::vector<std::string_view>& args);

// The value of "-r" as "%d" reads it: leading white space, a sign, digits.
// False when it holds no number. Values beyond int saturate.
bool scan_int(std::string_view text, int& value);

// name if it begins with "/", else cwd + "/" + name.
std::string absolute_path(const std::string& cwd, const std::string& name);
// path without its last "." and what follows, looking only at the last path
// component (a dot in a folder name is not an extension).
std::string cut_extension(const std::string& path);
// Base path for the page files of one run.
std::string base_path(const std::string& cwd, const Options& options);
// "<base>.pict" for a one-page document, else "<base>-<page>.pict".
std::string page_file_name(const std::string& base, unsigned page_count, unsigned page);

} // namespace vk::quirepix
