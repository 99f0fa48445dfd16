// The thumbnail renderers. Each call owns what it uses (a MuPDF context in
// the PDF module, a Ghostscript child, a buffer), so any number may run on
// worker threads.
#include "app/results/render.h"

#include "app/results/pdf_module.h"
#include "app/results/pict_reader.h"
#include "app/state/state.h"
#include "platform/modules/modules.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Turns a result file into a small RGB thumbnail with its page size in points, its page count and
// the box of its ink, or into a sentence saying why there is no picture. The file name's extension
// picks the route: PDF goes through a module loaded at run time, PostScript and EPS through a gs
// child process, PICT through a reader in this process. A route that works ends with a full
// raster, which finish() shrinks and measures; one that fails returns early with the problem set.
// The PostScript route must read the DSC comments before it starts gs, since the bounding box
// decides the resolution. Between calls, the state kept here is the loaded module's entry point.
extern char** environ;

namespace vk::results {

namespace {

constexpr std::size_t kDscScan = 64u << 10; // the head and the tail searched for DSC comments
constexpr std::size_t kMaxPictBytes = 256u << 20;
// Checked before each block is added to gs's output, so it bounds memory as well as the picture:
// 67,108,864 bytes is about 22 million pixels at three bytes each.
constexpr std::size_t kMaxPpmBytes = 64u << 20;
// Tested before a block is appended, so the text can pass this by up to one read buffer.
constexpr std::size_t kMaxMessages = 64u << 10;
// Prints the size of the page as it is shown, for the card (Ghostscript
// knows it, the PostScript need not say it), and ends the job as the second
// page begins: a long document costs no more than its first page.
constexpr char kPageSizeProbe[] =
    "<< /EndPage { exch pop dup 0 eq { (%%VKPAGE ) print currentpagedevice /PageSize get "
    "{ =only ( ) print } forall (\\n) print flush } if 0 eq } bind "
    "/BeginPage { 0 gt { quit } if } bind >> setpagedevice";
constexpr int kInkThreshold = 240; // a channel below this is ink, not paper
// Letter in points, used to choose a resolution when a PostScript file gives no bounding box.
constexpr double kLetterWidth = 612, kLetterHeight = 792;

// The extension must be given in lower case: only the characters of s are lowered, so "PAGE.PDF"
// matches ".pdf".
bool ends_with(const std::string& s, const char* ext) {
    const std::size_t n = std::strlen(ext);
    if (s.size() < n) return false;
    for (std::size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(s[s.size() - n + i])) != ext[i]) return false;
    return true;
}

bool is_file(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Appends to out, so the caller passes it empty. The limit is tested before each block goes in,
// and out never grows past it.
bool read_all(const std::string& path, std::size_t limit, std::vector<std::uint8_t>& out,
              std::string* problem) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        *problem = std::string("it cannot be read: ") + std::strerror(errno);
        return false;
    }
    std::uint8_t buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
        if (out.size() + n > limit) {
            std::fclose(f);
            *problem = "it is too large to draw";
            return false;
        }
        out.insert(out.end(), buf, buf + n);
    }
    std::fclose(f);
    return true;
}

// Drawing done: the thumbnail and its ink.
void finish(Drawing& d, Raster full, int side) {
    // The ink is measured on the shrunken image, so its box is in thumbnail pixels, not in those
    // of the full raster.
    d.image = fit(full, side);
    d.ink = ink_box(d.image);
}

// MuPDF's module, from the bundle's Contents/MacOS: loaded once, at the
// first PDF, and kept. A failed load is tried again at the next PDF.
PdfFirstPage pdf_module(std::string* problem) {
    static std::mutex loading;
    static std::atomic<PdfFirstPage> loaded{nullptr};
    // The usual case takes no lock. The acquire here pairs with the release store below, so a
    // thread that sees the pointer also sees the loaded module behind it.
    if (PdfFirstPage f = loaded.load(std::memory_order_acquire)) return f;
    std::lock_guard<std::mutex> hold(loading);
    // Looked at again under the lock: another thread may have finished loading while this one
    // waited.
    if (PdfFirstPage f = loaded.load(std::memory_order_acquire)) return f;
    const std::string path = contentsPath + "/MacOS/" + kPdfModule;
    // Local: MuPDF's names stay inside its module.
    std::string why;
    auto f = reinterpret_cast<PdfFirstPage>(
        modules::entry(path, kPdfEntry, modules::Scope::local, &why));
    // Nothing is stored on failure, which is what lets a later call try again.
    if (!f) {
        *problem = std::string("its reader ") + kPdfModule + " cannot be loaded" +
                   (why.empty() ? std::string() : ": " + why);
        return nullptr;
    }
    loaded.store(f, std::memory_order_release);
    return f;
}

