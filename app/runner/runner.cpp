// The script runner and the run protocol.
//
// States of one run (the flags live in app/state/state.h):
//
//        idle  ---- start_and_wait() ---->  started
//   (inRun=0)       inRun=1 inScript=1      |  script_completed()  (SIGUSR1, Done)
//                   userCancel=0            |  cancel_*()          (userCancel=1)
//                                           |  spawn failed / script gone
//                                           v
//                                       completed (inScript=0)
//                                           |  the script's exit (or a cancel)
//                                           v
//                                        settled
//                                           |  CopyWorksheet(), closing lines
//                                           v
//                                         idle (inRun=0)
//
// inScript is the only thing a signal handler touches: it is a lock-free
// atomic, and the handler also writes one byte into a self-pipe so that a wait
// ends at once instead of at the next quarter-second tick.
//
// We start scripts ourselves (posix_spawn) rather than through
// system("... &"), so we know the pid: a cancel can stop exactly what our own
// script started, and the script is reaped and its exit status reported. Each
// script leads a process group of its own, so a cancel reaches the whole of
// the run and nothing else. A call made of plain and quoted words only, as
// every call we build is, is split here as the shell would split it and its
// program started directly; anything else, and a program that cannot be
// started so, goes to /bin/sh -c, which also says why it cannot run.
//
// A cancel must never be followed by a published output. The script renames
// its output into place only after it has created the run's claim
// (VELLUMKIT_CLAIM, a file made exclusively); a cancel creates the same name
// first. Creating it is atomic, so exactly one side wins: a script that
// loses leaves the older output as it was; a cancel that loses came too late
// for the output (the console says so) but still stops whatever the
// application would have done next.
#include "app/runner/runner.h"

#include "app/console/output.h"
#include "app/runner/messages.h"
#include "app/state/state.h"
#include "platform/folders/folders.h"
#include "platform/processes/processes.h"
#include "platform/shellquote/shellquote.h"

#include <atomic>
#include <cassert>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

extern char** environ;

