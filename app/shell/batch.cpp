#include "app/shell/batch.h"

#include "app/console/output.h"
#include "app/conversions/conversions.h"
#include "app/eps/eps.h"
#include "app/menus/opendoc.h"
#include "app/results/render.h"
#include "app/results/results.h"
#include "app/runner/runner.h"
#include "app/state/state.h"
#include "platform/files/files.h"
#include "platform/folders/folders.h"
#include "platform/processes/processes.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vk {

namespace {

using Clock = std::chrono::steady_clock;

// --- stopping ---------------------------------------------------------------
//
// A stop signal only notes itself and wakes the loop that waits; the loop
// does the stopping. SA_RESTART keeps the runner's reads whole; the waits
// poll the pipe.

std::atomic<int> stopSignal{0};
int stopFd[2] = {-1, -1};

void on_stop(int sig) {
    int saved = errno;
    int none = 0;
    stopSignal.compare_exchange_strong(none, sig);
    if (stopFd[1] >= 0) {
        char byte = 1;
        ssize_t ignored = write(stopFd[1], &byte, 1);
        (void)ignored;
    }
    errno = saved;
}

void install_stop_handlers() {
    if (stopFd[0] < 0 && pipe2(stopFd, O_CLOEXEC | O_NONBLOCK) != 0) stopFd[0] = stopFd[1] = -1;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction old {};
        // What the caller ignores (nohup, a background job's SIGINT) stays ignored.
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        struct sigaction sa {};
        sa.sa_handler = on_stop;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        sigaction(sig, &sa, nullptr);
    }
}

bool stopping() {
    return stopSignal.load() != 0;
}

// Ends the process by the signal that stopped it, so that the caller (a
// shell, make) sees what happened; our temporary folder goes first.
[[noreturn]] void die_by_stop_signal() {
    std::fflush(stdout);
    folders::remove_temporary_folder();
    int sig = stopSignal.load();
    signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
    _exit(128 + sig);
}

// Waits until the process group `group` is empty, at most `ms`; then kills
// what is left of it.
void finish_group(pid_t group, int ms) {
    if (group <= 0 || group == getpgrp()) return;
    auto until = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < until) {
        // The group's leader is the script, our child: a zombie would hold
        // the group, so it is reaped here (the runner takes ECHILD as gone).
        waitpid(group, nullptr, WNOHANG);
        if (kill(-group, 0) != 0 && errno == ESRCH) return;
        usleep(10000);
    }
    kill(-group, SIGKILL);
    waitpid(group, nullptr, WNOHANG);
}

// --- progress on a terminal -------------------------------------------------

class Progress {
  public:
    void begin(std::size_t total) {
        total_ = total;
        start_ = Clock::now();
        on_ = isatty(STDERR_FILENO) == 1;
        draw();
    }
    void file_done(bool converted) {
        ++done_;
        if (!converted) ++failed_;
        draw();
    }
    // Redrawn once a second, for the seconds shown.
    void tick() {
        if (on_ && seconds() != shownSeconds_) draw();
    }
    int ms_to_next_tick() const {
        if (!on_) return 250;
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_);
        return int(1000 - ms.count() % 1000) + 1;
    }
    // The line is taken away while something else is written to the terminal.
    void hide() {
        if (on_ && drawn_) write_err("\r\033[K");
        drawn_ = false;
    }
    void show() { draw(); }
    std::size_t done() const { return done_; }
    std::size_t failed() const { return failed_; }

  private:
    long seconds() const {
        return long(
            std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start_).count());
    }
    static void write_err(const std::string& s) { files::write_all(STDERR_FILENO, s); }
    void draw() {
        if (!on_) return;
        shownSeconds_ = seconds();
        write_err("\r" + std::to_string(done_) + "/" + std::to_string(total_) + " done, " +
                  std::to_string(failed_) + " failed, " + std::to_string(shownSeconds_) +
                  " s\033[K");
        drawn_ = true;
    }

    bool on_ = false, drawn_ = false;
    std::size_t total_ = 0, done_ = 0, failed_ = 0;
    long shownSeconds_ = -1;
    Clock::time_point start_;
};

Progress progress;

