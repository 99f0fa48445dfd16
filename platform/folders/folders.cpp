/*
 * Gives the process a private folder for temporaries, named after its pid and start time, and
 * removes it at exit or on a terminating signal. temporary_folder makes it or hands back the one
 * held; its descriptor, owner, device and inode stay in file-level variables that the checks,
 * open_temporary and the removal read. The owner's pid keeps a forked child from using or deleting
 * its parent's folder. The first creation also sweeps away folders whose processes have ended.
 * Beside this, the code finds the home, preferences and executable paths and reads a clock of 60
 * ticks a second.
 */
#include "platform/folders/folders.h"

#include "platform/errors.h"
#include "platform/processes/processes.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace vk::folders {

namespace {

using errors::fail;

bool absolute_env(const char* name, std::string& out) {
    const char* v = std::getenv(name);
    // An empty or relative value counts as unset. Trailing slashes are cut but a lone "/" stays:
    // "/run//" gives "/run".
    if (!v || v[0] != '/') return false;
    out = v;
    while (out.size() > 1 && out.back() == '/')
        out.pop_back();
    return true;
}

// Why a folder may not hold our fixed file names; empty when it may.
std::string private_problem(const std::string& path, const struct stat& st) {
    // This test needs st from lstat, since stat would describe the link's target instead.
    if (S_ISLNK(st.st_mode)) return path + " is a symbolic link; refusing to use it";
    if (!S_ISDIR(st.st_mode)) return path + " is not a folder; refusing to use it";
    if (st.st_uid != getuid()) return path + " belongs to another user; refusing to use it";
    // The mask covers the group and other bits: 0700 passes, while 0750 leaves 050 and is refused.
    if ((st.st_mode & 077) != 0) return path + " is open to other users; refusing to use it";
    return {};
}

// The folder this process made. Plain data, so that the signal handler and
// the exit handler may read it.
int folderFd = -1;
pid_t folderOwner = 0;
dev_t folderDev = 0;
ino_t folderIno = 0;
char folderPath[4096];
// A std::string, unlike folderPath, so the removal that runs in the signal handler does not read
// it.
std::string parentPath;
dev_t parentDev = 0;
ino_t parentIno = 0;
// Set before the first sweep, so later folders of the same process start none; a forked child
// inherits it.
bool staleSwept = false;
bool handlersInstalled = false;

// The record that SYS_getdents64 fills in. name runs on past its one declared byte, and reclen
// leads to the next record.
struct Dirent64 {
    std::uint64_t ino;
    std::int64_t off;
    unsigned short reclen;
    unsigned char type;
    char name[1];
};

bool dot_or_dotdot(const char* n) {
    return n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'));
}

// Empties the folder open as fd, never following a link, without allocating
// (it runs in a signal handler too). Subfolders are emptied to a small depth.
void clear_at(int fd, int depth) {
    // Each level of subfolders has a buffer of its own on the stack: at most nine, for depths 0 to
    // 8.
    alignas(8) char buf[4096];
    // Another pass follows only when the last one removed something and yet left something. Four
    // passes bound the work if files keep arriving.
    for (int pass = 0; pass < 4; ++pass) {
        if (lseek(fd, 0, SEEK_SET) < 0) return;
        bool removedAny = false, leftAny = false;
        for (;;) {
            long n = syscall(SYS_getdents64, fd, buf, sizeof buf);
            if (n <= 0) break;
            for (long at = 0; at < n;) {
                auto* d = reinterpret_cast<Dirent64*>(buf + at);
                // Advanced before the entry is handled, so that each continue below goes on to the
                // next record.
                at += d->reclen;
                if (dot_or_dotdot(d->name)) continue;
                if (unlinkat(fd, d->name, 0) == 0) {
                    removedAny = true;
                    continue;
                }
                // Linux gives EISDIR for unlinking a folder, POSIX names EPERM. EPERM may also
                // mean a file that cannot be removed; O_DIRECTORY makes the open fail for that
                // one.
                if ((errno == EISDIR || errno == EPERM) && depth < 8) {
                    int sub = openat(fd, d->name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                    if (sub >= 0) {
                        clear_at(sub, depth + 1);
                        close(sub);
                    }
                    if (unlinkat(fd, d->name, AT_REMOVEDIR) == 0) {
                        removedAny = true;
                        continue;
                    }
                }
                leftAny = true;
            }
        }
        if (!leftAny || !removedAny) return;
    }
}

void on_fatal_signal(int sig) {
    int saved = errno;
    remove_temporary_folder();
    errno = saved;
    // The handler was reset on entry: the signal now ends the process as it
    // would have without us.
    raise(sig);
}

void install_handlers() {
    if (handlersInstalled) return;
    handlersInstalled = true;
    std::atexit(remove_temporary_folder);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        struct sigaction old {};
        // A handler that the program set itself stays too: only the default action is replaced.
        if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler != SIG_DFL)
            continue; // ignored stays ignored
        struct sigaction sa {};
        sa.sa_handler = on_fatal_signal;
        sigemptyset(&sa.sa_mask);
        // SA_RESETHAND brings back the default action on entry, and SA_NODEFER leaves the signal
        // unblocked, so the raise in the handler takes effect at once.
        sa.sa_flags = SA_RESETHAND | SA_NODEFER;
        sigaction(sig, &sa, nullptr);
    }
}