namespace vk {

namespace {

constexpr int kTickMs = 250; // the wait's timer period
constexpr std::size_t kWorksheetPiece = 1000;
constexpr std::size_t kPipePiece = 1020;
constexpr int kExitGraceMs = 3000; // a script that has signalled is about to exit
constexpr int kStopGraceMs = 300;  // a stopped script removes its temporaries and goes
constexpr char kClaimVariable[] = "VELLUMKIT_CLAIM";
// A completion report comes from the script or from one of the few processes
// it starts below it (the tool, gdbus, a shell between).
constexpr int kReportDepth = 4;
constexpr int kProgressMs = 200;               // the sheet is told at most this often
constexpr std::size_t kGrowthPiece = 64 << 10; // read of a growing file, at most, a tick
constexpr int kCauseShown = 1000;              // characters of the cause line shown

// What outlives one run: the wake pipe, the wait's hooks, the scripts
// still to be reaped, and what a caller names before the next run starts.
int wakeFd[2] = {-1, -1};
WaitHooks hooks;
std::function<void(const RunFacts&)> runObserver; // told of every run's closing lines

} // namespace

// start() begins each run's script afresh; protocol() each run's outcome.
RunningScript runningScript;
RunOutcome runOutcome;
RunRequest runRequest;
RunProgress runProgress;

namespace {

// An older script (a cancelled one that ignored the stop) that still has to
// be reaped, and its claim, removed once it has exited.
struct Stray {
    pid_t pid = 0;
    std::string claim;
};
std::vector<Stray> strays;
unsigned runSerial = 0;
std::string pendingOutput; // named by the conversion for the next run
bool laterRunsRefused = false;
std::string pendingInput; // the user's file, named for the sheet (InputName)

using Clock = std::chrono::steady_clock;

// What the wait reads of the tools' messages while they are written (the
// worksheet and the script's own output, each from where it was left), and
// what the closing lines read of them once they are whole.
struct LiveMessages {
    MessageScanner worksheet, captured;
    long long worksheetRead = 0, capturedRead = 0;
    std::uint32_t startTicks = 0;
    bool waiting = false;    // inside WaitForScript
    bool pagesAsked = false; // the file's page count has been looked for
    Clock::time_point lastTold{};
} live;
MessageScanner closingScan;
std::function<void(const RunProgress&)> progressListener;

void note_messages(std::string_view text) {
    closingScan.feed(text);
    runOutcome.firstError = closingScan.first_error();
}

// A file the save dialog created empty for the next run.
struct CreatedFile {
    std::string path;
    dev_t dev = 0;
    ino_t ino = 0;
} createdOutput;

// The pids of the last scripts whose runs were cancelled and that ran on,
// where the signal handler can read them: a completion report from one of
// them must not end the wait of the run started since. A ring, never cleared
// on reaping, so that a report handled late is still known; a pid given to a
// new script leaves it.
constexpr int kStraySlots = 16;
std::atomic<pid_t> straySlots[kStraySlots];
int strayNext = 0;

void remember_stray(pid_t pid) {
    straySlots[strayNext].store(pid);
    strayNext = (strayNext + 1) % kStraySlots;
}

void forget_stray(pid_t pid) {
    for (auto& slot : straySlots)
        if (slot.load() == pid) slot.store(0);
}

// Called from the signal handler: only async-signal-safe work.
bool is_stray(pid_t pid) {
    // Most runs have none: no reading of the sender's ancestry then.
    bool any = false;
    for (const auto& slot : straySlots)
        any = any || slot.load() != 0;
    if (!any) return false;
    // The report comes from the script itself or from a tool it started.
    pid_t line[kReportDepth];
    const int n = processes::ancestry(pid, line, kReportDepth);
    for (int i = 0; i < n; ++i)
        for (const auto& slot : straySlots)
            if (slot.load() == line[i]) return true;
    return false;
}

void ensure_pipe() {
    if (wakeFd[0] >= 0) return;
    if (pipe2(wakeFd, O_CLOEXEC | O_NONBLOCK) != 0) wakeFd[0] = wakeFd[1] = -1;
}

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
    char buf[kCommandSize];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

// The error line and the advice that fits it: which tool, which status, and
// where the messages are (the console has them already).
std::string describe_failure(int status, std::string_view tool, bool messages) {
    std::string t(tool.empty() ? "gs" : tool);
    const char* where = messages ? "its messages are above" : "it left no messages";
    std::string line = "An error occurred when running gs.script.\n";
    if (status == -1) return line + "It could not be started.\n";
    if (WIFSIGNALED(status))
        return line + format("It was stopped by signal %d while running %s; %s.\n",
                             WTERMSIG(status), t.c_str(), where);
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    if (code == 127)
        return line + format("The shell found no such program (exit status 127); %s.\n", where);
    return line + format("gs.script ended with exit status %d (its tool: %s); %s.\n", code,
                         t.c_str(), where);
}

void note_failure(int status) {
    if (!runOutcome.scriptFailed) runOutcome.failureStatus = status;
    runOutcome.failed = true;
    runOutcome.scriptFailed = true;
}

bool exists(const std::string& path) {
    struct stat st {};
    return !path.empty() && stat(path.c_str(), &st) == 0;
}

// What tells one version of a file from the next: its inode and its time
// of last change; "" when there is none.
std::string file_stamp(const std::string& path) {
    struct stat st {};
    if (path.empty() || stat(path.c_str(), &st) != 0) return {};
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" +
           std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec);
}

bool is_created_output(const std::string& path) {
    struct stat st {};
    return !createdOutput.path.empty() && path == createdOutput.path &&
           stat(path.c_str(), &st) == 0 && st.st_dev == createdOutput.dev &&
           st.st_ino == createdOutput.ino;
}

// A claim as the script or a cancel made it (a file; a folder, from a
// script of another making).
void drop_claim(const std::string& claim) {
    if (claim.empty()) return;
    if (unlink(claim.c_str()) != 0 && (errno == EISDIR || errno == EPERM)) rmdir(claim.c_str());
}

// Splits command into its words as the shell would, when it is made of
// words of plain characters, single-quoted strings and backslash escapes
// alone, separated by blanks: no expansion, redirection, operator or
// comment, and a first word that is no assignment. False otherwise.
bool plain_words(std::string_view command, std::vector<std::string>& words) {
    auto plain = [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("_./,:@%+=-", c);
    };
    words.clear();
    std::size_t i = 0, n = command.size();
    while (true) {
        while (i < n && (command[i] == ' ' || command[i] == '\t'))
            ++i;
        if (i == n) break;
        std::string word;
        while (i < n && command[i] != ' ' && command[i] != '\t') {
            char c = command[i];
            if (c == '\'') {
                std::size_t close = command.find('\'', i + 1);
                if (close == std::string_view::npos) return false;
                word.append(command.substr(i + 1, close - i - 1));
                i = close + 1;
            } else if (c == '\\' && i + 1 < n && command[i + 1] != '\n') {
                word.push_back(command[i + 1]);
                i += 2;
            } else if (plain(c) && !(c == '=' && words.empty())) {
                word.push_back(c);
                ++i;
            } else {
                return false;
            }
        }
        words.push_back(std::move(word));
    }
    return !words.empty() && !words[0].empty();
}

// Where the shell's exec would find program: on the search path, or the
// name itself when it holds a slash; "" when it is not there.
std::string find_program(const std::string& program) {
    if (program.find('/') != std::string::npos) return program;
    const char* path = std::getenv("PATH");
    return processes::find_on_path(program, path ? path : "");
}

// Started by posix_spawn (no copy of our memory for a process that is about
// to exec) of command: its program directly when plain_words can split it,
// else (or when that program cannot be executed) /bin/sh -c; its own process
// group, an empty signal mask, standard input from /dev/null, its output
// into outFd when that is given, and the environment with extra added.
// Returns the pid, or -1.
pid_t spawn_shell(const std::string& command, int outFd = -1, const std::string& extra = {}) {
    std::vector<std::string> envStore;
    std::vector<char*> envp;
    if (!extra.empty()) {
        std::string key = extra.substr(0, extra.find('=') + 1);
        for (char** e = environ; e && *e; ++e)
            if (std::strncmp(*e, key.c_str(), key.size()) != 0) envp.push_back(*e);
        envStore.push_back(extra);
        envp.push_back(envStore.back().data());
        envp.push_back(nullptr);
    }
    char shell[] = "/bin/sh", name[] = "sh", dashc[] = "-c";
    // The shell hands its process over to the program ("exec"), so the
    // program is our own child either way.
    std::string body = "exec " + command;
    char* argv[] = {name, dashc, body.data(), nullptr};
    std::vector<std::string> words;
    std::vector<char*> direct;
    std::string program;
    if (plain_words(command, words)) program = find_program(words[0]);
    if (!program.empty()) {
        for (auto& w : words)
            direct.push_back(w.data());
        direct.push_back(nullptr);
    }
    char** env = extra.empty() ? environ : envp.data();

    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    if (posix_spawnattr_init(&attr) != 0) return -1;
    if (posix_spawn_file_actions_init(&actions) != 0) {
        posix_spawnattr_destroy(&attr);
        return -1;
    }
    // The tools must not inherit our mask; exec resets our handlers.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
    // Nobody types into a script: a tool that would prompt (gs without
    // -dBATCH) reads end of file and finishes instead of hanging.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (outFd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, outFd, 1);
        posix_spawn_file_actions_adddup2(&actions, outFd, 2);
    }
    pid_t pid = -1;
    if (program.empty() ||
        posix_spawn(&pid, program.c_str(), &actions, &attr, direct.data(), env) != 0)
        if (posix_spawn(&pid, shell, &actions, &attr, argv, env) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    return pid;
}

bool failed(int status) {
    return !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

void reap_strays() {
    for (auto it = strays.begin(); it != strays.end();) {
        int status;
        if (waitpid(it->pid, &status, WNOHANG) != 0) {
            // Gone: it can no longer publish, so its claim can go too.
            drop_claim(it->claim);
            it = strays.erase(it);
        } else {
            ++it;
        }
    }
}

void close_exit_fd() {
    if (runningScript.exitFd >= 0) close(runningScript.exitFd);
    runningScript.exitFd = -1;
}

// Notes the exit of the current script if it has happened.
bool current_exited() {
    if (runningScript.pid <= 0) return true;
    if (runningScript.exited) return true;
    int status = 0;
    pid_t r = waitpid(runningScript.pid, &status, WNOHANG);
    if (r == runningScript.pid || (r < 0 && errno == ECHILD)) {
        runningScript.exited = true;
        runningScript.status = r == runningScript.pid ? status : 0;
        // The pidfd stays open until the wait is over: a notifier may still
        // be watching it.
        return true;
    }
    return false;
}

std::string run_file(const char* kind) {
    if (tmpPath.empty()) return {};
    return tmpPath + "/" + kind + "-" + std::to_string(getpid()) + "-" + std::to_string(runSerial);
}

int open_capture(const std::string& path) {
    if (path.empty()) return -1;
    return open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
}

void read_capture(const std::string& path) {
    runOutcome.captured.clear();
    if (path.empty()) return;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        char piece[kWorksheetPiece];
        std::size_t n;
        while ((n = std::fread(piece, 1, sizeof piece, f)) > 0)
            runOutcome.captured.append(piece, n);
        std::fclose(f);
    }
    unlink(path.c_str());
    // The worksheet's last line ends where the script's output begins, and
    // that output's own last line at its end.
    note_messages("\n");
    note_messages(runOutcome.captured);
    note_messages("\n");
}

// Reads what path has grown by since offset into scan; a burst larger than
// one piece is skipped to its end, since only its last page report counts.
void read_growth(const std::string& path, long long& offset, MessageScanner& scan) {
    if (path.empty()) return;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return;
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        long long size = st.st_size;
        if (size < offset) offset = 0; // made afresh
        if (size - offset > (long long)kGrowthPiece) {
            offset = size - (long long)kGrowthPiece;
            scan.feed("\n"); // the cut line is not read as a whole one
        }
        // One buffer for every read, never filled beforehand: most reads
        // find a few bytes or none.
        static const std::unique_ptr<char[]> piece(new char[kGrowthPiece]);
        ssize_t n;
        while (offset < size && (n = pread(fd, piece.get(), kGrowthPiece, offset)) > 0) {
            scan.feed(std::string_view(piece.get(), std::size_t(n)));
            offset += n;
        }
    }
    close(fd);
}

