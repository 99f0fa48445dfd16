// DSC bounding-box scanning and EPS preparation.
//
// The scanner works line by line, where a "line" is what macfgets returns: it
// ends after a CR or a LF, so a CR LF pair is two lines, and a line longer
// than the limit comes in pieces that are each judged as a line. The keyword
// of a line starts at its third byte; the first two (normally "%%") are never
// looked at. Copied lines are written back byte for byte, so NULs and line
// ends survive.
//
// A prepared file is only reported as written when every read and write
// succeeded; otherwise it is removed, so a full disk never leaves a truncated
// figure behind for Ghostscript to render.
#include "app/eps/eps.h"

#include "app/console/output.h"
#include "app/eps/temp_writer.h"
#include "app/state/state.h"
#include "platform/numbers.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vk {

namespace eps {

char ch[kLineBufferSize];
std::string_view ch1;
std::int32_t numch = 0;
char command[kLineBufferSize];
char e_num[kNumberSize];
std::int32_t bbox[4] = {0, 0, 0, 0};
std::int32_t width = 0, height = 0;
std::int32_t xoffset = 0, yoffset = 0;
bool bboxInRange = true;
bool bbneeded = true;
bool wrotebb = false;

} // namespace eps

using namespace eps;

namespace {

bool is_space(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool starts_with(std::string_view keyword, std::string_view word) {
    return keyword.size() >= word.size() &&
           std::memcmp(keyword.data(), word.data(), word.size()) == 0;
}

bool is_box_keyword(std::string_view keyword) {
    // Most lines are data: one byte tells them apart before any comparison.
    if (keyword.size() < 11 || (keyword[0] != 'B' && keyword[0] != 'H' && keyword[0] != 'E'))
        return false;
    return starts_with(keyword, "BoundingBox: (atend)") ||
           starts_with(keyword, "HiResBoundingBox") || starts_with(keyword, "ExactBoundingBox") ||
           starts_with(keyword, "BoundingBox");
}

bool fits32(std::int64_t v) {
    return v >= std::numeric_limits<std::int32_t>::min() &&
           v <= std::numeric_limits<std::int32_t>::max();
}

std::int32_t clamp32(std::int64_t v) {
    return std::int32_t(std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(),
                                                 std::numeric_limits<std::int32_t>::max()));
}

void take_box() {
    const std::int64_t w = std::int64_t(bbox[2]) - bbox[0];
    const std::int64_t h = std::int64_t(bbox[3]) - bbox[1];
    const std::int64_t x = -std::int64_t(bbox[0]);
    const std::int64_t y = -std::int64_t(bbox[1]);
    bboxInRange = fits32(w) && fits32(h) && fits32(x) && fits32(y);
    width = clamp32(w);
    height = clamp32(h);
    xoffset = clamp32(x);
    yoffset = clamp32(y);
}

// Makes line, a view into the reader's buffer (or into ch when the line had
// to be put together), the scanner's current line: ch1 points into it, valid
// until the next read. False at end of file (an empty line).
bool take_line(std::string_view line) {
    numch = std::int32_t(line.size());
    ch1 = numch > 2 ? line.substr(2) : std::string_view();
    return numch > 0;
}

// Reads the next line into the scanner state.
bool next_line(LineReader& in, std::string_view& line) {
    line = in.next_line(kLineLimit, ch);
    return take_line(line);
}

} // namespace

std::int32_t macfgets(char* buffer, int limit, std::FILE* file) {
    if (!buffer || limit <= 0) return 0;
    int n = 0;
    if (file) {
        while (n < limit - 1) {
            int c = getc_unlocked(file);
            if (c == EOF) break;
            buffer[n++] = char(c);
            if (c == '\n' || c == '\r') break;
        }
    }
    buffer[n] = '\0';
    return n;
}

std::int32_t macfgets(char* buffer, int limit, LineReader& file) {
    return file.read_line(buffer, limit);
}

void macfputs(const char* buffer, std::FILE* file) {
    if (buffer && file && numch > 0) fwrite_unlocked(buffer, 1, std::size_t(numch), file);
}