// A file as the user named it: relative to the working folder when it lies in it.
std::string shown_name(const std::string& path) {
    std::string name = path;
    if (char* cwd = getcwd(nullptr, 0)) {
        std::string prefix = std::string(cwd) + "/";
        std::free(cwd);
        if (prefix != "//" && name.compare(0, prefix.size(), prefix) == 0)
            name.erase(0, prefix.size());
    }
    return name;
}

// "50 files: 48 converted, 2 failed: a.eps, b.eps", and what a stop left undone.
void print_summary(const std::vector<std::string>& files, const std::vector<int>& verdicts) {
    std::size_t converted = 0, notStarted = 0;
    std::vector<std::string> failed;
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (verdicts[i] == 0)
            ++converted;
        else if (verdicts[i] == 1)
            failed.push_back(shown_name(files[i]));
        else
            ++notStarted;
    }
    std::string line = std::to_string(files.size()) + (files.size() == 1 ? " file: " : " files: ") +
                       std::to_string(converted) + " converted";
    if (!failed.empty()) {
        line += ", " + std::to_string(failed.size()) + " failed: ";
        // The first few by name: the console above has them all.
        constexpr std::size_t kNamed = 10;
        for (std::size_t i = 0; i < failed.size() && i < kNamed; ++i)
            line += (i ? ", " : "") + failed[i];
        if (failed.size() > kNamed)
            line += " and " + std::to_string(failed.size() - kNamed) + " more";
    }
    if (notStarted) line += "; stopped, " + std::to_string(notStarted) + " not converted";
    progress.hide();
    files::write_all(STDERR_FILENO, line + "\n");
}

// --json: standard output gets one JSON line a file, and the console's
// text goes to standard error instead.
bool jsonLines = false;

int text_fd() {
    return jsonLines ? STDERR_FILENO : STDOUT_FILENO;
}

// Writes a file's console text (and its JSON line) without breaking the
// progress line.
void print_text(const std::string& text, const std::string& json = {}) {
    if (text.empty() && json.empty()) return;
    std::fflush(stdout);
    progress.hide();
    files::write_all(text_fd(), text);
    files::write_all(STDOUT_FILENO, json);
    progress.show();
}

// The serial of the newest record, to tell a record of the next file's run
// from an older one.
std::uint64_t last_serial() {
    const auto& records = results::records();
    return records.empty() ? 0 : records.back().serial;
}

// The JSON line of one file: its run's record, or, when no run came of it
// (refused before one), a failed one with the console's line.
std::string json_of(const std::string& file, std::uint64_t before, bool converted,
                    const std::string& text) {
    results::Record r;
    if (last_serial() > before) {
        r = results::records().back();
    } else {
        r.input = file;
        r.output = derive_output(file, ".pdf");
        r.verdict = results::Verdict::failed;
        const std::string said = text.substr(0, text.find('\n'));
        r.error = said.empty() ? "it was not converted" : said;
    }
    if (r.verdict == results::Verdict::done && !converted) {
        r.verdict = results::Verdict::failed;
        r.error = "no PDF was made";
    }
    if (const std::string shown = results::shown_file(r); !shown.empty())
        results::measure_pdf(shown, &r.measure.width, &r.measure.height, &r.measure.pages);
    return results::json_line(r) + "\n";
}

// --- the serial batch and the worker ----------------------------------------

// The runner's wait for a batch: as the default one, and a stop signal
// cancels the run (the script's group and its tool stopped).
pid_t stoppedGroup = 0;

void batch_wait() {
    bool cancelled = false;
    while (!wait_over()) {
        if (stopping() && !cancelled) {
            stoppedGroup = pid_t(running_script_pid());
            cancel_from_console();
            cancelled = true;
            continue;
        }
        // A figure that could not be read whole is never ended for
        // Ghostscript; the run fails once its Ghostscript is stopped.
        if (eps_feed_failed())
            if (pid_t gs = processes::find_descendant(pid_t(running_script_pid()), "gs"))
                kill(gs, SIGKILL);
        pollfd pfd[4] = {{completion_fd(), POLLIN, 0},
                         {script_exit_fd(), POLLIN, 0},
                         {stopFd[0], POLLIN, 0},
                         {eps_feed_failed() ? -1 : eps_feed_fd(), POLLIN, 0}};
        if (poll(pfd, 4, std::min(250, progress.ms_to_next_tick())) > 0 &&
            (pfd[0].revents & POLLIN))
            drain_completion();
        progress.tick();
    }
}

