// The script runner and the run protocol.
//
// States of one run (the flags live in app/shell/state.h):
//
//        idle  ---- start_and_wait() ---->  started
//   (inRun=0)       inRun=1 inScript=1      |  script_completed()  (SIGUSR1, Done)
//                   userCancel=0            |  cancel_*()          (userCancel=1)
//                                           |  spawn failed / script gone
//                                           v
//                                       completed (inScript=0)
//                                           |  CopyWorksheet()
//                                           v
//                                         idle (inRun=0)
//
// inScript is the only thing a signal handler touches: it is a lock-free
// atomic, and the handler also writes one byte into a self-pipe so that a wait
// ends at once instead of at the next quarter-second tick.
//
// We start scripts ourselves (fork + exec of /bin/sh -c) rather than through
// system("... &"), so we know the pid: a cancel can kill exactly the tool our
// own script started, and the script is reaped and its exit status reported
// even when it ran in the background of the wait. When in doubt a script is
// taken as still running: a kill sent is not an exit seen.
#include "app/runner/runner.h"

#include "app/console/output.h"
#include "app/shell/state.h"
#include "platform/folders/folders.h"
#include "platform/shellquote/shellquote.h"

#include <atomic>
#include <cassert>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace vk {

namespace {

constexpr int kTickMs = 250;           // the wait's timer period
constexpr std::size_t kWorksheetPiece = 1000;
constexpr std::size_t kPipePiece = 1020;
constexpr int kExitGraceMs = 3000;     // a script that has signalled is about to exit

int wakeFd[2] = {-1, -1};
WaitHooks hooks;

// The script of the current run, and older ones (a sheet cancel lets a
// script run on) that still have to be reaped.
pid_t currentPid = 0;
bool currentExited = false;
int currentStatus = 0;
std::vector<pid_t> strays;
bool lastFailed = false;

// The pids of the last scripts whose runs were cancelled from the sheet and
// that ran on, where the signal handler can read them: a completion report
// from one of them must not end the wait of the run started since. A ring,
// never cleared on reaping, so that a report handled late is still known;
// a pid given to a new script leaves it.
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

// The parent of pid, from /proc, with only async-signal-safe calls.
pid_t parent_of(pid_t pid) {
    char path[48] = "/proc/";
    char digits[16];
    int n = 0;
    for (pid_t v = pid; v > 0 && n < 15; v /= 10) digits[n++] = char('0' + v % 10);
    int at = 6;
    while (n > 0) path[at++] = digits[--n];
    const char tail[] = "/stat";
    for (char c : tail) path[at++] = c;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char buf[512];
    ssize_t len = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (len <= 0) return 0;
    buf[len] = '\0';
    // "pid (comm) state ppid ...": comm may hold anything, so start after
    // the last ')'.
    char* p = nullptr;
    for (char* q = buf; *q; ++q)
        if (*q == ')') p = q;
    if (!p || p[1] != ' ' || !p[2] || p[3] != ' ') return 0;
    pid_t ppid = 0;
    for (p += 4; *p >= '0' && *p <= '9'; ++p) ppid = ppid * 10 + (*p - '0');
    return ppid;
}

bool is_stray(pid_t pid) {
    // The report comes from the script itself or from a tool it started.
    for (int depth = 0; depth < 4 && pid > 1; ++depth, pid = parent_of(pid))
        for (const auto& slot : straySlots)
            if (slot.load() == pid) return true;
    return false;
}

void ensure_pipe() {
    if (wakeFd[0] >= 0) return;
    if (pipe2(wakeFd, O_CLOEXEC | O_NONBLOCK) != 0) wakeFd[0] = wakeFd[1] = -1;
}

void report_script_error() {
    text_printf("An error occurred when running gs.script.\n");
    text_printf("Launch /Applications/Utilities/Console and examine console.log.\n");
}

// fork + exec /bin/sh -c command. Returns the pid, or -1.
pid_t spawn_shell(const std::string& command) {
    pid_t pid = fork();
    if (pid == 0) {
        // The child must not inherit our signal dispositions' effects on the
        // tools (exec resets handlers; the mask is cleared here).
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // Nobody types into a script: a tool that would prompt (gs without
        // -dBATCH) reads end of file and finishes instead of hanging.
        int devnull = open("/dev/null", O_RDONLY);
        if (devnull > 0) {
            dup2(devnull, 0);
            close(devnull);
        }
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    return pid;
}

int wait_for(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return status;
}

bool failed(int status) { return !(WIFEXITED(status) && WEXITSTATUS(status) == 0); }

void reap_strays() {
    for (auto it = strays.begin(); it != strays.end();) {
        int status;
        if (waitpid(*it, &status, WNOHANG) != 0)
            it = strays.erase(it);
        else
            ++it;
    }
}

// Notes the exit of the current script if it has happened.
bool current_exited() {
    if (currentPid <= 0) return true;
    if (currentExited) return true;
    int status = 0;
    pid_t r = waitpid(currentPid, &status, WNOHANG);
    if (r == currentPid || (r < 0 && errno == ECHILD)) {
        currentExited = true;
        currentStatus = r == currentPid ? status : 0;
        return true;
    }
    return false;
}

void start(const std::string& command) {
    ensure_pipe();
    reap_strays();
    if (currentPid > 0 && !current_exited()) {
        strays.push_back(currentPid);
        remember_stray(currentPid);
    }
    currentPid = 0;
    currentExited = false;
    currentStatus = 0;
    lastFailed = false;

    // The shell hands its process over to the script ("exec"), so the
    // script is our own child: its completion signal comes from the pid we
    // know, and no intermediate shell reaps it before we can tell who sent it.
    pid_t pid = spawn_shell("exec " + command);
    if (pid < 0) {
        lastFailed = true;
        report_script_error();
        inScript = false;
        return;
    }
    forget_stray(pid);
    currentPid = pid;
    if (inBackground) {
        // Not in front: the run is synchronous, and the status is the
        // script's own.
        currentStatus = wait_for(pid);
        currentExited = true;
        if (failed(currentStatus)) {
            lastFailed = true;
            report_script_error();
            inScript = false;
        }
    }
}

// Pids of the processes whose parent is ppid, from /proc.
std::vector<pid_t> children_of(pid_t ppid) {
    std::vector<pid_t> out;
    std::string path = "/proc/" + std::to_string(ppid) + "/task/" + std::to_string(ppid) + "/children";
    std::ifstream in(path);
    long pid;
    while (in >> pid) out.push_back(pid_t(pid));
    return out;
}

std::string comm_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

// The first descendant of root, breadth first, whose executable name is name.
pid_t find_descendant(pid_t root, const std::string& name) {
    std::deque<pid_t> queue(1, root);
    while (!queue.empty()) {
        pid_t p = queue.front();
        queue.pop_front();
        for (pid_t c : children_of(p)) {
            // comm holds at most 15 characters of the name.
            if (comm_of(c) == name.substr(0, 15)) return c;
            queue.push_back(c);
        }
    }
    return 0;
}

void default_wait() {
    while (inScript) {
        pollfd pfd{wakeFd[0], POLLIN, 0};
        int r = poll(&pfd, wakeFd[0] >= 0 ? 1 : 0, kTickMs);
        if (r > 0) drain_completion();
        poll_script();
    }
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
    script_completed();
}

void install_completion_signal() {
    ensure_pipe();
    struct sigaction sa{};
    sa.sa_sigaction = completion_handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART | SA_SIGINFO;
    sigaction(SIGUSR1, &sa, nullptr);
}

void set_wait_hooks(WaitHooks h) { hooks = std::move(h); }

int completion_fd() {
    ensure_pipe();
    return wakeFd[0];
}

void drain_completion() {
    char buf[64];
    while (wakeFd[0] >= 0 && read(wakeFd[0], buf, sizeof buf) > 0) {
    }
}

void poll_script() {
    reap_strays();
    if (inScript && currentPid > 0 && current_exited()) {
        // It can no longer report completion; a report it sent just before
        // exiting has been handled already (the signal arrives before the
        // exit can be seen).
        inScript = false;
    }
}

bool last_run_failed() { return lastFailed; }

std::int64_t running_script_pid() {
    return currentPid > 0 && !current_exited() ? currentPid : 0;
}

void InvokeTool(const std::string& command) { start(command); }

void InvokeTool1(const std::string& command, const std::string& folder) {
    if (chdir(folder.c_str()) != 0 && doDebug)
        text_printf("Cannot change to the folder %s: %s\n", folder.c_str(), std::strerror(errno));
    start(command);
}

void InvokeTool2(const std::string& command) {
    pid_t pid = spawn_shell(command);
    int status = pid < 0 ? -1 : wait_for(pid);
    if (pid < 0 || failed(status)) {
        report_script_error();
        inScript = false;
    }
}

void InvokeTool3(const std::string& command) {
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return;
    char piece[kPipePiece + 1];
    std::size_t n;
    while ((n = std::fread(piece, 1, kPipePiece, pipe)) > 0) {
        piece[n] = '\0';
        WriteCharsToConsole(piece, int(n));
    }
    pclose(pipe);
}

void WaitForScript() {
    if (hooks.wait)
        hooks.wait();
    else
        default_wait();
    restore();
}

void CopyWorksheet() {
    if (!userCancel) {
        if (FILE* f = std::fopen(worksheet.c_str(), "rb")) {
            text_printf("\n");
            char piece[kWorksheetPiece + 1];
            std::size_t n;
            while ((n = std::fread(piece, 1, kWorksheetPiece, f)) > 0) {
                piece[n] = '\0';
                text_printf("%s", piece);
            }
            std::fclose(f);
        } else {
            return;
        }
    }
    unlink(worksheet.c_str());
}

void cancel_from_sheet() {
    userCancel = true;
    script_completed();
}

void cancel_from_console() {
    if (currentPid > 0 && !current_exited()) {
        if (pid_t tool = find_descendant(currentPid, unixTool); tool > 0) kill(tool, SIGKILL);
    }
    userCancel = true;
    script_completed();
}

namespace {

// Steps shared by every run once its call is built: flags, start, wait, the
// script's exit status, the worksheet.
std::uint32_t protocol(const std::string& call, std::string_view tool, const std::string* folder) {
    assert(!inRun && "one run at a time");
    std::uint32_t startTicks = folders::ticks();
    FlushOutput();
    inRun = true;
    unixTool.assign(tool);
    userCancel = false;
    inScript = true;
    if (folder)
        InvokeTool1(call, *folder);
    else
        InvokeTool(call);
    if (!inBackground) WaitForScript();
    if (!userCancel && !inBackground && currentPid > 0) {
        // The script reports completion just before it exits; give it the
        // moment it needs, so that its exit status can be told.
        for (int waited = 0; waited < kExitGraceMs * 10 && !current_exited(); ++waited)
            usleep(100);
        if (current_exited() && failed(currentStatus)) {
            lastFailed = true;
            report_script_error();
        }
    }
    inRun = false;
    CopyWorksheet();
    return startTicks;
}

} // namespace

std::uint32_t start_and_wait(std::string_view tool) { return protocol(command_line, tool, nullptr); }

bool print_closing(std::uint32_t startTicks) {
    if (userCancel) {
        text_printf("\nUser cancelled processing.\n");
        return false;
    }
    text_printf("\nProcessing complete.\n");
    std::uint32_t elapsed = folders::ticks() - startTicks;
    text_printf("Elapsed time = %.1f sec.\n\n", elapsed / 60.0);
    return true;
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
    // The typed command follows unquoted on purpose: running the user's own
    // command line, split into words by the shell, is what this is for.
    std::string call = std::string("gs.script ") + sub + " " + std::to_string(appPID) + " " +
                       shell_quote(worksheet) + " " + command_line;
    print_closing(protocol(call, "gs", &curr_dir));
    restore();
}

} // namespace vk