char* mfgets(char* buffer, int limit, std::FILE* file) {
    return macfgets(buffer, limit, file) > 0 ? buffer : nullptr;
}

void read_number(const char* text, int n, std::int32_t* values) {
    const char* p = text ? text : "";
    for (int i = 0; i < n; ++i) {
        while (is_space(static_cast<unsigned char>(*p)))
            ++p;
        std::size_t len = 0;
        while (p[len] != '\0' && !is_space(static_cast<unsigned char>(p[len])))
            ++len;
        std::size_t keep = std::min(len, kNumberSize - 1); // enough for any leading integer
        std::memcpy(e_num, p, keep);
        e_num[keep] = '\0';
        values[i] = numbers::leading_integer(e_num).value;
        p += len;
    }
}

namespace {

// Lines from a BeginDocument comment to the first EndDocument belong to an
// embedded document, whose box is not the figure's. One level only.
struct EmbeddedDocument {
    bool open = false;

    // True when the current line (ch1) is part of an embedded document.
    bool holds() {
        if (open) {
            if (starts_with(ch1, "EndDocument")) open = false;
            return true;
        }
        open = starts_with(ch1, "BeginDocument");
        return open;
    }
};

// scanfile's reading of one line: the first box comment outside embedded
// documents, a deferred one passed over. True when this line gave the box.
struct BoxScan {
    bool found = false;
    EmbeddedDocument embedded;

    bool take(std::string_view line) {
        if (embedded.holds()) return false;
        if (starts_with(ch1, "BoundingBox: (atend)") || !is_box_keyword(ch1)) return false;
        // The line as a C string: a ':' after an embedded NUL is not seen.
        if (line.data() != ch) std::memcpy(ch, line.data(), line.size());
        ch[line.size()] = '\0';
        const char* colon = std::strchr(ch, ':');
        if (!colon) return false;
        std::size_t len = std::strlen(colon + 1); // < kLineLimit
        std::memcpy(command, colon + 1, len + 1);
        read_number(command, 4, bbox);
        take_box();
        found = true;
        return true;
    }

    // Reads on to the box (or to end of file); lines that cannot matter are
    // passed over a block at a time.
    void finish(LineReader& in) {
        std::string_view line;
        while (!found) {
            in.plain_lines(kLineLimit);
            if (!next_line(in, line)) break;
            take(line);
        }
    }
};

// A box Ghostscript can make a page of: false, with the reason in the
// console, for one beyond 32 bits or without area (zero or inverted).
bool usable_box(const char* name) {
    if (!bboxInRange) {
        text_printf("Bounding Box of %s is out of range!\n", name);
        return false;
    }
    if (width <= 0 || height <= 0) {
        text_printf("The bounding box of %s has no area (%d by %d points); nothing was "
                    "converted.\n",
                    name, int(width), int(height));
        return false;
    }
    return true;
}

// The three lines that stand in for the box comment, into out (at least
// kBoxLinesSize bytes). The fixed form pads each line with blanks to its
// widest values: it holds the place while the box is still unknown, to be
// written over once the trailer gives it (Ghostscript takes trailing blanks).
constexpr std::size_t kBoxLinesSize = 3 * 64;

std::string_view box_lines(char* out, bool fixed) {
    constexpr int kWidest = std::numeric_limits<std::int32_t>::min();
    struct {
        const char* format;
        int a, b;
    } const lines[3] = {{"%%%%BoundingBox: 0 0 %d %d", int(width), int(height)},
                        {"<< /PageSize [%d %d] >> setpagedevice ", int(width), int(height)},
                        {"gsave %d %d translate", int(xoffset), int(yoffset)}};
    std::size_t n = 0;
    for (const auto& l : lines) {
        int len = std::snprintf(out + n, 64, l.format, l.a, l.b);
        n += std::size_t(len);
        if (fixed) {
            int widest = std::snprintf(nullptr, 0, l.format, kWidest, kWidest);
            std::memset(out + n, ' ', std::size_t(widest - len));
            n += std::size_t(widest - len);
        }
        out[n++] = '\n';
    }
    return {out, n};
}

} // namespace