// After a stop: what the cancelled run left must be gone before we go.
void finish_stopped_run() {
    finish_group(stoppedGroup, 2000);
    stoppedGroup = 0;
}

// Converts one file as an opened document; true when a PDF came of it.
bool convert_one(const std::string& file) {
    std::string out = derive_output(file, ".pdf");
    struct stat before {};
    bool had = stat(out.c_str(), &before) == 0;
    queue_documents({file});
    if (numberOfJobs == 0) return false;
    doOpenDoc();
    struct stat after {};
    bool made =
        stat(out.c_str(), &after) == 0 && (!had || after.st_mtim.tv_sec != before.st_mtim.tv_sec ||
                                           after.st_mtim.tv_nsec != before.st_mtim.tv_nsec);
    return !last_run_failed() && made;
}

// The console's text with its line ends as standard output wants them.
std::string with_line_feeds(std::string text) {
    for (char& c : text)
        if (c == '\r') c = '\n';
    return text;
}

// What batch_console_text() gives, taken out of the console (left empty).
std::string take_console_text() {
    return with_line_feeds(console::take());
}

// Reads one NUL-terminated name from standard input; false at its end or
// on a stop.
bool next_name(std::string& pending, std::string& name) {
    for (;;) {
        if (auto nul = pending.find('\0'); nul != std::string::npos) {
            name = pending.substr(0, nul);
            pending.erase(0, nul + 1);
            return true;
        }
        pollfd pfd[2] = {{STDIN_FILENO, POLLIN, 0}, {stopFd[0], POLLIN, 0}};
        if (stopping()) return false;
        if (poll(pfd, 2, -1) < 0 && errno != EINTR) return false;
        if (stopping()) return false;
        if (!(pfd[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buf[4096];
        ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return false;
        pending.append(buf, std::size_t(n));
    }
}

// --- a batch killed outright ------------------------------------------------
//
// SIGKILL leaves a batch no moment to stop its run: the script would go on
// (its tool's end is what lets its trap of our stop run) and put its output
// in place. A watcher started with the batch, in a process group of its
// own, waits for the end of a pipe only the batch holds; when the batch is
// gone before it said so, the watcher does what a stop does to every run of
// it still going (their scripts' claims name the batch, or one of its
// workers, which the batch names to the watcher as it starts them: a kill
// of the batch's whole process group takes the workers too), and removes
// the temporary folders left.

std::string claim_of(pid_t pid);
void stop_left(const std::vector<pid_t>& left);

int watchFd = -1;
pid_t watcher = 0;

// The processes whose claim is one of the batch's or its workers', whose
// pids they were.
std::vector<pid_t> runs_of(const std::vector<pid_t>& batch) {
    std::vector<pid_t> found;
    std::vector<std::string> marks;
    for (pid_t b : batch)
        marks.push_back("/claim-" + std::to_string(b) + "-");
    for (pid_t pid : processes::all_processes()) {
        if (pid == getpid()) continue;
        const std::string claim = claim_of(pid);
        if (claim.empty()) continue;
        for (const std::string& mark : marks)
            if (claim.find(mark) != std::string::npos) {
                found.push_back(pid);
                break;
            }
    }
    return found;
}

// What the batch says to its watcher: "w" and a worker's pid as it starts
// one, "x" at its own end.
constexpr char kWorkerSaid = 'w', kEndSaid = 'x';

void start_watcher() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    const pid_t batch = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[1]);
        setpgid(0, 0);
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT})
            signal(sig, SIG_IGN);
        // Nothing of the batch's stays open here but the pipe's end: the
        // batch does not wait for us, and whoever reads what it was given
        // must see the end of that when the batch ends.
        int told = fds[0];
        if (told != 3 && dup2(told, 3) == 3) told = 3;
        close_range(unsigned(told) + 1, ~0u, 0);
        if (int null = open("/dev/null", O_RDWR | O_CLOEXEC); null >= 0) {
            for (int fd : {0, 1, 2})
                if (fd != told) dup2(null, fd);
            if (null > 2) close(null);
        }
        std::vector<pid_t> watched = {batch};
        std::string said;
        bool ended = false;
        char buf[512];
        for (;;) {
            const ssize_t got = read(told, buf, sizeof buf);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            said.append(buf, std::size_t(got));
            std::size_t at = 0;
            for (std::size_t nl; (nl = said.find('\n', at)) != std::string::npos; at = nl + 1) {
                if (said[at] == kEndSaid) ended = true;
                if (said[at] == kWorkerSaid)
                    watched.push_back(pid_t(std::strtol(said.c_str() + at + 1, nullptr, 10)));
            }
            said.erase(0, at);
        }
        if (!ended) {
            // Workers that outlived the batch were told of its end and stop
            // their own runs: they are left to it a moment, so that a script
            // is not told twice.
            for (auto until = Clock::now() + std::chrono::seconds(3); Clock::now() < until;) {
                bool any = false;
                for (std::size_t i = 1; i < watched.size(); ++i)
                    any = any || !processes::has_ended(watched[i]);
                if (!any) break;
                usleep(10000);
            }
            // A run that was just starting has its claim a moment later.
            for (int round = 0; round < 3; ++round) {
                std::vector<pid_t> left = runs_of(watched);
                if (left.empty()) break;
                stop_left(left);
            }
            std::string parent;
            if (folders::temporary_parent(parent)) folders::remove_stale_temporary_folders(parent);
        }
        _exit(0); // never the batch's exit handlers: its folder is not ours
    }
    close(fds[0]);
    if (pid < 0) {
        close(fds[1]);
        return;
    }
    watchFd = fds[1];
    watcher = pid;
}

