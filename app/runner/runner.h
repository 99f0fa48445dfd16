// Starting, waiting for and cancelling script runs.
//
// One run at a time. A run is: build the script call into command_line,
// start it, wait until the script reports completion (SIGUSR1 or the 'done'
// request) or the user cancels, copy the worksheet into the console, print
// the closing lines. The script is started by us (directly when its call is
// plain quoted words, else as /bin/sh -c), so we know its pid; it leads a
// process group of its own, it is reaped, and its exit status is reported.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace vk {

// State of the runner.
// The script of the current run, from its start until the next run starts.
struct RunningScript {
    pid_t pid = 0;                // 0 when none was started
    std::string claim;            // its claim, removed once it has exited
    int exitFd = -1;              // its pidfd, readable once it has exited; -1 when none
    bool exited = false;          // it has been reaped, with its wait status in status
    int status = 0;               // its wait status
    std::string capturePath;      // where its own standard output and error went
    bool completionNoted = false; // completedAt holds when it reported or was stopped
    std::chrono::steady_clock::time_point completedAt{};
    bool background = false; // started while the application was not in front
};
// What the closing lines need to know of the last run; kept after it for the
// caller's own steps (last_run_failed(), mark_run_failed()).
struct RunOutcome {
    bool failed = false;        // the script or a step of the caller failed
    bool scriptFailed = false;  // the script itself failed, as failureStatus says
    int failureStatus = 0;      // its wait status then, -1: it could not be started
    bool cancelLate = false;    // the script had claimed its output before the cancel
    std::string output;         // the file the run was to write, "" when none is named
    bool outputExisted = false; // an older file of that name was there before the run
    std::string outputBefore;   // that file's identity then (file_stamp), "" when none
    bool messagesShown = false; // the worksheet or the captured output said something
    std::string captured;       // the script's own standard output and error
    std::string firstError;     // the tool's own first error line in all of that, "" none
    std::string call;           // the script call of the run
};
// The request the runs belong to: the documents of one open-documents request
// (the launch's, a second launch's hand-over, Open over the bus), converted one
// after another. A cancel ends the whole request, not one file of it.
struct RunRequest {
    std::size_t size = 0;         // its files; 0 while no request is being run
    std::size_t index = 0;        // the file being converted, from 1
    bool cancelled = false;       // a run of it was cancelled: the files after it are dropped
    std::uint32_t startTicks = 0; // when it began
};
// What the wait sheet shows of the run in progress.
struct RunProgress {
    std::string file;             // the file being converted, "" when none is named
    std::size_t requestIndex = 0; // its place in a request of several files, from 1
    std::size_t requestSize = 0;  // the files of that request; 0 or 1: a single file
    unsigned seconds = 0;         // since the run (of a request of several: the request) began
    int page = 0;                 // the page the tool last reported, 0: none yet
    int pages = 0;                // the pages of the file when known, 0: unknown
};
extern RunningScript runningScript;
extern RunOutcome runOutcome;
extern RunRequest runRequest;
extern RunProgress runProgress;

void InvokeTool(const std::string& command);
void InvokeTool1(const std::string& command, const std::string& folder);
void InvokeTool3(const std::string& command);
void WaitForScript();
void CopyWorksheet();
void ExecuteCommand();

// Completion: clears inScript and wakes whoever waits. Safe in a signal
// handler (it only stores an atomic and writes one byte to a pipe).
void script_completed();
void mysighandler(int);
void install_completion_signal(); // SIGUSR1 via sigaction
// A completion report from the process pid (the sender of 'Done'): ignored
// when it comes from a script whose run was cancelled and that ran on, so
// that it cannot end the wait of a later run.
void report_completion_from(std::int64_t pid);

// The cancels (the sheet's button, Escape, closing the sheet, a key press in
// the console) all do the same: kill the script's first descendant whose
// executable name is unixTool, stop the rest of the script's process group,
// and end the wait. The script can no longer put its output in place, so the
// older output stays as it was.
void cancel_from_sheet();
void cancel_from_console();

