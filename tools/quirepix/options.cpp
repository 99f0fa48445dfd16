/*
 * Turns the command line into an Options value and derives the page files' names from it.
 * parse_arguments() walks the arguments once, with scan_int() reading the resolution. base_path()
 * then reduces the output or input name to an absolute stem, which page_file_name() completes for
 * each page.
 */
#include "tools/quirepix/options.h"

#include "platform/files/files.h"
#include "platform/numbers.h"

namespace vk::quirepix {

bool scan_int(std::string_view text, int& value) {
    const auto n = numbers::leading_integer(numbers::skip_spaces(text));
    if (n.used == 0) return false;
    value = n.value;
    return true;
}

Options parse_arguments(const std::vector<std::string_view>& args) {
    Options options;
    if (args.empty()) {
        options.action = Options::Action::usage;
        return options;
    }
    bool have_input = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view arg = args[i];
        if (arg == "-r") {
            if (i + 1 == args.size()) {
                options.action = Options::Action::error;
                options.error = "-r needs a resolution in dots per inch after it";
                return options;
            }
            // Takes the next argument whatever it is, so "-r -h" shows no usage; without a number
            // in it, resolution keeps its earlier value.
            scan_int(args[++i], options.resolution);
        } else if (arg == "-h") {
            options.action = Options::Action::usage;
            return options;
        } else if (!have_input) {
            options.input_name = std::string(arg);
            have_input = true;
        } else {
            options.output_name = std::string(arg);
        }
    }
    if (!have_input) options.action = Options::Action::no_input;
    return options;
}

std::string absolute_path(const std::string& cwd, const std::string& name) {
    if (!name.empty() && name[0] == '/') return name;
    return cwd + "/" + name;
}

std::string cut_extension(const std::string& path) {
    return files::without_extension(path);
}

std::string base_path(const std::string& cwd, const Options& options) {
    // The added ".pict" is what the second cut removes: "a.b.pdf" becomes "a.b.pict", then "a.b".
    // Without it, that cut would take ".b" too.
    std::string output = options.output_name.empty()
                             ? cut_extension(absolute_path(cwd, options.input_name)) + ".pict"
                             : absolute_path(cwd, options.output_name);
    return cut_extension(output);
}

std::string page_file_name(const std::string& base, unsigned page_count, unsigned page) {
    if (page_count == 1) return base + ".pict";
    // Unpadded: page 2 of 12 ends in "-2.pict".
    return base + "-" + std::to_string(page) + ".pict";
}

} // namespace vk::quirepix