// A worker's pid, for the watcher.
void watch_worker(pid_t worker) {
    if (watchFd >= 0) files::write_all(watchFd, kWorkerSaid + std::to_string(worker) + "\n");
}

// The batch ends by itself: the watcher is told so, and exits on its own.
// Told, it does nothing more, and it keeps none of the batch's descriptors
// open, so the batch need not wait for it: its wake-up and exit were a good
// part of a short batch's end.
void end_watcher() {
    if (watcher <= 0) return;
    files::write_all(watchFd, std::string(1, kEndSaid) + "\n");
    close(watchFd);
    watchFd = -1;
    watcher = 0;
}

int run_worker() {
    // Its own start-up is the batch's, printed already: only what each file
    // adds is sent.
    console::clear();
    std::string pending, name;
    bool anyFailed = false;
    while (next_name(pending, name)) {
        const std::uint64_t before = last_serial();
        bool converted = convert_one(name);
        bool stopped = stopping();
        if (stopped) finish_stopped_run();
        anyFailed = anyFailed || !converted;
        std::string text = take_console_text();
        // With --json, the file's JSON line follows its text, its length
        // given third.
        const std::string json =
            jsonLines && !stopped ? json_of(name, before, converted, text) : "";
        const std::string header = std::string(stopped     ? "2 "
                                               : converted ? "0 "
                                                           : "1 ") +
                                   std::to_string(text.size()) +
                                   (jsonLines ? " " + std::to_string(json.size()) : "") + "\n";
        if (files::write_all(STDOUT_FILENO, header) != 0 ||
            files::write_all(STDOUT_FILENO, text) != 0 ||
            files::write_all(STDOUT_FILENO, json) != 0)
            break;
        if (stopping()) break;
    }
    if (stopping()) die_by_stop_signal();
    return anyFailed ? 1 : 0;
}

} // namespace

void queue_documents(const std::vector<std::string>& files) {
    for (const std::string& f : files) {
        if (f.size() + 1 > kJobPathSize) {
            text_printf("%s: the path is longer than %zu characters; it was not opened.\n",
                        f.c_str(), kJobPathSize - 1);
            continue;
        }
        myJobs.push_back(f);
    }
    numberOfJobs = std::int32_t(myJobs.size());
}