bool scanfile(const char* path) {
    LineReader in;
    if (!in.open(path)) return false;
    // Once a box is found nothing later can change the result, so the scan
    // stops there: a header box costs a few lines, not a pass over the file.
    BoxScan scan;
    scan.finish(in);
    ch1 = {}; // the reader's buffer goes with it
    // A file that cannot be read counts as having no box.
    return scan.found && !in.error();
}

// One pass over the file. Each line is read by two sets of rules at once:
// scanfile's, which find the box, and the copy's, which drop what comes
// before the "!PS" line and put the new lines in place of the first box
// comment after it. Both act only on lines whose keyword starts with B, H or
// E, so past the "!PS" line everything else is copied a block at a time.
// A box deferred to the trailer is not known when its place comes: the new
// lines go in at their widest, and are written over when the box is read.
namespace {

// The feed of the current piped preparation: one at a time, as runs are.
struct Feed {
    pid_t pid = -1;     // the feeder; 0 when the figure went into the pipe whole
    int input = -1;     // the pipe's read end, for Ghostscript
    int status = -1;    // readable when the feeder could not read the figure
    std::string figure; // its path, for the message
    bool failed = false;
    int error = 0;
};
Feed feed;

constexpr int kFallBack = -1; // the piped form cannot take this figure

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// The pipe and the status pipe of a feed; the write end, non-blocking until
// the feeder takes it (what is written before can only fill the pipe), goes
// into out. False when they cannot be had.
bool open_feed(TempWriter& out, int& write_end) {
    int data[2], status[2];
    if (pipe2(data, O_CLOEXEC) != 0) return false;
    if (pipe2(status, O_CLOEXEC) != 0) {
        ::close(data[0]);
        ::close(data[1]);
        return false;
    }
    fcntl(data[1], F_SETPIPE_SZ, 1 << 20); // a bigger pipe, when we may have one
    fcntl(data[1], F_SETFL, O_NONBLOCK);
    feed.input = data[0];
    feed.status = status[0];
    write_end = status[1];
    out.attach(data[1]);
    feed.pid = -1;
    return true;
}

void drop_feed(int& statusWrite) {
    close_fd(feed.input);
    close_fd(feed.status);
    close_fd(statusWrite);
    feed = {};
}

// Splits off the feeder: true in both, with child set in the feeder, which
// carries on with the copy; in the parent the feed is recorded. False when
// no feeder could be made.
bool fork_feeder(int dataWrite, int& statusWrite, bool& child) {
    child = false;
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        child = true;
        ::close(feed.input);
        ::close(feed.status);
        // It must not end before the figure is written: a cut figure would
        // look whole to Ghostscript. Its reader's going ends it (EPIPE).
        // In a process group of its own, a kill of the batch's whole group
        // does not reach it either.
        setpgid(0, 0);
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE})
            signal(sig, SIG_IGN);
        // Nothing of ours is held open by it: a batch's output pipe would
        // not end with the process that owns it.
        int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        for (int fd = 0; fd < 3 && null >= 0; ++fd)
            dup2(null, fd);
        prctl(PR_SET_NAME, "vellumkit-feed");
        return true;
    }
    close_fd(statusWrite);
    ::close(dataWrite);
    fcntl(feed.input, F_SETFD, 0); // for the script and its Ghostscript
    feed.pid = pid;
    return true;
}

// What became of a piped preparation at its box lines.
enum class HandOver {
    fell_back, // the piped form cannot take this figure
    parent,    // the feeder copies the rest; Ghostscript reads the pipe
    feeder,    // this is the feeder: copy on into the pipe
    whole,     // the rest fits into the pipe: copy it there now, no feeder
};

// What the pipe holds without a reader.
std::uint64_t pipe_room(int fd) {
    const int size = fcntl(fd, F_GETPIPE_SZ);
    return size > 0 ? std::uint64_t(size) : 0;
}