// The steps every conversion shares once command_line holds the script call:
// note the start, flush the console, set the flags, start, wait (in front
// or not: the wait serves events either way, only the sheet is left out),
// copy the worksheet and the script's own output. Returns the start in ticks.
std::uint32_t start_and_wait(std::string_view tool);
// The closing lines: "\nUser cancelled processing.\n"; or, after a failure,
// why (the tool, its exit status), which output was not written, and
// "Processing failed." with the elapsed time; or "\nProcessing complete.\n"
// and the elapsed time. Returns false when the run was cancelled or failed.
// failedFor, when given, is the user's file that a run writing only a
// temporary of ours was for: a failure is told as that file's (the closing
// lines and the observer name it as the output not written).
bool print_closing(std::uint32_t start, const std::string& failedFor = {});
// start_and_wait, print_closing and restore(): the whole protocol.
bool run_script(std::string_view tool);

// How a wait is shown. The interface installs the sheet; without it the
// runner waits in a plain poll() loop. The wait function serves events until
// wait_over() is true, asking it at least every 0.25 s and whenever
// completion_fd() or script_exit_fd() becomes readable. One that returns as
// soon as inScript is false is also accepted: the runner then waits the
// script's exit out itself.
struct WaitHooks {
    std::function<void()> wait;
};
void set_wait_hooks(WaitHooks hooks);
int completion_fd();     // readable when a completion may have happened
int script_exit_fd();    // readable once the current script has exited; -1: none
void drain_completion(); // empties the pipe
// Notices a script that has ended: reaps it and, when it ended without
// reporting completion, ends the wait too (it can no longer signal).
void poll_script();
// True once the run has been cancelled, or the script has reported and
// exited (or has had a moment to exit after its report).
bool wait_over();

// The file the next run is to write, as the closing lines name it ("": none,
// or only temporaries of ours). Conversions name it through set_command();
// a run takes it and the one after it starts with none.
void expect_output(std::string path);
// A step of the caller after the script failed: the closing lines say so.
void mark_run_failed();
// A file that the save dialog created empty for the next run: removed when
// that run fails or is cancelled, or by discard_created_output() when no run
// came of it, as long as it is still that same empty file.
void adopt_created_output(const std::string& path);
void discard_created_output();

// Names the user's file for the sheet ("Converting figure.eps") during the
// runs made while it lives, rather than a temporary made of it: an inner
// name gives way to the one a caller has given already.
class InputName {
  public:
    explicit InputName(std::string path);
    ~InputName();
    InputName(const InputName&) = delete;
    InputName& operator=(const InputName&) = delete;

  private:
    bool named_ = false;
};

// The wait's progress, told to the listener when a wait begins and then at
// most every quarter second while it lasts (the tools' page reports are read
// from the worksheet and the script's output as they grow).
void set_progress_listener(std::function<void(const RunProgress&)> listener);

// A request of several files: begin_request(n), then request_file(i) before
// the i-th file (from 1); after each file, request_cancelled() says whether
// the rest is to be dropped; end_request() when it is over.
void begin_request(std::size_t files);
void request_file(std::size_t index);
bool request_cancelled();
void end_request();

// A run is under way that was started while the application was not in
// front. Such a run serves events only to keep the window alive: requests
// that arrive meanwhile wait for its end instead of being refused.
bool background_run();

// Quit during a run: the run goes on to its end, so that its output is put
// in place; no later run starts (its conversion is told that it failed).
void refuse_later_runs();

// What the closing lines of a run told, handed to the one observer (the
// results the window and the batch keep) right after they are printed.
struct RunFacts {
    enum class Verdict { done, failed, cancelled };
    std::string input;  // the user's file the run was named for (InputName), "" when none
    std::string call;   // the script call (gs.script, its subcommand, the arguments)
    std::string output; // the file the run was to write ("" when none)
    Verdict verdict = Verdict::done;
    double seconds = 0;
    bool existedBefore = false; // the output existed before the run
    bool olderKept = false;     // failed or cancelled, and that older file is still there
    std::string firstError;     // the tool's own first error line, "" when none
    std::string reason;         // the closing lines' own account of a failure
};
void set_run_observer(std::function<void(const RunFacts&)> observer);

// For tests and the batch mode: whether the last script exited non-zero.
bool last_run_failed();
std::int64_t running_script_pid(); // 0 when none

} // namespace vk