bool is_pdf_name(const std::string& path) {
    if (path.size() < 4) return false;
    std::string ext = path.substr(path.size() - 4);
    for (char& c : ext)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return ext == ".pdf";
}

// The first telling of a wait comes before the sheet may exist; the tick
// that follows tells again at once.
void tell_progress(bool first = false) {
    if (!first) live.lastTold = Clock::now();
    read_growth(worksheet, live.worksheetRead, live.worksheet);
    read_growth(runningScript.capturePath, live.capturedRead, live.captured);
    int page = live.worksheet.last_page();
    if (!page) page = live.captured.last_page();
    runProgress.page = page;
    // Counted only once the tool reports pages: a page total alone says
    // nothing of where the run is.
    if (page && !live.pagesAsked) {
        live.pagesAsked = true;
        if (is_pdf_name(runProgress.file)) runProgress.pages = pdf_page_count(runProgress.file);
    }
    runProgress.seconds = (folders::ticks() - live.startTicks) / 60;
    if (progressListener) progressListener(runProgress);
}

void start(const std::string& command) {
    ensure_pipe();
    reap_strays();
    if (runningScript.pid > 0 && !current_exited()) {
        strays.push_back({runningScript.pid, runningScript.claim});
        remember_stray(runningScript.pid);
    } else {
        drop_claim(runningScript.claim);
    }
    close_exit_fd();
    runningScript = {};
    runningScript.background = inBackground;
    ++runSerial;

    std::string claim = run_file("claim");
    drop_claim(claim); // a leftover of an earlier process
    runningScript.capturePath = run_file("output");
    int outFd = open_capture(runningScript.capturePath);
    if (outFd < 0) runningScript.capturePath.clear();

    // The script is our own child: its completion signal comes from the pid
    // we know, and no intermediate shell reaps it before we can tell who
    // sent it.
    pid_t pid = spawn_shell(
        command, outFd, claim.empty() ? std::string() : std::string(kClaimVariable) + "=" + claim);
    if (outFd >= 0) close(outFd);
    if (pid < 0) {
        note_failure(-1);
        inScript = false;
        return;
    }
    forget_stray(pid);
    runningScript.pid = pid;
    runningScript.claim = claim;
    runningScript.exitFd = int(syscall(SYS_pidfd_open, pid, 0));
    if (runningScript.exitFd >= 0) fcntl(runningScript.exitFd, F_SETFD, FD_CLOEXEC);
}

