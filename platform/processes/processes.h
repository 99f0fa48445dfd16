// Our own processes as /proc shows them: a process's parent and ancestors,
// and a search among its descendants by executable name. The runner stops a
// script's tool with these and tells whose completion report it hears. And
// the cores this process may use, which parallel work sizes itself by; and
// where a program is found on a search path.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace vk::processes {

// Field number field (counted from 1, as proc(5) does; 3 on) of
// /proc/<pid>/stat as a number; 0 when it cannot be read (the process is
// gone). Async-signal-safe.
unsigned long long stat_field(pid_t pid, int field);

// True when pid is gone or has ended and waits to be reaped (a zombie).
// Async-signal-safe.
bool has_ended(pid_t pid);

// The parent of pid; 0 when it cannot be read. Async-signal-safe.
pid_t parent_of(pid_t pid);

// pid and then its ancestors, at most depth of them and none from init (1)
// up, into line; returns how many. Async-signal-safe.
int ancestry(pid_t pid, pid_t* line, int depth);

// True when ancestor is pid itself or one of the depth - 1 processes above
// it. Async-signal-safe.
bool descends_from(pid_t pid, pid_t ancestor, int depth);

// Every process /proc shows now (the caller's own among them).
std::vector<pid_t> all_processes();

// The first descendant of root, breadth first, whose executable name is
// name (as much of it as the kernel keeps, 15 characters); 0 when none.
pid_t find_descendant(pid_t root, const std::string& name);

// The number of processors this process may run on (its CPU affinity, so a
// run under taskset counts only those), at least 1.
int usable_cores();

// The first executable regular file named program in the folders of
// search_path (colon-separated, an empty entry the current folder, as the
// shell reads PATH); "" when there is none.
std::string find_on_path(std::string_view program, std::string_view search_path);

} // namespace vk::processes
