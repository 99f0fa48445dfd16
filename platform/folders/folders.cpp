#include "platform/folders/folders.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vk::folders {

namespace {

bool absolute_env(const char* name, std::string& out) {
    const char* v = std::getenv(name);
    if (!v || v[0] != '/') return false;
    out = v;
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return true;
}

std::string home() {
    std::string h;
    if (absolute_env("HOME", h)) return h;
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "/";
}

} // namespace

bool temporary_folder(std::string& path, std::string* error) {
    std::string base;
    if (absolute_env("XDG_RUNTIME_DIR", base)) {
        path = base + "/vellumkit";
    } else {
        if (!absolute_env("TMPDIR", base)) base = "/tmp";
        path = base + "/vellumkit-" + std::to_string(getuid());
    }
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        if (error) *error = "cannot create " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st{};
    if (lstat(path.c_str(), &st) != 0) {
        if (error) *error = "cannot examine " + path + ": " + std::strerror(errno);
        return false;
    }
    if (S_ISLNK(st.st_mode)) {
        if (error) *error = path + " is a symbolic link; refusing to use it";
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        if (error) *error = path + " is not a folder; refusing to use it";
        return false;
    }
    if (st.st_uid != getuid()) {
        if (error) *error = path + " belongs to another user; refusing to use it";
        return false;
    }
    if ((st.st_mode & 077) != 0) {
        if (error) *error = path + " is open to other users; refusing to use it";
        return false;
    }
    return true;
}

std::string preferences_folder() {
    std::string dir;
    if (!absolute_env("XDG_CONFIG_HOME", dir)) dir = home() + "/.config";
    mkdir(dir.c_str(), 0700); // an existing folder is fine; failure shows at first use
    return dir;
}

std::string executable_path() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    return std::string(buf, std::size_t(n));
}

std::uint32_t ticks() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    std::uint64_t t = std::uint64_t(ts.tv_sec) * 60 + std::uint64_t(ts.tv_nsec) * 60 / 1000000000;
    return std::uint32_t(t);
}

} // namespace vk::folders
