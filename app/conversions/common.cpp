#include "app/conversions/common.h"

#include "app/console/output.h"
#include "app/conversions/conversions.h"
#include "app/runner/guard.h"
#include "app/runner/runner.h"
#include "app/settings/settings.h"
#include "app/state/state.h"
#include "platform/files/files.h"
#include "platform/shellquote/shellquote.h"

#include <sys/stat.h>
#include <unistd.h>

namespace vk {

std::string derive_output(const std::string& input, const char* ext) {
    // Only the file's own name is cut: "/x.y/fig" becomes "/x.y/fig.pdf",
    // beside the input, never "/x.pdf" in another folder.
    return files::without_extension(input) + ext;
}

namespace {

// The subcommands of the conversion script that run Ghostscript, which
// takes GS_OPTIONS from the environment before its own arguments.
constexpr std::string_view kGhostscriptSubcommands[] = {
    "ps2pdf",  "pdf2pdf", "pdfmerge", "pdf2ps",   "ps2ascii",
    "eps2eps", "pdf2dsc", "ps2eps",   "eps2tiff", "eps2pnm",
};

bool runs_ghostscript(std::string_view call) {
    constexpr std::string_view kScript = "gs.script ";
    if (call.substr(0, kScript.size()) != kScript) return false;
    call.remove_prefix(kScript.size());
    const std::string_view sub = call.substr(0, call.find(' '));
    for (std::string_view s : kGhostscriptSubcommands)
        if (s == sub) return true;
    return false;
}

} // namespace

bool set_command(std::string call, std::string output) {
    if (runs_ghostscript(call) && !check_gs_environment()) return false;
    if (call.size() + 1 + 2 > kCommandSize) {
        text_printf("The command is too long to run (%zu characters; at most %zu fit).\n",
                    call.size(), kCommandSize - 3);
        return false;
    }
    command_line = std::move(call);
    expect_output(std::move(output));
    return true;
}

bool set_file(std::string& dest, std::string_view path, const char* what) {
    if (set_limited(dest, path, kFileSize)) return true;
    text_printf("The %s path is too long (%zu characters; at most %zu fit): %.*s\n", what,
                path.size(), kFileSize - 1, int(std::min<std::size_t>(path.size(), 200)),
                path.data());
    return false;
}

std::optional<std::string> gs_options(const char* key, const char* fallback) {
    std::string options = get_string(key).value_or(fallback);
    if (!check_gs_options(options)) return std::nullopt;
    return options;
}

bool output_allowed(const std::string& input, const std::string& output, const char* kind) {
    if (files::same_file(input, output)) {
        text_printf("Not converting %s: the %s would replace the file itself.\n", input.c_str(),
                    kind);
        return false;
    }
    // A link in the output's place is replaced, not written through, so only
    // a file there counts. Root may write anything; a file that no one may
    // write is still the user's way of saying it must stay.
    struct stat st {};
    if (lstat(output.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ((st.st_mode & 0222) == 0 || access(output.c_str(), W_OK) != 0)) {
        text_printf("Not converting %s: %s is read-only; it was left as it is.\n", input.c_str(),
                    output.c_str());
        return false;
    }
    return true;
}

bool flag_not_zero(const char* key) {
    auto v = get_string(key);
    return v && !v->empty() && (*v)[0] != '0';
}

bool flag_one(const char* key) {
    auto v = get_string(key);
    return v && !v->empty() && (*v)[0] == '1';
}

std::string script_call(const char* sub, std::initializer_list<std::string_view> args) {
    std::string call = std::string("gs.script ") + sub + " " + std::to_string(appPID);
    for (std::string_view a : args) {
        call += ' ';
        call += shell_quote(a);
    }
    return call;
}

} // namespace vk