bool mupdf(const std::string& path, int side, double* w, double* h, int* pages, Raster* out,
           std::string* problem) {
    PdfFirstPage first_page = pdf_module(problem);
    return first_page && first_page(path.c_str(), side, w, h, pages, out, problem);
}

// "P6 w h 255" and the pixels.
bool parse_ppm(const std::vector<std::uint8_t>& b, Raster* out) {
    std::size_t i = 0;
    // Reads one decimal number, first skipping blanks and "#" comments up to their line's end. It
    // fails at the end of the data or on anything but a digit. Digits stop being taken once the
    // value reaches 1000000, so v stays below ten million and the size computed from two of them
    // fits in 64 bits.
    auto token = [&](long& v) {
        while (i < b.size() && (std::isspace(b[i]) || b[i] == '#')) {
            if (b[i] == '#')
                while (i < b.size() && b[i] != '\n')
                    ++i;
            else
                ++i;
        }
        if (i >= b.size() || !std::isdigit(b[i])) return false;
        v = 0;
        while (i < b.size() && std::isdigit(b[i]) && v < 1000000)
            v = v * 10 + (b[i++] - '0');
        return true;
    };
    if (b.size() < 2 || b[0] != 'P' || b[1] != '6') return false;
    i = 2;
    long w, h, max;
    if (!token(w) || !token(h) || !token(max) || max != 255 || w <= 0 || h <= 0) return false;
    // Exactly one byte is skipped, not a run of blanks: the first pixel bytes may themselves have
    // the value of a blank.
    ++i; // the one blank after the header
    // Three bytes a pixel: a 200 by 100 page needs 60000 after the header. Fewer means a cut-off
    // picture and is refused; bytes beyond that are ignored.
    const std::size_t need = std::size_t(w) * std::size_t(h) * 3;
    if (b.size() < i + need) return false;
    out->width = int(w);
    out->height = int(h);
    out->rgb.assign(b.begin() + long(i), b.begin() + long(i + need));
    return true;
}

