#include "tools/quirepix/temporaries.h"

#include "platform/processes/processes.h"

#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace vk::quirepix::temporaries {

namespace {

std::mutex registry;
// Never destroyed: the signal's thread may walk it while the process exits.
std::set<std::string>& names() {
    static auto* live = new std::set<std::string>;
    return *live;
}

sigset_t stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    return set;
}

constexpr char kStem[] = ".quirepix-";
// The shared writer's random part after the prefix.
constexpr std::size_t kRandomLength = 8;

unsigned long long start_time(pid_t pid) {
    return processes::stat_field(pid, 22);
}

// Digits up to the separator at *text, which is passed; false when there
// are none or the number does not fit.
bool read_number(const char*& text, char separator, unsigned long long& value) {
    const char* p = text;
    value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        if (value > (~0ull - 9) / 10) return false;
        value = value * 10 + unsigned(*p - '0');
    }
    if (p == text || *p != separator) return false;
    text = p + 1;
    return true;
}

// pid and start time from a temporary's name of this process's form.
bool parse_name(const char* name, pid_t& pid, unsigned long long& start) {
    if (std::strncmp(name, kStem, sizeof kStem - 1) != 0) return false;
    const char* p = name + sizeof kStem - 1;
    unsigned long long number = 0;
    if (!read_number(p, '-', number) || number == 0 || number > 0x7FFFFFFF) return false;
    if (!read_number(p, '-', start)) return false;
    if (std::strlen(p) != kRandomLength) return false;
    for (; *p; ++p)
        if (!((*p >= 'a' && *p <= 'z') || (*p >= '0' && *p <= '9'))) return false;
    pid = pid_t(number);
    return true;
}

} // namespace

const std::string& prefix() {
    static const std::string made = std::string(kStem) + std::to_string(::getpid()) + "-" +
                                    std::to_string(start_time(::getpid())) + "-";
    return made;
}

int remove_stale(const std::string& folder) {
    // Without /proc every process would look gone.
    if (start_time(::getpid()) == 0) return 0;
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return 0;
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return 0;
    }
    int removed = 0;
    while (const dirent* entry = ::readdir(dir)) {
        pid_t pid = 0;
        unsigned long long start = 0;
        if (!parse_name(entry->d_name, pid, start)) continue;
        if (start_time(pid) == start) continue; // that process is still running
        struct stat st {};
        if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
            st.st_uid == ::getuid() && ::unlinkat(fd, entry->d_name, 0) == 0)
            ++removed;
    }
    ::closedir(dir); // closes fd
    return removed;
}

void install() {
    const sigset_t set = stop_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set] {
        int sig = 0;
        if (sigwait(&set, &sig) != 0) return;
        // Held to the end: no worker registers a new temporary meanwhile.
        registry.lock();
        for (const std::string& name : names())
            ::unlink(name.c_str());
        std::signal(sig, SIG_DFL);
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        std::raise(sig);
        ::_exit(128 + sig);
    }).detach();
}

bool open(files::AtomicFile& file) {
    std::lock_guard<std::mutex> hold(registry);
    if (!file.open(nullptr)) return false;
    names().insert(file.temp_path());
    return true;
}

void forget(const std::string& path) {
    if (path.empty()) return;
    std::lock_guard<std::mutex> hold(registry);
    names().erase(path);
}

} // namespace vk::quirepix::temporaries