void default_wait() {
    while (!wait_over()) {
        // Negative descriptors are skipped by poll.
        pollfd pfd[2] = {{wakeFd[0], POLLIN, 0}, {script_exit_fd(), POLLIN, 0}};
        if (poll(pfd, 2, kTickMs) > 0 && (pfd[0].revents & POLLIN)) drain_completion();
    }
}

// Takes the run's claim; false when the script has taken it already (it is
// publishing its output: too late to cancel).
bool take_claim() {
    if (runningScript.claim.empty() || runningScript.pid <= 0) return true;
    int fd = open(runningScript.claim.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  0600);
    if (fd >= 0) {
        close(fd);
        return true;
    }
    return errno != EEXIST;
}

// Stops the run: the script's process group (the script itself, whatever
// else it started), which then removes its temporaries, and its tool for
// good. The group is told first, so that the script cannot go on to its
// next step in the moment between the two.
void stop_current() {
    if (runningScript.pid <= 0 || current_exited()) return;
    pid_t tool = processes::find_descendant(runningScript.pid, unixTool);
    // Held by a pidfd, the tool cannot be mistaken for a process that gets
    // its pid once it is gone.
    int toolFd = tool > 0 ? int(syscall(SYS_pidfd_open, tool, 0)) : -1;
    bool noPidfd = tool > 0 && toolFd < 0 && errno == ENOSYS; // an old kernel
    kill(-runningScript.pid, SIGTERM);
    if (toolFd >= 0) {
        syscall(SYS_pidfd_send_signal, toolFd, SIGKILL, nullptr, 0);
        close(toolFd);
    } else if (noPidfd) {
        kill(tool, SIGKILL);
    }
}

