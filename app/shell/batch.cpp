#include "app/shell/batch.h"

#include "platform/files/files.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vk {

namespace {

struct Worker {
    pid_t pid = -1;
    int out = -1;      // read end of its standard output
    std::string text;  // what it printed so far
    bool done = false; // reaped, text complete
    bool failed = false;
};

// Starts one worker for file; false when it could not be started.
bool start(Worker& w, const std::string& executable, const std::string& file, bool json) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return false;
    }
    if (pid == 0) {
        // A worker does not outlive the batch that started it.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) _exit(1);
        dup2(fds[1], STDOUT_FILENO);
        const char* argv[] = {executable.c_str(),
                              "--batch",
                              "--worker",
                              json ? "--json" : "--",
                              json ? "--" : file.c_str(),
                              json ? file.c_str() : nullptr,
                              nullptr};
        execv(executable.c_str(), const_cast<char* const*>(argv));
        _exit(127);
    }
    close(fds[1]);
    w.pid = pid;
    w.out = fds[0];
    return true;
}

// Reads what is there; at the end of the output reaps the worker.
void drain(Worker& w, const std::string& file) {
    char buf[65536];
    ssize_t n = ::read(w.out, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (n > 0) {
        w.text.append(buf, std::size_t(n));
        return;
    }
    close(w.out);
    w.out = -1;
    int status = 0;
    while (waitpid(w.pid, &status, 0) < 0 && errno == EINTR) {
    }
    w.done = true;
    if (WIFSIGNALED(status)) {
        w.failed = true;
        w.text += file + ": the conversion ended abnormally (signal " +
                  std::to_string(WTERMSIG(status)) + ").\n";
    } else {
        w.failed = !WIFEXITED(status) || WEXITSTATUS(status) != 0;
        if (WIFEXITED(status) && WEXITSTATUS(status) == 127)
            w.text += file + ": the worker could not be started.\n";
    }
}

} // namespace

int run_parallel_batch(const std::string& executable, const std::vector<std::string>& files,
                       int jobs, const std::string& preamble, bool json) {
    std::fflush(stdout);
    vk::files::write_all(json ? STDERR_FILENO : STDOUT_FILENO, preamble);
    // A reader that goes away must not kill us halfway through the reaping.
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<Worker> workers(files.size());
    std::size_t next = 0, printed = 0;
    int running = 0;
    bool anyFailed = false;
    std::vector<pollfd> fds;
    std::vector<std::size_t> which;
    while (printed < files.size()) {
        while (running < jobs && next < files.size()) {
            Worker& w = workers[next];
            if (start(w, executable, files[next], json)) {
                ++running;
            } else {
                w.done = w.failed = true;
                w.text = files[next] +
                         ": the worker could not be started: " + std::strerror(errno) + ".\n";
            }
            ++next;
        }
        // Each file's text as one piece, in the order given, as soon as the
        // ones before it are out.
        while (printed < files.size() && workers[printed].done) {
            vk::files::write_all(STDOUT_FILENO, workers[printed].text);
            anyFailed = anyFailed || workers[printed].failed;
            std::string().swap(workers[printed].text);
            ++printed;
        }
        if (running == 0) continue;
        fds.clear();
        which.clear();
        for (std::size_t i = printed; i < next; ++i)
            if (workers[i].out >= 0) {
                fds.push_back({workers[i].out, POLLIN, 0});
                which.push_back(i);
            }
        if (poll(fds.data(), nfds_t(fds.size()), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (std::size_t k = 0; k < fds.size(); ++k) {
            if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            Worker& w = workers[which[k]];
            drain(w, files[which[k]]);
            if (w.done) --running;
        }
    }
    return anyFailed ? 1 : 0;
}

} // namespace vk