// The fixed names of the shared folder of earlier versions, and the
// script's temporaries beside them.
bool is_old_leftover(const char* name) {
    for (const char* fixed :
         {"worksheet", "tmp1.eps", "tmp1.tiff", "tmp1.pnm", "tmp.bbox", "xxx.pdf"})
        if (std::strcmp(name, fixed) == 0) return true;
    return std::strncmp(name, ".vk-tmp-", 8) == 0;
}

// Parses "<pid>-<start>-XXXXXX"; false for any other name.
bool parse_folder_name(const char* name, pid_t& pid, unsigned long long& start) {
    char* end = nullptr;
    errno = 0;
    long p = std::strtol(name, &end, 10);
    // "812-5567-aB3xYz" gives pid 812 and start 5567. "812" alone fails here, as the number must
    // be followed by '-'.
    if (errno || end == name || *end != '-' || p <= 0) return false;
    const char* s = end + 1;
    unsigned long long t = std::strtoull(s, &end, 10);
    if (errno || end == s || *end != '-' || std::strlen(end + 1) != 6) return false;
    pid = pid_t(p);
    start = t;
    return true;
}

} // namespace

unsigned long long process_start_time(pid_t pid) {
    // Pids are used again in time. With the start time beside it, a pid tells a process from a
    // later one that got the same number.
    return processes::stat_field(pid, 22);
}

namespace {

// Ours, read once a process (a forked child has a start of its own).
unsigned long long own_start_time(pid_t self) {
    static pid_t readFor = 0;
    static unsigned long long start = 0;
    // After a fork the child's pid differs from readFor, so the parent's start is not taken for
    // the child's.
    if (readFor != self) {
        start = process_start_time(self);
        readFor = self;
    }
    return start;
}

} // namespace

std::string home_folder(bool existing) {
    std::string h;
    struct stat st {};
    // With existing set, a HOME that names no folder is passed over for the password entry, whose
    // folder is not itself checked.
    if (absolute_env("HOME", h) &&
        (!existing || (stat(h.c_str(), &st) == 0 && S_ISDIR(st.st_mode))))
        return h;
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && pw->pw_dir[0] == '/')
        return pw->pw_dir;
    return "/";
}