std::string batch_console_text(std::size_t from) {
    return with_line_feeds(console::document().substr(from));
}

int run_batch(const std::vector<std::string>& files, bool worker, bool json) {
    jsonLines = json;
    if (json) results::start_recording();
    install_stop_handlers();
    set_wait_hooks({batch_wait});
    // Our wait watches the feed of a piped figure.
    pipedPreparations = true;
    if (worker) return run_worker();
    start_watcher();

    progress.begin(files.size());
    // -1: not converted, the batch was stopped first.
    std::vector<int> verdicts(files.size(), -1);
    for (std::size_t i = 0; i < files.size() && !stopping(); ++i) {
        const std::uint64_t before = last_serial();
        bool converted = convert_one(files[i]);
        std::string json;
        if (stopping()) {
            finish_stopped_run();
        } else {
            verdicts[i] = converted ? 0 : 1;
            progress.file_done(converted);
        }
        // Taken out of the console, not copied: a document that prints a
        // lot is held once.
        const std::string text = take_console_text();
        if (jsonLines && verdicts[i] >= 0) json = json_of(files[i], before, converted, text);
        print_text(text, json);
        console::clear();
    }
    print_summary(files, verdicts);
    end_watcher();
    if (stopping()) die_by_stop_signal();
    for (int v : verdicts)
        if (v != 0) return 1;
    return 0;
}

// --- the parallel batch -----------------------------------------------------