void cancel() {
    if (userCancel) return;
    if (runRequest.size > 0) runRequest.cancelled = true;
    if (take_claim())
        stop_current();
    else
        runOutcome.cancelLate = true; // let it finish the rename it has begun
    userCancel = true;
    runningScript.completionNoted = true;
    runningScript.completedAt = Clock::now();
    script_completed();
}

} // namespace

void script_completed() {
    inScript.store(false);
    if (wakeFd[1] >= 0) {
        char byte = 1;
        ssize_t ignored = write(wakeFd[1], &byte, 1);
        (void)ignored;
    }
}

void mysighandler(int) {
    int saved = errno;
    script_completed();
    errno = saved;
}

namespace {
// SIGUSR1 with its sender: mysighandler, unless the sender is a stray.
void completion_handler(int signo, siginfo_t* info, void*) {
    if (info && info->si_code == SI_USER && is_stray(info->si_pid)) return;
    mysighandler(signo);
}
} // namespace

void report_completion_from(std::int64_t pid) {
    if (pid > 0 && is_stray(pid_t(pid))) return;
    // Only the running script (or the gdbus it started) speaks for its run;
    // any other program of ours is answered, but the wait goes on until the
    // script reports or exits.
    if (runningScript.pid > 0 &&
        !(pid > 0 && processes::descends_from(pid_t(pid), runningScript.pid, kReportDepth)))
        return;
    script_completed();
}

void install_completion_signal() {
    ensure_pipe();
    struct sigaction sa {};
    sa.sa_sigaction = completion_handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART | SA_SIGINFO;
    sigaction(SIGUSR1, &sa, nullptr);
}

