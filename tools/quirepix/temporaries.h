// The page files being written and not yet in place, known by name, so that
// quirepix told to stop (a cancelled conversion sends its group SIGTERM)
// removes them instead of leaving a hidden file a page behind in the user's
// folder. The older pictures are untouched either way: nothing is renamed
// over them until the whole set is written. A process killed outright
// removes nothing; its temporaries' names say whose they were, so that a
// later run into the same folder removes them.
#pragma once

#include "platform/files/atomic_file.h"

#include <string>

namespace vk::quirepix::temporaries {

// Before any thread starts: SIGTERM, SIGINT and SIGHUP are blocked in every
// thread and taken by one thread of their own, which removes what is
// registered and ends the process by the same signal.
void install();
// Opens file's temporary and registers its name, as one step for that
// thread, so that no temporary exists unregistered. Where it can, the
// temporary is made without a name, which nothing need remove: several
// threads then make theirs at once, where named ones wait for each other
// on the folder (and on ext4 without a journal for its search past the
// inodes freed in the last minutes, a thousand a run that replaced a set).
bool open(files::AtomicFile& file);
// Gives a temporary made without a name its name and registers it, as one
// step; true at once for one that has a name.
bool name(files::AtomicFile& file);
// After the temporary is renamed into place or removed.
void forget(const std::string& path);

// What this process's temporaries' names begin with:
// ".quirepix-<host>-<pid>-<start time>-", the start time as /proc gives it,
// so that a pid taken by a later process does not pass for the one that is
// gone, and the host's name, so that a run on another machine sharing the
// folder (NFS) is never taken for a process gone from this one.
const std::string& prefix();
// Removes from folder this user's temporaries of this host's processes
// that are gone; returns how many. Names of earlier builds, without a host
// (".quirepix-<pid>-<start time>-"), are removed the same way only where
// the folder's file system is local, so that they can only be this
// machine's. A name of neither form is left alone: whose it is cannot be
// told.
int remove_stale(const std::string& folder);

// The host's part of this machine's temporaries' names: its name, any
// character but letters, digits, '.', '-' and '_' made '_'.
const std::string& host_part();

} // namespace vk::quirepix::temporaries