bool temporary_parent(std::string& path, std::string* error) {
    std::string base;
    if (absolute_env("XDG_RUNTIME_DIR", base)) {
        path = base + "/vellumkit";
    } else {
        if (!absolute_env("TMPDIR", base)) base = "/tmp";
        // /tmp is shared by users, so the user id goes into the name to keep their folders apart.
        path = base + "/vellumkit-" + std::to_string(getuid());
    }
    // EEXIST is accepted because the checks below judge whatever stands there. They use lstat, so
    // a link is seen as a link.
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return fail(error, "cannot create " + path + ": " + std::strerror(errno));
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0)
        return fail(error, "cannot examine " + path + ": " + std::strerror(errno));
    std::string problem = private_problem(path, st);
    if (!problem.empty()) return fail(error, problem);
    return true;
}

int remove_stale_temporary_folders(const std::string& parent) {
    int pfd = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (pfd < 0) return 0;
    // The directory stream owns the duplicate and closedir closes it; pfd stays open for the calls
    // relative to the parent.
    DIR* dir = fdopendir(dup(pfd));
    if (!dir) {
        close(pfd);
        return 0;
    }
    int removed = 0;
    const pid_t self = getpid();
    const unsigned long long selfStart = own_start_time(self);
    while (dirent* d = readdir(dir)) {
        pid_t pid = 0;
        unsigned long long start = 0;
        if (!parse_folder_name(d->d_name, pid, start)) {
            // What versions that shared one folder among all processes left
            // behind: nothing puts files here any more.
            struct stat st {};
            if (is_old_leftover(d->d_name) &&
                fstatat(pfd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode) &&
                unlinkat(pfd, d->d_name, 0) == 0)
                ++removed;
            continue;
        }
        // Alive; a zombie has no more use for its folder.
        if (pid == self ? start == selfStart
                        : process_start_time(pid) == start && !processes::has_ended(pid))
            continue;
        int fd = openat(pfd, d->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st {};
        // The owner is read from the descriptor that clear_at then empties, so a change of the
        // name in between cannot lead to another folder.
        if (fstat(fd, &st) == 0 && st.st_uid == getuid()) {
            clear_at(fd, 0);
            // This fails while anything is left inside, and then the folder is not counted.
            if (unlinkat(pfd, d->d_name, AT_REMOVEDIR) == 0) ++removed;
        }
        close(fd);
    }
    closedir(dir);
    close(pfd);
    return removed;
}

bool check_temporary_folder(std::string* error) {
    if (folderFd < 0 || folderOwner != getpid()) return fail(error, "there is no temporary folder");
    struct stat held {
    }, st{};
    // An open descriptor outlives the folder's deletion; a link count of zero shows that it is
    // gone.
    if (fstat(folderFd, &held) != 0 || held.st_nlink == 0)
        return fail(error, std::string(folderPath) + " was removed");
    if (lstat(parentPath.c_str(), &st) != 0) return fail(error, parentPath + " was removed");
    std::string problem = private_problem(parentPath, st);
    if (!problem.empty()) return fail(error, problem);
    // A path can be made anew under the same name. Device and inode tell whether it is still the
    // parent seen at creation.
    if (st.st_dev != parentDev || st.st_ino != parentIno)
        return fail(error, parentPath + " was replaced by another folder");
    if (lstat(folderPath, &st) != 0) return fail(error, std::string(folderPath) + " was removed");
    problem = private_problem(folderPath, st);
    if (!problem.empty()) return fail(error, problem);
    if (st.st_dev != folderDev || st.st_ino != folderIno)
        return fail(error, std::string(folderPath) + " was replaced by another folder");
    return true;
}

bool temporary_folder(std::string& path, std::string* error) {
    std::string parent;
    if (!temporary_parent(parent, error)) return false;
    // The parent must match as well, so a changed XDG_RUNTIME_DIR or TMPDIR leads to a new folder.
    if (folderFd >= 0 && folderOwner == getpid() && parent == parentPath &&
        check_temporary_folder()) {
        path = folderPath;
        return true;
    }
    if (folderFd >= 0) {
        // Whatever now stands at the old path is not touched: it may not be
        // ours. (In a forked child the descriptor is the child's own copy.)
        close(folderFd);
        folderFd = -1;
    }
    if (!staleSwept) {
        staleSwept = true;
        remove_stale_temporary_folders(parent);
    }
    std::string name = parent + "/" + std::to_string(getpid()) + "-" +
                       std::to_string(own_start_time(getpid())) + "-XXXXXX";
    // mkdtemp replaces the six X's in place, so made keeps this length and the later copy into
    // folderPath fits with its final NUL.
    if (name.size() >= sizeof folderPath)
        return fail(error, "the path of " + parent + " is too long");
    std::string made = name;
    if (!mkdtemp(made.data()))
        return fail(error, "cannot create a folder in " + parent + ": " + std::strerror(errno));
    int fd = open(made.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {
    }, pst{};
    if (fd < 0 || fstat(fd, &st) != 0 || lstat(parent.c_str(), &pst) != 0) {
        if (fd >= 0) close(fd);
        return fail(error, "cannot open " + made + ": " + std::strerror(errno));
    }
    std::string problem = private_problem(made, st);
    if (problem.empty()) problem = private_problem(parent, pst);
    if (!problem.empty()) {
        close(fd);
        return fail(error, problem);
    }
    // Stored only after every check has passed: a failure above leaves folderFd at -1, which the
    // other functions take as no folder.
    folderFd = fd;
    folderOwner = getpid();
    folderDev = st.st_dev;
    folderIno = st.st_ino;
    std::memcpy(folderPath, made.c_str(), made.size() + 1);
    parentPath = parent;
    parentDev = pst.st_dev;
    parentIno = pst.st_ino;
    // At the first creation this comes after the variables are filled, so the handlers find a
    // complete record.
    install_handlers();
    path = made;
    return true;
}

std::string held_temporary_folder() {
    return folderFd >= 0 && folderOwner == getpid() ? std::string(folderPath) : std::string();
}

int open_temporary(const char* name, int flags, mode_t mode) {
    if (folderFd < 0 || folderOwner != getpid()) {
        // Set by hand so that a caller can read errno here as after a failed openat.
        errno = ENOENT;
        return -1;
    }
    // Opening relative to the held descriptor puts the file in the folder we made, even if its
    // path has since been renamed or replaced.
    return openat(folderFd, name, flags | O_NOFOLLOW | O_CLOEXEC, mode);
}

void remove_temporary_folder() {
    // A forked child that exits must not take its parent's folder with it.
    if (folderFd < 0 || folderOwner != getpid()) return;
    int fd = folderFd;
    // Cleared before the work, so that a signal arriving during the cleanup, or a second call,
    // returns at once instead of starting over.
    folderFd = -1;
    clear_at(fd, 0);
    struct stat held {
    }, st{};
    // Only the folder we hold is removed, never one put in its place.
    if (fstat(fd, &held) == 0 && lstat(folderPath, &st) == 0 && st.st_dev == held.st_dev &&
        st.st_ino == held.st_ino)
        rmdir(folderPath);
    close(fd);
}

std::string preferences_folder() {
    std::string dir;
    if (!absolute_env("XDG_CONFIG_HOME", dir)) dir = home_folder() + "/.config";
    mkdir(dir.c_str(), 0700); // an existing folder is fine; failure shows at first use
    return dir;
}

std::string executable_path() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    // readlink writes no final NUL, so the length comes from its count.
    return std::string(buf, std::size_t(n));
}

std::uint32_t ticks() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // 1.5 seconds give 60 + 500000000 * 60 / 1000000000 = 90. Multiplying before dividing keeps
    // the fraction, and the product fits easily in 64 bits.
    std::uint64_t t = std::uint64_t(ts.tv_sec) * 60 + std::uint64_t(ts.tv_nsec) * 60 / 1000000000;
    // Wraps after 2^32 ticks, about 828 days. Unsigned subtraction of two values still gives the
    // right distance across one wrap.
    return std::uint32_t(t);
}

} // namespace vk::folders