// At the box lines the copy needs nothing more that only we can know: the
// feeder takes it over, with what the writer's buffer holds. A box deferred
// to the trailer is not known yet, so such a figure goes the file's way. A
// figure whose rest fits into the pipe is written there by us before
// Ghostscript starts: most figures cost no feeder.
HandOver hand_over(bool found, LineReader& in, TempWriter& out, int& statusWrite, const char* name,
                   std::string& tmpname) {
    bool child = false;
    if (!found || out.failed()) {
        ch1 = {};
        return HandOver::fell_back;
    }
    // An eighth to spare: a write's tail that does not fit the pipe's last
    // page takes a page of its own.
    const std::uint64_t left = in.bytes_left();
    const std::uint64_t room = pipe_room(out.fd());
    if (left < room && std::uint64_t(out.offset()) + left + room / 8 <= room)
        return HandOver::whole;
    if (!fork_feeder(out.fd(), statusWrite, child)) {
        ch1 = {};
        return HandOver::fell_back;
    }
    if (child) {
        // The feeder writes on without blocking: a full pipe is waited out
        // in sleeps, not a wake-up a page.
        out.set_paced(true);
        return HandOver::feeder;
    }
    out.detach(); // closed by fork_feeder
    ch1 = {};
    feed.figure = name;
    tmpname = "/dev/fd/" + std::to_string(feed.input);
    return HandOver::parent;
}

// The end of a figure written into the pipe whole: true when every byte is
// there and the pipe closed behind them; false (a read or write failed, or
// the file grew past what the pipe holds) sends the figure the file's way,
// which says what went wrong.
bool end_whole(LineReader& in, Copier& copier, TempWriter& out, int& statusWrite, const char* name,
               std::string& tmpname) {
    copier.write("grestore \n");
    ch1 = {};
    if (!out.close() || in.error()) return false;
    close_fd(statusWrite);
    close_fd(feed.status);
    fcntl(feed.input, F_SETFD, 0); // for the script and its Ghostscript
    feed.pid = 0;
    feed.figure = name;
    tmpname = "/dev/fd/" + std::to_string(feed.input);
    return true;
}

// The feeder's end, once the copy is done. A figure that could not be read
// whole is never ended: the pipe stays open, so Ghostscript cannot take it
// for whole, until the run has been stopped and we are killed.
[[noreturn]] void end_feed(LineReader& in, Copier& copier, TempWriter& out, int statusWrite) {
    if (in.error()) {
        int err = in.error_number();
        ssize_t ignored = ::write(statusWrite, &err, sizeof err);
        (void)ignored;
        for (;;)
            pause();
    }
    copier.write("grestore \n");
    _exit(out.close() ? 0 : 1);
}

int no_box(const char* name) {
    text_printf("Bounding Box comment not found in %s!\n", name);
    return 0;
}

// The temporary file's end, once the copy is done: the message of a failed
// read or write, the deferred box written over its place, the file kept.
int end_temporary(const char* name, LineReader& in, BoxScan& scan, Copier& copier, TempWriter& out,
                  off_t pending, char* lines, const std::string& tmpname, int* width_out,
                  int* height_out) {
    copier.write("grestore \n");
    if (out.failed()) scan.finish(in); // which message is the right one
    ch1 = {};

    if (in.error()) {
        if (!scan.found) return no_box(name); // as scanfile counts it
        text_printf("\nCan't read %s: %s.\n", name, std::strerror(in.error_number()));
        text_printf("No output file created.\n");
        return 0;
    }
    if (!scan.found) return no_box(name);
    if (out.failed() && !usable_box(name)) return 0;
    if (pending >= 0) out.put_at(pending, box_lines(lines, true));
    if (!out.close()) {
        text_printf("\nCan't write temporary file %s: %s.\n", tmpname.c_str(),
                    std::strerror(out.error()));
        text_printf("No output file created.\n");
        return 0;
    }
    if (!wrotebb) {
        text_printf("\nUnable to write BoundingBox.\n");
        text_printf("No output file created.\n");
        return 0;
    }
    out.keep();
    if (width_out) *width_out = width;
    if (height_out) *height_out = height;
    return 1;
}