void set_wait_hooks(WaitHooks h) {
    hooks = std::move(h);
}

int completion_fd() {
    ensure_pipe();
    return wakeFd[0];
}

int script_exit_fd() {
    return runningScript.pid > 0 && !runningScript.exited ? runningScript.exitFd : -1;
}

void drain_completion() {
    char buf[64];
    while (wakeFd[0] >= 0 && read(wakeFd[0], buf, sizeof buf) > 0) {
    }
}

void poll_script() {
    reap_strays();
    if (inScript && runningScript.pid > 0 && current_exited()) {
        // It can no longer report completion; a report it sent just before
        // exiting has been handled already (the signal arrives before the
        // exit can be seen).
        inScript = false;
    }
}

bool wait_over() {
    poll_script();
    if (live.waiting && Clock::now() - live.lastTold >= std::chrono::milliseconds(kProgressMs))
        tell_progress();
    if (inScript && !userCancel) return false;
    if (runningScript.pid <= 0 || current_exited()) return true;
    // It has reported (or been stopped) and is about to exit; its exit is
    // worth a moment (its status, its temporaries gone), but a script that
    // does not exit must not hold the run.
    if (!runningScript.completionNoted) {
        runningScript.completionNoted = true;
        runningScript.completedAt = Clock::now();
    }
    int grace = userCancel && !runOutcome.cancelLate ? kStopGraceMs : kExitGraceMs;
    return Clock::now() - runningScript.completedAt >= std::chrono::milliseconds(grace);
}

bool last_run_failed() {
    return runOutcome.failed;
}

bool background_run() {
    return inRun && runningScript.background;
}

void refuse_later_runs() {
    laterRunsRefused = true;
}

std::int64_t running_script_pid() {
    return runningScript.pid > 0 && !current_exited() ? runningScript.pid : 0;
}

void expect_output(std::string path) {
    pendingOutput = std::move(path);
}

InputName::InputName(std::string path) {
    if (!pendingInput.empty()) return;
    pendingInput = std::move(path);
    named_ = true;
}

InputName::~InputName() {
    if (named_) pendingInput.clear();
}

void set_progress_listener(std::function<void(const RunProgress&)> listener) {
    progressListener = std::move(listener);
}

void begin_request(std::size_t files) {
    runRequest = {};
    runRequest.size = files;
    runRequest.startTicks = folders::ticks();
}

void request_file(std::size_t index) {
    runRequest.index = index;
}

bool request_cancelled() {
    return runRequest.cancelled;
}

void end_request() {
    runRequest = {};
}

void mark_run_failed() {
    runOutcome.failed = true;
}

void adopt_created_output(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return;
    createdOutput = {path, st.st_dev, st.st_ino};
}

void discard_created_output() {
    if (createdOutput.path.empty()) return;
    struct stat st {};
    // Only the very file the dialog made, and only while nothing was written
    // into it: a file that a run replaced or filled is the user's now.
    if (is_created_output(createdOutput.path) && stat(createdOutput.path.c_str(), &st) == 0 &&
        S_ISREG(st.st_mode) && st.st_size == 0)
        unlink(createdOutput.path.c_str());
    createdOutput = {};
}

void InvokeTool(const std::string& command) {
    start(command);
}

void InvokeTool1(const std::string& command, const std::string& folder) {
    if (chdir(folder.c_str()) != 0 && doDebug)
        text_printf("Cannot change to the folder %s: %s\n", folder.c_str(), std::strerror(errno));
    start(command);
}

void InvokeTool3(const std::string& command) {
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return;
    char piece[kPipePiece + 1];
    std::size_t n;
    while ((n = std::fread(piece, 1, kPipePiece, pipe)) > 0) {
        piece[n] = '\0';
        WriteCharsToConsole(piece, int(n));
        note_messages(std::string_view(piece, std::strlen(piece)));
    }
    pclose(pipe);
    note_messages("\n");
}

void WaitForScript() {
    live.waiting = true;
    tell_progress(true);
    if (hooks.wait)
        hooks.wait();
    else
        default_wait();
    live.waiting = false;
    restore();
}

