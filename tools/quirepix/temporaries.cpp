#include "tools/quirepix/temporaries.h"

#include "platform/processes/processes.h"

#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <set>
#include <string_view>
#include <sys/stat.h>
#include <sys/vfs.h>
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

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// The number text's digits spell; false when there are none, or anything
// else, or it does not fit.
bool to_number(std::string_view text, unsigned long long& value) {
    if (text.empty()) return false;
    value = 0;
    for (char c : text) {
        if (!is_digit(c) || value > (~0ull - 9) / 10) return false;
        value = value * 10 + unsigned(c - '0');
    }
    return true;
}

// Cuts "-<digits>" off the end of text into value.
bool cut_number(std::string_view& text, unsigned long long& value) {
    const std::size_t dash = text.rfind('-');
    if (dash == std::string_view::npos || !to_number(text.substr(dash + 1), value)) return false;
    text = text.substr(0, dash);
    return true;
}

// A temporary's name: ".quirepix-[<host>-]<pid>-<start>-<random>", read
// from the end, since a host's name may hold '-' and digits. host is empty
// for the names of earlier builds, which had none.
struct Name {
    std::string_view host;
    pid_t pid = 0;
    unsigned long long start = 0;
};

bool parse_name(std::string_view name, Name& parsed) {
    if (name.substr(0, sizeof kStem - 1) != kStem) return false;
    // From the stem's own '-', which leads the first part.
    std::string_view rest = name.substr(sizeof kStem - 2);
    if (rest.size() < kRandomLength + 2 || rest[rest.size() - kRandomLength - 1] != '-')
        return false;
    for (char c : rest.substr(rest.size() - kRandomLength))
        if (!((c >= 'a' && c <= 'z') || is_digit(c))) return false;
    rest.remove_suffix(kRandomLength + 1);
    unsigned long long pid = 0;
    if (!cut_number(rest, parsed.start) || !cut_number(rest, pid) || pid == 0 || pid > 0x7FFFFFFF)
        return false;
    parsed.pid = pid_t(pid);
    // What is left is "" (a name of an earlier build) or "-<host>".
    parsed.host = rest.empty() ? rest : rest.substr(1);
    return rest.empty() || parsed.host.size() > 0;
}

// File systems that only this machine mounts: a temporary there is one of
// its own processes'. Network file systems and anything unknown are not.
bool local_file_system(int fd) {
    struct statfs fs {};
    if (::fstatfs(fd, &fs) != 0) return false;
    switch (static_cast<unsigned long>(fs.f_type)) {
    case 0xEF53:     // ext2, ext3, ext4
    case 0x58465342: // XFS
    case 0x9123683E: // Btrfs
    case 0x01021994: // tmpfs
    case 0x794C7630: // overlayfs (its layers are local)
    case 0xF2F52010: // F2FS
    case 0x2FC12FC1: // ZFS
    case 0x4d44:     // FAT
    case 0x2011BAB0: // exFAT
        return true;
    default:
        return false;
    }
}

} // namespace

const std::string& host_part() {
    static const std::string made = [] {
        char name[256] = {};
        if (::gethostname(name, sizeof name - 1) != 0 || !name[0]) return std::string("unnamed");
        std::string host = name;
        for (char& c : host)
            if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '.' ||
                  c == '-' || c == '_'))
                c = '_';
        return host;
    }();
    return made;
}

const std::string& prefix() {
    static const std::string made = std::string(kStem) + host_part() + "-" +
                                    std::to_string(::getpid()) + "-" +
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
    int local = -1; // looked up at the first name of an earlier build
    while (const dirent* entry = ::readdir(dir)) {
        Name name;
        if (!parse_name(entry->d_name, name)) continue;
        if (name.host.empty()) {
            if (local < 0) local = local_file_system(fd);
            if (!local) continue;
        } else if (name.host != host_part()) {
            continue; // another machine's, alive or not
        }
        if (start_time(name.pid) == name.start) continue; // that process is still running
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
    if (file.open_unnamed()) return true;
    std::lock_guard<std::mutex> hold(registry);
    if (!file.open(nullptr)) return false;
    names().insert(file.temp_path());
    return true;
}

bool name(files::AtomicFile& file) {
    std::lock_guard<std::mutex> hold(registry);
    const bool had_name = !file.temp_path().empty();
    if (!file.name(nullptr)) return false;
    if (!had_name) names().insert(file.temp_path());
    return true;
}

void forget(const std::string& path) {
    if (path.empty()) return;
    std::lock_guard<std::mutex> hold(registry);
    names().erase(path);
}

} // namespace vk::quirepix::temporaries