// The preparation; with piped, the piped form (kFallBack when it cannot be).
int prepare(const char* path, std::string& tmpname, int* width_out, int* height_out, bool piped) {
    bbneeded = true;
    wrotebb = false;
    tmpname = tmpPath + "/tmp1.eps";
    const char* name = path ? path : "";

    LineReader in;
    if (!in.open(name)) {
        text_printf("%s: File not found!\n", name);
        return 0;
    }
    if (refuse_blank(name)) return 0;

    TempWriter out(tmpname);
    int statusWrite = -1;
    bool child = false; // this is the feeder
    bool whole = false; // the rest goes into the pipe here, without one
    if (piped && !open_feed(out, statusWrite)) return kFallBack;
    // Whatever way this ends short of a feeder started, the feed goes.
    struct FeedGuard {
        bool active;
        int& statusWrite;
        bool keep = false;
        ~FeedGuard() {
            if (active && !keep) drop_feed(statusWrite);
        }
    } guard{piped, statusWrite};
    if (!piped && !out.open()) {
        // Said only for a file that would have been prepared.
        if (!scanfile(name)) return no_box(name);
        if (!usable_box(name)) return 0;
        if (doDebug) text_printf("Creating temporary file %s.\n", tmpname.c_str());
        text_printf("\nCan't open temporary file.\n");
        return 0;
    }

    BoxScan scan;
    Copier copier(out, in, kLineLimit, ch);
    char lines[kBoxLinesSize];
    off_t pending = -1; // where the new lines wait for the trailer's box
    bool header = false;
    EmbeddedDocument embedded;
    std::string_view line;
    // A write error stops the copy at once: a full disk need not be read to the end.
    while (!out.failed()) {
        if (header) {
            std::string_view plain = in.plain_lines(kLineLimit);
            if (!plain.empty()) copier.copy(plain);
        }
        line = copier.next();
        if (!take_line(line)) break;
        if (!scan.found && scan.take(line)) {
            if (!usable_box(name)) return 0;
            if (doDebug) text_printf("Creating temporary file %s.\n", tmpname.c_str());
        }
        if (!header) {
            // Everything before the "!PS" line (a preview, mail headers...) is dropped.
            if (numch >= 4 && std::memcmp(line.data() + 1, "!PS", 3) == 0) {
                copier.copy(line);
                header = true;
            }
            continue;
        }
        if (embedded.holds()) {
            copier.copy(line);
            continue;
        }
        if (is_box_keyword(ch1)) {
            if (bbneeded) {
                copier.flush();
                if (!scan.found) pending = out.offset();
                copier.write(box_lines(lines, !scan.found));
                bbneeded = false;
                wrotebb = true;
                if (piped && !child) {
                    switch (hand_over(scan.found, in, out, statusWrite, name, tmpname)) {
                    case HandOver::fell_back:
                        return kFallBack; // the guard drops the feed
                    case HandOver::parent:
                        guard.keep = true;
                        if (width_out) *width_out = width;
                        if (height_out) *height_out = height;
                        return 1;
                    case HandOver::feeder:
                        child = true;
                        break;
                    case HandOver::whole:
                        whole = true;
                        break;
                    }
                }
            }
            continue; // dropped: the next copied line starts a new run
        }
        copier.copy(line);
    }
    if (child) end_feed(in, copier, out, statusWrite);
    if (whole) {
        if (!end_whole(in, copier, out, statusWrite, name, tmpname)) return kFallBack;
        guard.keep = true;
        if (width_out) *width_out = width;
        if (height_out) *height_out = height;
        return 1;
    }
    if (piped) { // the piped form never got to the box
        ch1 = {};
        return kFallBack;
    }
    return end_temporary(name, in, scan, copier, out, pending, lines, tmpname, width_out,
                         height_out);
}

} // namespace

bool pipedPreparations = false;

int prepare_eps(const char* path, std::string& tmpname, int* width_out, int* height_out) {
    return prepare(path, tmpname, width_out, height_out, false);
}

