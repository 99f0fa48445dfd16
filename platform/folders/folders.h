// Where the classic folder lookups land on a Linux desktop.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>

namespace vk::folders {

// The user's home folder: $HOME when it is an absolute path (and, with
// existing, names a folder that is there), else the account's home from the
// user database, else "/".
std::string home_folder(bool existing = false);

// The user's folder of private temporary folders: $XDG_RUNTIME_DIR/vellumkit
// when that variable names an absolute folder, else
// ${TMPDIR:-/tmp}/vellumkit-<uid>. Created with mode 0700 when missing.
// Refused (false, reason in error) when the name is a symbolic link, not a
// folder, not owned by us, or open to other users.
bool temporary_parent(std::string& path, std::string* error = nullptr);

// This process's own temporary folder, "<pid>-<start>-XXXXXX" (mkdtemp,
// 0700) in the parent above, so that two processes never share the fixed
// file names ("worksheet", "tmp1.eps"...). Made once; later calls return the
// same folder while check_temporary_folder() holds, and make a fresh one when
// the old one was removed from under us. Before the first one is made, the
// folders that dead processes left in the parent are removed. The folder is
// removed at exit, and on SIGTERM, SIGINT and SIGHUP.
bool temporary_folder(std::string& path, std::string* error = nullptr);

// The folder that temporary_folder() made is still the one we hold open, at
// its path, in a parent that is still ours and private: nobody removed it and
// put another in its place. Meant to be called before every use.
bool check_temporary_folder(std::string* error = nullptr);

// The path of the folder temporary_folder() made, "" before that.
std::string held_temporary_folder();

// Opens (with O_CREAT) a file in our temporary folder through the folder's
// descriptor, never following a link; -1 with errno on failure or when there
// is no folder.
int open_temporary(const char* name, int flags, mode_t mode = 0600);

// Removes this process's temporary folder and everything in it. Safe to call
// twice, and from a signal handler.
void remove_temporary_folder();

// Removes the per-process folders in parent whose process is gone (no such
// pid, or a pid now held by a process that started later), and the files
// that earlier versions left there under their fixed names. Returns how
// many entries went.
int remove_stale_temporary_folders(const std::string& parent);

// The start time of process pid in clock ticks since boot; 0 when there is
// no such process.
unsigned long long process_start_time(pid_t pid);

// $XDG_CONFIG_HOME when it is absolute, else $HOME/.config. Created (0700)
// when missing, since a fresh account may not have one yet.
std::string preferences_folder();

// The executable's own path, symbolic links resolved (/proc/self/exe).
std::string executable_path();

// A monotonic clock in sixtieths of a second, like the classic TickCount.
std::uint32_t ticks();

} // namespace vk::folders