void CopyWorksheet() {
    if (!userCancel) {
        if (FILE* f = std::fopen(worksheet.c_str(), "rb")) {
            text_printf("\n");
            char piece[kWorksheetPiece + 1];
            std::size_t n;
            // The script's page reports were for the sheet alone; a line cut
            // between two pieces is held until its end to be judged whole.
            std::string line, shown;
            auto take = [&line, &shown] {
                if (!is_page_hook_line(line)) shown += line;
                line.clear();
            };
            auto show = [&shown] {
                if (shown.empty()) return;
                WriteCharsToConsole(shown.data(), int(shown.size()));
                note_messages(shown);
                runOutcome.messagesShown = true;
                shown.clear();
            };
            while ((n = std::fread(piece, 1, kWorksheetPiece, f)) > 0) {
                piece[n] = '\0';
                std::string_view rest(piece, std::strlen(piece));
                for (std::size_t end; (end = rest.find_first_of("\n\r")) != rest.npos;) {
                    line.append(rest.substr(0, end + 1));
                    rest.remove_prefix(end + 1);
                    take();
                }
                line.append(rest);
                show();
            }
            take();
            show();
            std::fclose(f);
        } else {
            return;
        }
    }
    unlink(worksheet.c_str());
}

void cancel_from_sheet() {
    cancel();
}

void cancel_from_console() {
    cancel();
}

namespace {

// Steps shared by every run once its call is built: flags, start, wait, the
// script's exit status, the worksheet.
std::uint32_t protocol(const std::string& call, std::string_view tool, const std::string* folder) {
    assert(!inRun && "one run at a time");
    std::uint32_t startTicks = folders::ticks();
    if (laterRunsRefused) {
        runOutcome = {};
        runOutcome.failed = true;
        userCancel = false;
        pendingOutput.clear();
        text_printf("Not run: Vellumkit is quitting.\n");
        return startTicks;
    }
    FlushOutput();
    runOutcome = {};
    runOutcome.output = std::exchange(pendingOutput, {});
    closingScan = {};
    live = {};
    live.startTicks = startTicks;
    runProgress = {};
    runProgress.file = pendingInput;
    if (runRequest.size > 1) {
        runProgress.requestIndex = runRequest.index;
        runProgress.requestSize = runRequest.size;
        live.startTicks = runRequest.startTicks; // the user waits for the whole of it
    }
    runOutcome.outputExisted = exists(runOutcome.output) && !is_created_output(runOutcome.output);
    runOutcome.outputBefore = file_stamp(runOutcome.output);
    inRun = true;
    unixTool.assign(tool);
    userCancel = false;
    inScript = true;
    if (folder)
        InvokeTool1(call, *folder);
    else
        InvokeTool(call);
    WaitForScript();
    // A wait that ended at the report: the exit follows at once.
    while (!wait_over()) {
        pollfd pfd{script_exit_fd(), POLLIN, 0};
        poll(&pfd, pfd.fd >= 0 ? 1 : 0, 10);
    }
    if (!userCancel && runningScript.pid > 0 && current_exited() && failed(runningScript.status))
        note_failure(runningScript.status);
    if (runningScript.pid > 0 && current_exited()) close_exit_fd();
    if (runningScript.pid > 0 && current_exited() && !runningScript.claim.empty()) {
        // Gone: it can no longer publish.
        drop_claim(runningScript.claim);
        runningScript.claim.clear();
    }
    inRun = false;
    runOutcome.call = call;
    CopyWorksheet();
    read_capture(runningScript.capturePath);
    runningScript.capturePath.clear();
    if (!userCancel && !runOutcome.captured.empty()) {
        if (!runOutcome.messagesShown) text_printf("\n");
        WriteCharsToConsole(runOutcome.captured.data(), int(runOutcome.captured.size()));
        if (runOutcome.captured.back() != '\n' && runOutcome.captured.back() != '\r')
            text_printf("\n");
        runOutcome.messagesShown = true;
    }
    if (userCancel || runOutcome.failed) {
        discard_created_output();
    } else {
        createdOutput = {};
    }
    return startTicks;
}

} // namespace