// Runs gs with args, its standard output into out and its messages (the
// PostScript's own output among them) into messages; false with the reason.
bool run_gs(const std::vector<std::string>& args, std::vector<std::uint8_t>& out,
            std::string& messages, std::string* problem) {
    int fds[2], errFds[2];
    // Close-on-exec keeps these descriptors out of children that other threads start meanwhile; a
    // stray copy of a write end would hold back the end of file awaited below. The copies made by
    // dup2 in the child do not carry the flag.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        *problem = "no pipe for Ghostscript";
        return false;
    }
    if (pipe2(errFds, O_CLOEXEC) != 0) {
        close(fds[0]);
        close(fds[1]);
        *problem = "no pipe for Ghostscript";
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errFds[1], STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    std::vector<char*> argv;
    // argv borrows the strings of args, which must stay unchanged until the spawn returns.
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    // The error comes back as the return value, not in errno. The program is looked up on PATH.
    const int err = posix_spawnp(&pid, "gs", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write ends must go before reading starts: a pipe reports its end only when no
    // writer is left, and with these open the loop would run to the deadline.
    close(fds[1]);
    close(errFds[1]);
    if (err != 0) {
        close(fds[0]);
        close(errFds[0]);
        *problem = "Ghostscript (gs) could not be started";
        return false;
    }
    // One deadline for the whole run, on a clock that changes of the system time do not move.
    // Output arriving slowly does not extend it.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(kGhostscriptSeconds);
    bool timedOut = false, tooLarge = false;
    std::uint8_t buf[65536];
    pollfd pfd[2] = {{fds[0], POLLIN, 0}, {errFds[0], POLLIN, 0}};
    while (pfd[0].fd >= 0 || pfd[1].fd >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        // Also keeps a negative timeout from reaching poll, which would take it as waiting without
        // end.
        if (left <= 0) {
            timedOut = true;
            break;
        }
        const int r = poll(pfd, 2, int(left));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) continue;
        // Both pipes are read in the same loop. Reading one to its end first could leave gs
        // blocked on the other, full one.
        for (int k = 0; k < 2; ++k) {
            if (pfd[k].fd < 0 || !(pfd[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t n = read(pfd[k].fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            // End of file or a read error closes this side; poll skips a negative descriptor, and
            // the loop ends when both are -1.
            if (n <= 0) {
                close(pfd[k].fd);
                pfd[k].fd = -1;
                continue;
            }
            if (k == 1) {
                // Past the limit the text is dropped but still read, so that a talkative job does
                // not stall on a full pipe.
                if (messages.size() < kMaxMessages)
                    messages.append(reinterpret_cast<char*>(buf), std::size_t(n));
                continue;
            }
            if (out.size() + std::size_t(n) > kMaxPpmBytes) {
                tooLarge = true;
                break;
            }
            out.insert(out.end(), buf, buf + n);
        }
        if (tooLarge) break;
    }
    for (const pollfd& p : pfd)
        if (p.fd >= 0) close(p.fd);
    // Must come before the wait, which has no time limit of its own.
    if (timedOut || tooLarge) kill(pid, SIGKILL);
    int status = 0;
    // Reaps the child on every path, so no zombie stays behind; a signal only restarts the wait.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // These two are reported before the exit status is looked at, since a killed child would
    // otherwise read as a plain drawing failure.
    if (timedOut) {
        *problem = "Ghostscript took longer than " + std::to_string(kGhostscriptSeconds) + " s";
        return false;
    }
    if (tooLarge) {
        *problem = "Ghostscript's picture is too large";
        return false;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        *problem = "Ghostscript could not draw it";
        return false;
    }
    return true;
}

// Reads n numbers separated by blanks; what follows them is ignored. On false, v may already hold
// the first few, so callers parse into a local array and copy it only on success.
bool parse_numbers(const char* p, double* v, int n) {
    for (int i = 0; i < n; ++i) {
        char* end = nullptr;
        v[i] = std::strtod(p, &end);
        if (end == p) return false;
        p = end;
    }
    return true;
}

// The DSC comments of one stretch of text; a box or count already found in
// the header is kept unless it said "(atend)".
void scan_dsc(const std::string& text, Dsc& d, bool& boxAtEnd, bool& pagesAtEnd, bool tail) {
    std::size_t i = 0;
    while (i < text.size()) {
        // Either character ends a line, which covers files from every system; a CR LF pair just
        // gives an empty line between, dropped by the "%%" test.
        std::size_t end = text.find_first_of("\r\n", i);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(i, end - i);
        i = end + 1;
        if (line.rfind("%%", 0) != 0) continue;
        const char* rest = nullptr;
        if (line.rfind("%%BoundingBox:", 0) == 0) rest = line.c_str() + 14;
        // In the head the first box wins, so that of an embedded figure further on does not
        // replace it. If the header said "(atend)", a box met later in the head may belong to such
        // a figure, so the tail may still overwrite it, once: boxAtEnd is then cleared.
        if (rest && (!d.hasBox || (tail && boxAtEnd))) {
            double v[4];
            if (std::strstr(rest, "(atend)")) {
                boxAtEnd = true;
            } else if (parse_numbers(rest, v, 4)) {
                d.hasBox = true;
                d.llx = v[0], d.lly = v[1], d.urx = v[2], d.ury = v[3];
                if (tail) boxAtEnd = false;
            }
        }
        if (line.rfind("%%Pages:", 0) == 0 && (d.pages == 0 || (tail && pagesAtEnd))) {
            const char* p = line.c_str() + 8;
            if (std::strstr(p, "(atend)")) {
                pagesAtEnd = true;
            } else {
                double v;
                // Only the first number counts. The range is tested as a double because converting
                // a value too large for int is undefined; a NaN fails the test too.
                if (parse_numbers(p, &v, 1) && v >= 0 && v < 1e7) d.pages = int(v);
            }
        }
    }
}

} // namespace

// Goes by the name alone; the file is not opened, so a wrong extension shows up later as a drawing
// problem.
Kind kind_of(const std::string& path) {
    if (ends_with(path, ".pdf")) return Kind::pdf;
    if (ends_with(path, ".eps") || ends_with(path, ".epsf") || ends_with(path, ".epsi"))
        return Kind::eps;
    if (ends_with(path, ".ps")) return Kind::postscript;
    if (ends_with(path, ".tif") || ends_with(path, ".tiff")) return Kind::tiff;
    if (ends_with(path, ".pict") || ends_with(path, ".pct")) return Kind::pict;
    return Kind::other;
}

// Finds the file to draw when a picture was written as numbered pages. If "fig.pict" is missing
// but "fig-1.pict", "fig-2.pict" and "fig-4.pict" exist, it returns "fig-1.pict" with 2 pages:
// counting stops at the first gap. With none found, the path comes back unchanged with 0 pages,
// and opening it then gives the reason.
std::string first_picture(const std::string& path, int* pages) {
    *pages = 0;
    if (is_file(path)) {
        *pages = 1;
        return path;
    }
    const std::size_t dot = path.rfind('.');
    if (dot == std::string::npos) return path;
    const std::string base = path.substr(0, dot), ext = path.substr(dot);
    int n = 0;
    while (is_file(base + "-" + std::to_string(n + 1) + ext))
        ++n;
    *pages = n;
    return n ? base + "-1" + ext : path;
}

PixelBox ink_box(const Raster& r) {
    // Starts inside out, so the first ink pixel sets all four edges. Right and bottom are
    // exclusive: a single ink pixel at x 5, y 7 gives left 5, right 6, top 7, bottom 8. A page
    // with no ink never turns the box the right way round and returns the default one.
    PixelBox b{r.width, r.height, 0, 0};
    for (int y = 0; y < r.height; ++y) {
        const std::uint8_t* row = r.rgb.data() + std::size_t(y) * std::size_t(r.width) * 3;
        for (int x = 0; x < r.width; ++x) {
            const std::uint8_t* p = row + x * 3;
            if (p[0] < kInkThreshold || p[1] < kInkThreshold || p[2] < kInkThreshold) {
                b.left = std::min(b.left, x);
                b.right = std::max(b.right, x + 1);
                b.top = std::min(b.top, y);
                b.bottom = std::max(b.bottom, y + 1);
            }
        }
    }
    if (b.empty()) return {};
    return b;
}

// Shrinks by averaging, and never enlarges: a raster already within side comes back as it is. With
// side 250, 1000 by 800 becomes 250 by 200, each new pixel the mean of a 4 by 4 block.
Raster fit(const Raster& r, int side) {
    if (r.empty() || (r.width <= side && r.height <= side)) return r;
    const double s = double(side) / std::max(r.width, r.height);
    Raster out;
    // At least one pixel each way: a 1000 by 1 line would otherwise round to no height.
    out.width = std::max(1, int(std::lround(r.width * s)));
    out.height = std::max(1, int(std::lround(r.height * s)));
    out.rgb.resize(std::size_t(out.width) * std::size_t(out.height) * 3);
    for (int y = 0; y < out.height; ++y) {
        // Integer bounds make neighbouring blocks meet without gap or overlap: 5 rows into 2 gives
        // rows 0 to 1 and 2 to 4. The product is taken in size_t so it cannot overflow an int.
        const int y0 = int(std::size_t(y) * std::size_t(r.height) / std::size_t(out.height));
        const int y1 = std::max(
            y0 + 1, int(std::size_t(y + 1) * std::size_t(r.height) / std::size_t(out.height)));
        for (int x = 0; x < out.width; ++x) {
            const int x0 = int(std::size_t(x) * std::size_t(r.width) / std::size_t(out.width));
            const int x1 = std::max(
                x0 + 1, int(std::size_t(x + 1) * std::size_t(r.width) / std::size_t(out.width)));
            unsigned sum[3] = {0, 0, 0};
            for (int yy = y0; yy < y1; ++yy) {
                const std::uint8_t* p =
                    r.rgb.data() + (std::size_t(yy) * std::size_t(r.width) + std::size_t(x0)) * 3;
                for (int xx = x0; xx < x1; ++xx, p += 3)
                    for (int c = 0; c < 3; ++c)
                        sum[c] += p[c];
            }
            // Not zero, since both ranges above hold at least one pixel; it is safe to divide by.
            const unsigned n = unsigned((y1 - y0) * (x1 - x0));
            std::uint8_t* o =
                out.rgb.data() + (std::size_t(y) * std::size_t(out.width) + std::size_t(x)) * 3;
            for (int c = 0; c < 3; ++c)
                o[c] = std::uint8_t(sum[c] / n);
        }
    }
    return out;
}

// Reads the start of the PostScript section, and its end only when a value was put off to there. A
// file that cannot be opened gives the default Dsc, the same as one without comments.
Dsc read_dsc(const std::string& path) {
    Dsc d;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return d;
    // A DOS EPS file: the PostScript section's place is in its header.
    long start = 0, length = -1;
    unsigned char head[12];
    if (std::fread(head, 1, sizeof head, f) == sizeof head && head[0] == 0xC5 && head[1] == 0xD0 &&
        head[2] == 0xD3 && head[3] == 0xC6) {
        // Little-endian, so the bytes 32, 0, 0, 0 mean offset 32. The top byte is made unsigned
        // because shifting it into an int's sign bit could overflow.
        start = long(head[4] | head[5] << 8 | head[6] << 16 | unsigned(head[7]) << 24);
        length = long(head[8] | head[9] << 8 | head[10] << 16 | unsigned(head[11]) << 24);
    }
    std::fseek(f, 0, SEEK_END);
    const long size = std::ftell(f);
    if (length < 0 || start + length > size) length = size - start;
    std::string text(std::size_t(std::min<long>(length, long(kDscScan))), '\0');
    std::fseek(f, start, SEEK_SET);
    text.resize(std::fread(text.data(), 1, text.size(), f));
    bool boxAtEnd = false, pagesAtEnd = false;
    scan_dsc(text, d, boxAtEnd, pagesAtEnd, false);
    // A section no longer than one scan was already read whole.
    if ((boxAtEnd || pagesAtEnd) && length > long(kDscScan)) {
        std::string tail(kDscScan, '\0');
        // Counted back from the end of the section, not of the file, since a DOS EPS may carry a
        // preview after it. With start 32 and length 200000 the tail begins at 134496.
        std::fseek(f, start + length - long(kDscScan), SEEK_SET);
        tail.resize(std::fread(tail.data(), 1, tail.size(), f));
        scan_dsc(tail, d, boxAtEnd, pagesAtEnd, true);
    }
    std::fclose(f);
    return d;
}

bool measure_pdf(const std::string& path, double* width, double* height, int* pages) {
    std::string problem;
    *width = *height = 0;
    *pages = 0;
    // The module's reason is dropped: the caller learns only that measuring failed.
    return mupdf(path, 0, width, height, pages, nullptr, &problem);
}

Drawing draw_pdf(const std::string& path, int side) {
    Drawing d;
    Raster full;
    if (!mupdf(path, side, &d.width, &d.height, &d.pages, &full, &d.problem)) {
        d.problem = "the PDF cannot be drawn: " + d.problem;
        return d;
    }
    finish(d, std::move(full), side);
    return d;
}

Drawing draw_postscript(const std::string& path, bool eps, int side) {
    Drawing d;
    const Dsc dsc = read_dsc(path);
    d.pages = eps ? 1 : dsc.pages;
    double w = kLetterWidth, h = kLetterHeight;
    if (dsc.hasBox) {
        // An EPS is cropped to its box, while a PostScript page starts at the origin. The box 72
        // 72 540 720 makes an EPS of 468 by 648 points but a page of 540 by 720.
        w = eps ? dsc.urx - dsc.llx : dsc.urx;
        h = eps ? dsc.ury - dsc.lly : dsc.ury;
    }
    if (eps && (!dsc.hasBox || w <= 0 || h <= 0)) {
        d.problem = "the EPS file has no usable bounding box";
        return d;
    }
    // Picks the dpi at which the longer side fills the thumbnail, unless that is under the
    // minimum: 720 points into 512 pixels asks for 51.2. When the minimum wins, the page comes out
    // larger and finish() shrinks it.
    const double dpi = std::max(double(kThumbnailMinDpi), side * 72.0 / std::max(w, h));
    char resolution[32];
    std::snprintf(resolution, sizeof resolution, "-r%.3f", dpi);
    // The pixels leave on standard output, so whatever the PostScript prints is sent to standard
    // error; mixed in, it would spoil the PPM. The probe's page size travels with those messages.
    std::vector<std::string> args = {"gs", "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-dNOPROMPT",
                                     // Start-up is most of the cost: no
                                     // search of the desktop's fonts (the
                                     // URW fonts stand in), no image smoothing.
                                     "-dNOPLATFONTS", "-dNOINTERPOLATE", "-sstdout=%stderr",
                                     "-sDEVICE=ppmraw", resolution, "-dFirstPage=1", "-dLastPage=1",
                                     "-dTextAlphaBits=4", "-dGraphicsAlphaBits=4",
                                     "-sOutputFile=-"};
    if (eps) args.push_back("-dEPSCrop");
    // The probe has to run before the file, to be in place when the first page begins; "-f" ends
    // the PostScript given after "-c".
    args.insert(args.end(), {"-c", kPageSizeProbe, "-f", path});
    std::vector<std::uint8_t> bytes;
    std::string messages;
    Raster full;
    if (!run_gs(args, bytes, messages, &d.problem)) return d;
    if (!parse_ppm(bytes, &full)) {
        d.problem = "Ghostscript drew no page";
        return d;
    }
    double size[2];
    const std::size_t at = messages.find("%%VKPAGE ");
    // The first match is the first page's size, its numbers starting 9 characters on, after the
    // marker and its blank.
    if (at != std::string::npos && parse_numbers(messages.c_str() + at + 9, size, 2)) {
        d.width = size[0], d.height = size[1];
    } else {
        // Without a usable size line, the size is worked back from the pixels: 425 pixels at 50
        // dpi are 612 points.
        d.width = std::round(full.width * 72.0 / dpi);
        d.height = std::round(full.height * 72.0 / dpi);
    }
    finish(d, std::move(full), side);
    return d;
}

Drawing draw_pict(const std::string& path, int side) {
    Drawing d;
    // The page count is set here even if reading fails afterwards.
    const std::string first = first_picture(path, &d.pages);
    std::vector<std::uint8_t> bytes;
    if (!read_all(first, kMaxPictBytes, bytes, &d.problem)) return d;
    Picture pic;
    std::string why;
    if (!read_pict(bytes.data(), bytes.size(), &pic, &why)) {
        d.problem = "the picture cannot be read: " + why;
        return d;
    }
    // Pixels at the picture's own resolution become points: 1200 pixels at 144 dpi are 600. This
    // has to come before the raster is moved into finish().
    d.width = std::round(pic.image.width * 72.0 / pic.resolution);
    d.height = std::round(pic.image.height * 72.0 / pic.resolution);
    finish(d, std::move(pic.image), side);
    return d;
}

Drawing draw_file(const std::string& path, int side) {
    switch (kind_of(path)) {
    case Kind::pdf:
        return draw_pdf(path, side);
    case Kind::eps:
        return draw_postscript(path, true, side);
    case Kind::postscript:
        return draw_postscript(path, false, side);
    case Kind::pict:
        return draw_pict(path, side);
    // TIFF is told apart by kind_of but gets the same answer as an unknown file.
    case Kind::tiff:
    case Kind::other:
        break;
    }
    Drawing d;
    d.problem = "no picture is made of this kind of file";
    return d;
}

} // namespace vk::results
