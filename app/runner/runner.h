// Starting, waiting for and cancelling script runs.
//
// One run at a time. A run is: build the script call into command_line,
// start it, wait until the script reports completion (SIGUSR1 or the 'done'
// request) or the user cancels, copy the worksheet into the console, print
// the closing lines. The script is started by us as /bin/sh -c, so we know
// its pid; it is reaped, and its exit status is reported.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace vk {

void InvokeTool(const std::string& command);
void InvokeTool1(const std::string& command, const std::string& folder);
void InvokeTool2(const std::string& command);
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

// The two cancels. From the sheet: stop waiting, the script runs on. From the
// console (a key press): also kill the script's first descendant whose
// executable name is unixTool.
void cancel_from_sheet();
void cancel_from_console();

// The steps every conversion shares once command_line holds the script call:
// note the start, flush the console, set the flags, start, wait (unless in
// the background), copy the worksheet. Returns the start in ticks.
std::uint32_t start_and_wait(std::string_view tool);
// "\nUser cancelled processing.\n" or "\nProcessing complete.\n" and the
// elapsed time since start. Returns false when the user cancelled.
bool print_closing(std::uint32_t start);
// start_and_wait, print_closing and restore(): the whole protocol.
bool run_script(std::string_view tool);

// How a wait is shown. The interface installs the sheet; without it the
// runner waits in a plain poll() loop. The wait function must return once
// inScript is false, serving events meanwhile; it is told the completion
// pipe to watch and must call poll_script() at least every 0.25 s.
struct WaitHooks {
    std::function<void()> wait; // runs until inScript is false
};
void set_wait_hooks(WaitHooks hooks);
int completion_fd();   // readable when a completion may have happened
void drain_completion(); // empties the pipe
// Notices a script that has ended: reaps it and, when it ended without
// reporting completion, ends the wait too (it can no longer signal).
void poll_script();

// For tests and the batch mode: whether the last script exited non-zero.
bool last_run_failed();
std::int64_t running_script_pid(); // 0 when none

} // namespace vk