namespace {

struct Worker {
    pid_t pid = -1;
    int in = -1;  // write end of its standard input
    int out = -1; // read end of its standard output
    std::string received;
    long file = -1; // the file it converts, -1: idle
    bool reaped = false;
    int status = 0;
};

struct Result {
    bool ready = false;
    int verdict = -1; // 0 converted, 1 failed, -1 not converted (a stop)
    std::string text;
    std::string json; // its JSON line, with --json
};

void close_fd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

bool start_worker(Worker& w, const std::string& executable) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return false;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return false;
    }
    const pid_t parent = getpid();
    const char* argv[] = {executable.c_str(), "--batch", "--worker", jsonLines ? "--json" : nullptr,
                          nullptr};
    pid_t pid = fork();
    if (pid == 0) {
        // A worker does not outlive the batch that started it.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) _exit(1);
        signal(SIGPIPE, SIG_DFL); // as a serial batch has it
        dup2(in[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        execv(executable.c_str(), const_cast<char* const*>(argv));
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    if (pid < 0) {
        close(in[1]);
        close(out[0]);
        return false;
    }
    // Before it has a file to start a run for.
    watch_worker(pid);
    w = {};
    w.pid = pid;
    w.in = in[1];
    w.out = out[0];
    return true;
}

// Our children that are not workers: what the subreaper role brought us from
// a worker that died, its scripts and their tools.
std::vector<pid_t> orphans(const std::vector<Worker>& workers) {
    std::vector<pid_t> found;
    const pid_t self = getpid();
    for (pid_t pid : processes::all_processes()) {
        if (pid == watcher || processes::parent_of(pid) != self) continue;
        bool isWorker = false;
        for (const Worker& w : workers)
            isWorker = isWorker || (w.pid == pid && !w.reaped);
        if (!isWorker) found.push_back(pid);
    }
    return found;
}

// The claim file a script of ours (or its tool) was started with, "" when
// none: taking it (as a cancel does) means the script can no longer put its
// output in place.
std::string claim_of(pid_t pid) {
    std::string environ;
    int fd = open(("/proc/" + std::to_string(pid) + "/environ").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    char buf[8192];
    ssize_t got;
    while (environ.size() < (1u << 20) && (got = read(fd, buf, sizeof buf)) > 0)
        environ.append(buf, std::size_t(got));
    close(fd);
    const std::string key = std::string("VELLUMKIT_CLAIM=");
    for (std::size_t at = 0; at < environ.size();) {
        std::size_t end = environ.find('\0', at);
        if (end == std::string::npos) end = environ.size();
        if (environ.compare(at, key.size(), key) == 0)
            return environ.substr(at + key.size(), end - at - key.size());
        at = end + 1;
    }
    return {};
}

// Made exclusively, as the runner's cancel makes it: whoever makes it first
// decides whether the output is published.
void take_claim_of(pid_t pid) {
    const std::string claim = claim_of(pid);
    if (claim.empty()) return;
    const int fd = open(claim.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) close(fd);
}

// Stops runs left without their batch: each one's output claimed, its
// process group told to stop, then killed, and reaped when it is ours.
void stop_left(const std::vector<pid_t>& left) {
    if (left.empty()) return;
    // Every claim first: a feeder stopped before its script's output is
    // claimed would hand Ghostscript a cut figure to publish.
    for (pid_t p : left)
        take_claim_of(p);
    std::vector<pid_t> groups;
    for (pid_t p : left) {
        pid_t g = getpgid(p);
        if (g > 0 && g != getpgrp()) {
            groups.push_back(g);
            kill(-g, SIGTERM);
        }
        kill(p, SIGTERM);
    }
    for (pid_t g : groups)
        finish_group(g, 1000);
    for (pid_t p : left) {
        kill(p, SIGKILL);
        waitpid(p, nullptr, 0);
    }
}

// Stops what a dead worker left running.
void stop_orphans(const std::vector<Worker>& workers) {
    stop_left(orphans(workers));
}

// Reaps every child that has exited: a worker's status is kept for its
// end of output, anything else (an orphan that ended) is let go.
void reap_children(std::vector<Worker>& workers) {
    for (;;) {
        int status = 0;
        pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid <= 0) return;
        for (Worker& w : workers)
            if (w.pid == pid && !w.reaped) {
                w.reaped = true;
                w.status = status;
            }
    }
}

std::string abnormal_end(const std::string& file, int status) {
    if (WIFSIGNALED(status))
        return file + ": the conversion ended abnormally (signal " +
               std::to_string(WTERMSIG(status)) + ").\n";
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127)
        return file + ": the worker could not be started.\n";
    return file + ": the conversion ended abnormally (exit status " +
           std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + ").\n";
}

// Takes the complete records out of what the worker sent.
void take_records(Worker& w, std::vector<Result>& results) {
    for (;;) {
        std::size_t nl = w.received.find('\n');
        if (nl == std::string::npos || w.file < 0) return;
        char* end = nullptr;
        int status = int(std::strtol(w.received.c_str(), &end, 10));
        std::size_t length = std::strtoull(end, &end, 10);
        std::size_t jsonLength = jsonLines ? std::strtoull(end, nullptr, 10) : 0;
        const std::size_t whole = nl + 1 + length + jsonLength;
        if (w.received.size() < whole) {
            // Room for the whole record at once, rather than doubling up to it.
            if (whole < (std::size_t(1) << 34)) w.received.reserve(whole);
            return;
        }
        Result& r = results[std::size_t(w.file)];
        r.json = w.received.substr(nl + 1 + length, jsonLength);
        std::string rest = w.received.substr(whole);
        // The text is what was received, moved, not copied.
        w.received.resize(nl + 1 + length);
        w.received.erase(0, nl + 1);
        r.text = std::move(w.received);
        w.received = std::move(rest);
        r.verdict = status == 0 ? 0 : status == 1 ? 1 : -1;
        r.ready = true;
        w.file = -1;
    }
}

} // namespace

