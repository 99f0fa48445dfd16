/*
 * Answers questions about processes by reading /proc afresh on each call, so a result may be out
 * of date by the time it is used. The first half goes through stat_fields, which needs only a
 * caller's buffer and plain system calls; stat_field, has_ended, parent_of and the two ancestor
 * walks build on it and must stay free of allocation. The second half uses strings and vectors, so
 * it does not belong in a signal handler. There find_descendant walks down the tree through
 * children_of and comm_of.
 */
#include "platform/processes/processes.h"

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace vk::processes {

namespace {

// /proc/<pid>/stat into buf; the fields after the command's name (from the
// state on), or nullptr when it cannot be read. Async-signal-safe.
const char* stat_fields(pid_t pid, char* buf, std::size_t size) {
    char path[48] = "/proc/";
    char digits[16];
    int n = 0;
    // Digits come out lowest first and are copied back in reverse: 4021 is stored as 1, 2, 0, 4.
    // At most 15 digits fit the array, and path has room for them with both fixed parts.
    for (pid_t v = pid; v > 0 && n < 15; v /= 10)
        digits[n++] = char('0' + v % 10);
    int at = 6;
    while (n > 0)
        path[at++] = digits[--n];
    const char tail[] = "/stat";
    // The loop also copies the array's closing NUL, which ends the path.
    for (char c : tail)
        path[at++] = c;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    ssize_t len = read(fd, buf, size - 1);
    close(fd);
    if (len <= 0) return nullptr;
    buf[len] = '\0';
    // "pid (comm) state ppid ...": comm may hold blanks and parentheses, so
    // fields count from after its last ')'.
    char* p = nullptr;
    // For "812 (a) b) S 640" the last parenthesis is the one after b, so the result points at S.
    for (char* q = buf; *q; ++q)
        if (*q == ')') p = q;
    if (!p) return nullptr;
    ++p;
    while (*p == ' ')
        ++p;
    return p;
}

} // namespace

unsigned long long stat_field(pid_t pid, int field) {
    char buf[1024];
    const char* p = stat_fields(pid, buf, sizeof buf);
    if (!p || field < 3) return 0;
    // p starts at field 3, the state. For field 4 one step skips the state letter and lands on the
    // parent's pid.
    for (int f = 3; f < field; ++f) {
        while (*p && *p != ' ')
            ++p;
        while (*p == ' ')
            ++p;
        if (!*p) return 0;
    }
    unsigned long long value = 0;
    // A field that does not start with a digit, such as the state letter or a negative number,
    // yields 0.
    for (; *p >= '0' && *p <= '9'; ++p)
        value = value * 10 + unsigned(*p - '0');
    return value;
}

bool has_ended(pid_t pid) {
    char buf[1024];
    const char* p = stat_fields(pid, buf, sizeof buf);
    return !p || *p == 'Z' || *p == 'X';
}

pid_t parent_of(pid_t pid) {
    return pid_t(stat_field(pid, 4));
}

int ancestry(pid_t pid, pid_t* line, int depth) {
    int n = 0;
    // An unreadable parent comes back as 0 and ends the walk just as init does. With 900 under 640
    // under 1 and a depth of 8, line gets 900 and 640 and the result is 2.
    for (; n < depth && pid > 1; ++n, pid = parent_of(pid))
        line[n] = pid;
    return n;
}

bool descends_from(pid_t pid, pid_t ancestor, int depth) {
    for (int i = 0; i < depth && pid > 1; ++i, pid = parent_of(pid))
        if (pid == ancestor) return true;
    return false;
}

namespace {

// A small file of /proc, whole; "" when it cannot be read. Plain reads
// rather than a stream: the executable carries its own C++ runtime, and
// streams would bring the locale machinery into it.
std::string proc_file(const std::string& path) {
    std::string text;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buf[4096];
    ssize_t n;
    // Files in /proc do not report a useful size, so it reads until read returns 0.
    while ((n = read(fd, buf, sizeof buf)) > 0)
        text.append(buf, std::size_t(n));
    close(fd);
    return text;
}

// Pids of the processes whose parent is ppid.
std::vector<pid_t> children_of(pid_t ppid) {
    std::vector<pid_t> out;
    const std::string text =
        proc_file("/proc/" + std::to_string(ppid) + "/task/" + std::to_string(ppid) + "/children");
    const char* p = text.c_str();
    for (;;) {
        char* end = nullptr;
        const long pid = std::strtol(p, &end, 10);
        // strtol consumes nothing once no number is left, which ends the list; an unreadable file
        // gives an empty one.
        if (end == p) break;
        out.push_back(pid_t(pid));
        p = end;
    }
    return out;
}

std::string comm_of(pid_t pid) {
    std::string name = proc_file("/proc/" + std::to_string(pid) + "/comm");
    // Without a newline find returns npos, and min then keeps the whole text.
    name.resize(std::min(name.size(), name.find('\n')));
    return name;
}

} // namespace

pid_t find_descendant(pid_t root, const std::string& name) {
    std::deque<pid_t> queue(1, root);
    while (!queue.empty()) {
        pid_t p = queue.front();
        queue.pop_front();
        // Children are compared as they are found and queued only if they differ, so a nearer
        // level wins over a deeper one, and root itself is never a match.
        for (pid_t c : children_of(p)) {
            // comm holds at most 15 characters of the name.
            if (comm_of(c) == name.substr(0, 15)) return c;
            queue.push_back(c);
        }
    }
    return 0;
}

int usable_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // The call fails when the kernel's CPU mask is larger than cpu_set_t; the count of online
    // processors then stands in.
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? int(n) : 1;
}

std::vector<pid_t> all_processes() {
    std::vector<pid_t> found;
    DIR* proc = opendir("/proc");
    if (!proc) return found;
    while (dirent* d = readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(d->d_name, &end, 10);
        // The whole entry name must be a number, which drops entries such as "self" and "..".
        if (pid > 0 && *end == '\0') found.push_back(pid_t(pid));
    }
    closedir(proc);
    return found;
}

std::string find_on_path(std::string_view program, std::string_view search_path) {
    for (std::size_t at = 0;;) {
        const std::size_t colon = search_path.find(':', at);
        // "/bin::/opt" gives "/bin", "" and "/opt". An empty search_path still yields one empty
        // entry, hence the current folder.
        const std::string_view folder =
            search_path.substr(at, colon == search_path.npos ? search_path.npos : colon - at);
        std::string file = (folder.empty() ? std::string(".") : std::string(folder)) + "/";
        file += program;
        struct stat st {};
        // A folder can pass the X_OK test too, so the regular file test is needed beside it.
        if (stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(file.c_str(), X_OK) == 0)
            return file;
        if (colon == search_path.npos) return {};
        at = colon + 1;
    }
}

} // namespace vk::processes