int prepare_eps_input(const char* path, std::string& input, int* width_out, int* height_out) {
    if (pipedPreparations && !doDebug && feed.pid < 0 && feed.input < 0) {
        int r = prepare(path, input, width_out, height_out, true);
        if (r != kFallBack) return r;
    }
    return prepare(path, input, width_out, height_out, false);
}

int eps_feed_fd() {
    return feed.pid > 0 && !feed.failed ? feed.status : -1;
}

bool eps_feed_failed() {
    if (feed.pid <= 0) return false;
    if (!feed.failed && feed.status >= 0) {
        pollfd p{feed.status, POLLIN, 0};
        int err = 0;
        if (poll(&p, 1, 0) > 0) {
            if (::read(feed.status, &err, sizeof err) == sizeof err) {
                feed.failed = true;
                feed.error = err;
            } else {
                close_fd(feed.status); // the feeder has ended: it wrote the figure whole
            }
        }
    }
    return feed.failed;
}

bool release_eps_input(const std::string& input) {
    if (feed.pid < 0 || feed.input < 0 || input != "/dev/fd/" + std::to_string(feed.input)) {
        unlink(input.c_str());
        return true;
    }
    if (feed.pid == 0) { // written whole: nothing to wait for
        close_fd(feed.input);
        feed = {};
        return true;
    }
    bool failed = eps_feed_failed();
    // Ghostscript has read to the end, or has been stopped: the feeder has
    // nothing left to do for anyone. It is given a moment to end by itself.
    close_fd(feed.input);
    int status = 0;
    bool reaped = false;
    for (int i = 0; i < 20 && !reaped; ++i) {
        reaped = waitpid(feed.pid, &status, WNOHANG) == feed.pid;
        if (!reaped) usleep(2000);
    }
    if (!reaped) {
        kill(feed.pid, SIGKILL);
        waitpid(feed.pid, &status, 0);
    }
    std::string figure = feed.figure;
    int error = feed.error;
    close_fd(feed.status);
    feed = {};
    if (!failed) return true;
    text_printf("\nCan't read %s: %s.\n", figure.c_str(), std::strerror(error));
    text_printf("No output file created.\n");
    return false;
}

Blank blank_file(const char* path) {
    int fd = ::open(path ? path : "", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Blank::no;
    struct stat st {};
    Blank result = Blank::no;
    // Only a regular file has an end to read to.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        result = Blank::empty;
        char buf[64 * 1024];
        for (;;) {
            ssize_t r = ::read(fd, buf, sizeof buf);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) {
                result = Blank::no;
                break;
            }
            if (r == 0) break;
            result = Blank::nuls;
            if (std::any_of(buf, buf + r, [](char c) { return c != '\0'; })) {
                result = Blank::no;
                break;
            }
        }
    }
    ::close(fd);
    return result;
}

bool refuse_blank(const char* path) {
    switch (blank_file(path)) {
    case Blank::no:
        return false;
    case Blank::empty:
        text_printf("%s is empty; nothing was converted.\n", path);
        return true;
    case Blank::nuls:
        text_printf("%s holds nothing but NUL bytes; nothing was converted.\n", path);
        return true;
    }
    return false;
}

int has_extension(std::string_view name, std::string_view extension) {
    if (name.size() < extension.size()) return 0;
    std::string_view tail = name.substr(name.size() - extension.size());
    for (std::size_t i = 0; i < tail.size(); ++i) {
        unsigned char a = static_cast<unsigned char>(tail[i]);
        unsigned char b = static_cast<unsigned char>(extension[i]);
        if (a >= 'A' && a <= 'Z') a = static_cast<unsigned char>(a - 'A' + 'a');
        if (b >= 'A' && b <= 'Z') b = static_cast<unsigned char>(b - 'A' + 'a');
        if (a != b) return 0;
    }
    return 1;
}

int has_extension(const char* name, const char* extension) {
    return has_extension(std::string_view(name ? name : ""),
                         std::string_view(extension ? extension : ""));
}

} // namespace vk