std::uint32_t start_and_wait(std::string_view tool) {
    return protocol(command_line, tool, nullptr);
}

namespace {

// The run as its closing lines told it, to the observer.
void tell_observer(RunFacts::Verdict verdict, std::uint32_t elapsed, std::string reason) {
    if (!runObserver) return;
    RunFacts facts;
    facts.input = runProgress.file;
    facts.call = runOutcome.call;
    facts.output = runOutcome.output;
    facts.verdict = verdict;
    facts.seconds = elapsed / 60.0;
    facts.existedBefore = runOutcome.outputExisted;
    facts.olderKept =
        verdict != RunFacts::Verdict::done && runOutcome.outputExisted && exists(runOutcome.output);
    facts.firstError = runOutcome.firstError;
    facts.reason = std::move(reason);
    runObserver(facts);
}

} // namespace

void set_run_observer(std::function<void(const RunFacts&)> observer) {
    runObserver = std::move(observer);
}

bool print_closing(std::uint32_t startTicks, const std::string& failedFor) {
    if (userCancel) {
        text_printf("\nUser cancelled processing.\n");
        // Only when the script's rename was the output's: a conversion whose
        // script writes a temporary of its own stops before the output.
        if (runOutcome.cancelLate && !runOutcome.output.empty() &&
            file_stamp(runOutcome.output) != runOutcome.outputBefore)
            text_printf("%s had already been written when the run was cancelled.\n",
                        runOutcome.output.c_str());
        tell_observer(RunFacts::Verdict::cancelled, folders::ticks() - startTicks, {});
        return false;
    }
    if (runOutcome.failed) {
        // The temporary's run was the first half of the user's conversion.
        if (!failedFor.empty()) {
            runOutcome.output = failedFor;
            runOutcome.outputExisted = exists(failedFor);
        }
        text_printf("\n");
        if (runOutcome.scriptFailed)
            text_printf(
                "%s", describe_failure(runOutcome.failureStatus, unixTool, runOutcome.messagesShown)
                          .c_str());
        // The why beside the verdict, in the tool's own words.
        if (!runOutcome.firstError.empty())
            text_printf("Cause: %.*s\n", kCauseShown, runOutcome.firstError.c_str());
        if (!runOutcome.output.empty()) {
            if (runOutcome.outputExisted && exists(runOutcome.output))
                text_printf("%s was not written; the older file is kept.\n",
                            runOutcome.output.c_str());
            else
                text_printf("%s was not written.\n", runOutcome.output.c_str());
        }
        text_printf("Processing failed.\n");
    } else {
        text_printf("\nProcessing complete.\n");
    }
    std::uint32_t elapsed = folders::ticks() - startTicks;
    text_printf("Elapsed time = %.1f sec.\n\n", elapsed / 60.0);
    tell_observer(runOutcome.failed ? RunFacts::Verdict::failed : RunFacts::Verdict::done, elapsed,
                  runOutcome.scriptFailed ? describe_failure(runOutcome.failureStatus, unixTool,
                                                             runOutcome.messagesShown)
                                          : "");
    return !runOutcome.failed;
}

bool run_script(std::string_view tool) {
    bool done = print_closing(start_and_wait(tool));
    restore();
    return done;
}

void ExecuteCommand() {
    text_printf("Processing: %s\n", command_line.c_str());
    text_printf("Current directory -- %s\n", curr_dir.c_str());
    const char* sub = command_line.find('>') != std::string::npos ? "exec1" : "exec";
    // The typed command line goes to the script as one word, and the script
    // has a shell run it whole, as the user wrote it (;, &&, pipes,
    // redirections): running the user's own command is what this is for.
    std::string call = std::string("gs.script ") + sub + " " + std::to_string(appPID) + " " +
                       shell_quote(worksheet) + " " + shell_quote(command_line);
    pendingOutput.clear(); // what a typed command writes is its own business
    print_closing(protocol(call, "gs", &curr_dir));
    restore();
}

} // namespace vk
