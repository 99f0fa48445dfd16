#include "tools/quirepix/temporaries.h"

#include <csignal>
#include <mutex>
#include <pthread.h>
#include <set>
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

} // namespace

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
