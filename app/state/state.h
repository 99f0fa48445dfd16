// The process-wide state that the subsystems share.
//
// The program is procedural on purpose: one event-loop thread, a handful of
// flags and paths that every subsystem reads and writes directly. They live
// here, defined once in state.cpp. What one subsystem keeps for itself (the
// DSC scanner's line and box, the dialogs' last values, the menu handles...)
// sits in that subsystem's own header under a "State of ..." comment, one
// line on each variable, and is defined in its own sources. This folder is
// the bottom of the application: it includes nothing of it but itself.
//
// Invariants of a run (see app/runner/runner.cpp for the state machine):
//   (1) inRun is true from just before a script starts until its worksheet
//       has been copied; while it is true no second run may start.
//   (2) inScript is only ever set by the event-loop thread, right before a
//       start; it is cleared by the SIGUSR1 handler, the 'done' request, the
//       runner when the start fails, or a cancel.
//   (3) userCancel is cleared before every run and set only by a cancel.
//
// Limits: the sizes below include a terminating NUL in the classic layout, so
// a value may hold at most size - 1 bytes. A value over its limit is refused
// by set_limited() and the caller reports it; nothing is ever silently cut
// unless the owning subsystem says so.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vk {

inline constexpr std::size_t kPathSize = 1024;    // appPath, tmpPath, worksheet, curr_dir...
inline constexpr std::size_t kFileSize = 512;     // in_file, out_file
inline constexpr std::size_t kCommandSize = 2048; // command_line and formatted messages
inline constexpr std::size_t kToolSize = 256;     // unixTool
inline constexpr std::size_t kTitleMax = 31;      // ptitle, characters
inline constexpr std::size_t kJobPathSize = 256;  // one job record's path

// Flags.
extern bool inRun;                 // a conversion or typed command is running
extern std::atomic<bool> inScript; // script started and not yet reported complete
extern bool userCancel;            // the user cancelled the current run
extern bool inBackground;          // the application is not the front process
extern bool have103;               // current system (always true here)
extern bool doDebug;               // extra diagnostics in the console
extern bool usePDFTOPS;            // PDF to PostScript through pdftops

// Folders and paths.
extern std::string appPath;      // folder that holds the bundle ("" = root)
extern std::string contentsPath; // the bundle's Contents folder
extern std::string prefsPath;    // the user's preferences folder
extern std::string tmpPath;      // the private temporary folder
extern std::string worksheet;    // tmpPath + "/worksheet"
extern std::string curr_dir;     // working folder of a typed command

extern std::int32_t appPID; // our own pid, passed to every script call

// The current request.
extern std::string in_file;      // at most kFileSize - 1 bytes
extern std::string out_file;     // at most kFileSize - 1 bytes
extern std::string command_line; // at most kCommandSize - 1 bytes
extern std::string unixTool;     // "gs", "pstopdf" or "pdftops"

// The documents of one open-documents request, in arrival order. The first
// record of the classic list is myJobs itself; here it is simply the front.
extern std::vector<std::string> myJobs;
extern std::int32_t numberOfJobs;

extern std::string ptitle; // process name, the console's title

// Which of the two configurations this executable is (config_*.cpp).
extern const bool kLegacyBuild;

// Stores value into dest when it fits a buffer of `size` bytes (terminator
// included); returns false and leaves dest alone otherwise.
bool set_limited(std::string& dest, std::string_view value, std::size_t size);

// Sets the arrow cursor. The interface installs the real one; without it this
// does nothing.
void restore();
using RestoreHook = void (*)();
void set_restore_hook(RestoreHook hook);

} // namespace vk