int run_parallel_batch(const std::string& executable, const std::vector<std::string>& files,
                       int jobs, const std::string& preamble, bool json) {
    jsonLines = json;
    install_stop_handlers();
    std::fflush(stdout);
    files::write_all(text_fd(), preamble);
    // A reader that goes away must not kill us halfway through the reaping.
    std::signal(SIGPIPE, SIG_IGN);
    // What a worker that dies leaves running comes to us, to be stopped.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    start_watcher();

    const std::size_t n = files.size();
    std::vector<Result> results(n);
    std::vector<Worker> workers(std::size_t(std::min<std::size_t>(std::size_t(jobs), n)));
    std::size_t next = 0, printed = 0;
    bool forwarded = false, deadWorker = false;
    progress.begin(n);

    auto assign = [&](Worker& w) {
        std::string name = files[next] + '\0';
        if (files::write_all(w.in, name) != 0) return false;
        w.file = long(next++);
        return true;
    };

    for (;;) {
        if (stopping() && !forwarded) {
            forwarded = true;
            for (Worker& w : workers)
                if (w.pid > 0 && !w.reaped) kill(w.pid, SIGTERM);
        }
        // Work for every worker that has none; a worker with nothing left
        // to do is told so by the end of its input.
        for (Worker& w : workers) {
            bool alive = w.pid > 0 && w.out >= 0;
            if (!alive && next < n && !stopping()) {
                if (!start_worker(w, executable)) {
                    results[next].text =
                        files[next] + ": the worker could not be started: " + std::strerror(errno) +
                        ".\n";
                    results[next].verdict = 1;
                    results[next].ready = true;
                    ++next;
                    continue;
                }
                alive = true;
            }
            if (alive && w.file < 0 && w.in >= 0) {
                if (next < n && !stopping()) {
                    if (!assign(w)) close_fd(w.in);
                } else {
                    close_fd(w.in);
                }
            }
        }
        // Each file's text in one piece, in the order given, once the ones
        // before it are out.
        while (printed < n && results[printed].ready) {
            Result& r = results[printed];
            print_text(r.text, r.json);
            std::string().swap(r.text);
            if (r.verdict >= 0) progress.file_done(r.verdict == 0);
            ++printed;
        }
        bool anyAlive = false;
        for (const Worker& w : workers)
            anyAlive = anyAlive || w.out >= 0;
        if (!anyAlive) {
            if (next >= n || stopping()) break;
            continue;
        }

        std::vector<pollfd> fds;
        std::vector<Worker*> which;
        for (Worker& w : workers)
            if (w.out >= 0) {
                fds.push_back({w.out, POLLIN, 0});
                which.push_back(&w);
            }
        fds.push_back({stopFd[0], POLLIN, 0});
        if (poll(fds.data(), nfds_t(fds.size()), progress.ms_to_next_tick()) < 0 && errno != EINTR)
            break;
        progress.tick();
        for (std::size_t k = 0; k + 1 < fds.size(); ++k) {
            if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            Worker& w = *which[k];
            char buf[65536];
            ssize_t got = read(w.out, buf, sizeof buf);
            if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (got > 0) {
                w.received.append(buf, std::size_t(got));
                take_records(w, results);
                continue;
            }
            // End of its output: it has gone, or is going.
            close_fd(w.out);
            close_fd(w.in);
            while (!w.reaped) {
                int status = 0;
                pid_t r = waitpid(w.pid, &status, 0);
                if (r == w.pid) {
                    w.reaped = true;
                    w.status = status;
                } else if (r < 0 && errno != EINTR) {
                    w.reaped = true; // reaped with the orphans already
                }
            }
            bool abnormal = !(WIFEXITED(w.status) && WEXITSTATUS(w.status) <= 1);
            if (abnormal || w.file >= 0) {
                // Its runs must be stopped before the file is reported.
                deadWorker = true;
                stop_orphans(workers);
            }
            if (w.file >= 0) {
                Result& r = results[std::size_t(w.file)];
                if (!stopping()) {
                    r.text = abnormal_end(files[std::size_t(w.file)], w.status);
                    r.verdict = 1;
                    r.ready = true;
                }
                w.file = -1;
            }
            w.pid = -1;
        }
        reap_children(workers);
    }

    reap_children(workers);
    stop_orphans(workers);
    if (deadWorker) {
        // A killed worker could not remove its temporary folder.
        std::string parent;
        if (folders::temporary_parent(parent)) folders::remove_stale_temporary_folders(parent);
    }
    // After a stop, what was done, in order, the files not done left out.
    std::vector<int> verdicts(n, -1);
    for (std::size_t i = 0; i < n; ++i) {
        if (!results[i].ready) continue;
        if (i >= printed) print_text(results[i].text, results[i].json);
        verdicts[i] = results[i].verdict;
    }
    print_summary(files, verdicts);
    end_watcher();
    if (stopping()) die_by_stop_signal();
    for (int v : verdicts)
        if (v != 0) return 1;
    return 0;
}

} // namespace vk
