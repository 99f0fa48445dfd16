// The search path and Ghostscript library path that every child inherits.
#include "app/runner/toolenv.h"

#include "app/console/output.h"
#include "app/state/state.h"
#include "platform/shellquote/shellquote.h"

#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace vk {

namespace {

// A value over the environment limit is cut at the last ':' that fits, so no
// folder name is ever cut in half into a folder that does not exist.
std::string fit_path_list(std::string value, const char* name) {
    if (value.size() <= kEnvValueMax) return value;
    auto colon = value.rfind(':', kEnvValueMax);
    // With no colon in reach there is no folder boundary to cut at, so the value is cut at
    // kEnvValueMax characters.
    value.resize(colon == std::string::npos ? kEnvValueMax : colon + 1);
    text_printf("%s is longer than %zu characters; the folders after \"%s\" were dropped.\n", name,
                kEnvValueMax, value.c_str());
    return value;
}

} // namespace

// Runs the command through the shell and takes the third word of its output as the version: "GPL
// Ghostscript 9.56.1" gives 9.56, as the number ends at the second dot. Returns 0 when the pipe
// cannot be opened or that word is not a number.
double GetGSversion(const std::string& command) {
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return 0;
    char text[1024];
    std::size_t n = std::fread(text, 1, sizeof text - 1, pipe);
    text[n] = '\0';
    double version = 0;
    if (std::sscanf(text, "%*s %*s %lf", &version) != 1) version = 0;
    pclose(pipe);
    return version;
}

// Puts its folders in front of the PATH it finds, so a second call would repeat them. Only
// children started afterwards inherit the result.
void SetBinaryPath() {
    std::string privateGs = appPath + "/bin/gs";
    struct stat st {};
    bool present = stat(privateGs.c_str(), &st) == 0;
    double version = 0;
    if (!present) {
        if (doDebug) text_printf("%s not found. Using system ghostscript.\n", privateGs.c_str());
    } else {
        version = GetGSversion(shell_quote(privateGs) + " -v");
    }

    const char* inherited = std::getenv("PATH");
    std::string path = contentsPath + "/Resources/bin:";
    if (present) path += appPath + "/bin:";
    path += "/usr/local/bin:/usr/texbin:/sw/bin:";
    path += inherited ? inherited : "";
    // Only the part before the first line break is kept; inherited folders after it are lost.
    if (auto end = path.find_first_of("\n\r"); end != std::string::npos) path.resize(end);
    path = fit_path_list(std::move(path), "PATH");
    setenv("PATH", path.c_str(), 1);
    if (doDebug) text_printf("PATH = %s\n\n", std::getenv("PATH"));

    // Without a private Ghostscript an inherited GS_LIB stays as it was. The version is printed
    // with two decimals, so 9.5 names the folder ghostscript/9.50.
    if (present) {
        char lib[3 * kEnvValueMax + 200];
        std::snprintf(lib, sizeof lib,
                      "%s/ghostscript/%.2lf/lib:%s/ghostscript/%.2lf/Resource:%s/ghostscript/fonts",
                      appPath.c_str(), version, appPath.c_str(), version, appPath.c_str());
        std::string gslib = fit_path_list(lib, "GS_LIB");
        setenv("GS_LIB", gslib.c_str(), 1);
        if (doDebug) text_printf("GS_LIB = %s\n\n", std::getenv("GS_LIB"));
    }

    appPID = std::int32_t(getpid());
}

} // namespace vk
