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
#include "app/shell/state.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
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

namespace {

// Large enough that a 200 MB file costs a few hundred read calls.
constexpr std::size_t kReadBufferSize = std::size_t(1) << 20;
constexpr std::size_t kWriteBufferSize = std::size_t(1) << 20;
constexpr unsigned char kDosMagic[4] = {0xC5, 0xD0, 0xD3, 0xC6};

std::uint32_t read32le(const unsigned char* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}

} // namespace

LineReader::~LineReader() {
    if (fd_ >= 0) ::close(fd_);
}

bool LineReader::open(const char* path) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    error_ = 0;
    dosHeader_ = false;
    pos_ = end_ = 0;
    nextCr_ = nextLf_ = -1;
    if (!path) {
        errno = ENOENT;
        return false;
    }
    fd_ = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return false;
    if (!buf_) buf_ = std::make_unique<char[]>(kReadBufferSize);

    // A DOS EPS binary header names the PostScript section; only that
    // section is the document. Anything else is read whole.
    unsigned char head[kDosHeaderSize];
    std::size_t got = 0;
    while (got < sizeof head) {
        ssize_t r = ::pread(fd_, head + got, sizeof head - got, off_t(got));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            error_ = errno;
            remaining_ = 0;
            return true; // opened; the first read reports the error
        }
        if (r == 0) break;
        got += std::size_t(r);
    }
    remaining_ = std::numeric_limits<std::uint64_t>::max();
    if (got >= 4 && std::memcmp(head, kDosMagic, 4) == 0) {
        dosHeader_ = true;
        remaining_ = 0; // a damaged header leaves no PostScript to read
        if (got >= 12) {
            std::uint32_t offset = read32le(head + 4);
            std::uint32_t length = read32le(head + 8);
            // An offset inside the header itself cannot be a PostScript section.
            if (offset >= kDosHeaderSize && ::lseek(fd_, off_t(offset), SEEK_SET) >= 0)
                remaining_ = length; // clipped by end of file when reading
        }
    }
    return true;
}

bool LineReader::fill() {
    if (remaining_ == 0 || error_) return false;
    std::size_t want = std::size_t(std::min<std::uint64_t>(kReadBufferSize, remaining_));
    ssize_t r;
    do {
        r = ::read(fd_, buf_.get(), want);
    } while (r < 0 && errno == EINTR);
    if (r <= 0) {
        if (r < 0) error_ = errno;
        remaining_ = 0; // end of file, possibly before the header's length
        return false;
    }
    remaining_ -= std::uint64_t(r);
    pos_ = 0;
    end_ = std::size_t(r);
    nextCr_ = nextLf_ = -1;
    return true;
}

// Each memchr runs from the current position to the end of the buffer and its
// answer is kept until the position passes it, so every byte is searched at
// most once for each of the two bytes, whatever the mix of line ends.
std::size_t LineReader::next_eol() {
    const char* base = buf_.get();
    if (nextCr_ < std::ptrdiff_t(pos_)) {
        const void* p = std::memchr(base + pos_, '\r', end_ - pos_);
        nextCr_ = p ? static_cast<const char*>(p) - base : std::ptrdiff_t(end_);
    }
    if (nextLf_ < std::ptrdiff_t(pos_)) {
        const void* p = std::memchr(base + pos_, '\n', end_ - pos_);
        nextLf_ = p ? static_cast<const char*>(p) - base : std::ptrdiff_t(end_);
    }
    return std::size_t(std::min(nextCr_, nextLf_));
}

std::int32_t LineReader::read_line(char* buffer, int limit) {
    if (!buffer || limit <= 0 || fd_ < 0) return 0;
    const std::size_t max = std::size_t(limit) - 1;
    std::size_t n = 0;
    while (n < max) {
        if (pos_ == end_ && !fill()) break;
        std::size_t avail = std::min(end_ - pos_, max - n);
        std::size_t eol = next_eol();
        bool ended = eol < pos_ + avail;
        std::size_t take = ended ? eol - pos_ + 1 : avail;
        std::memcpy(buffer + n, buf_.get() + pos_, take);
        n += take;
        pos_ += take;
        if (ended) break;
    }
    buffer[n] = '\0';
    return std::int32_t(n);
}

} // namespace eps

using namespace eps;

namespace {

bool is_space(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool starts_with(std::string_view keyword, std::string_view word) {
    return keyword.size() >= word.size() && std::memcmp(keyword.data(), word.data(), word.size()) == 0;
}

void set_keyword() {
    ch1 = numch > 2 ? std::string_view(ch + 2, std::size_t(numch) - 2) : std::string_view();
}

bool is_box_keyword(std::string_view keyword) {
    return starts_with(keyword, "BoundingBox: (atend)") || starts_with(keyword, "HiResBoundingBox") ||
           starts_with(keyword, "ExactBoundingBox") || starts_with(keyword, "BoundingBox");
}

// An optional sign and decimal digits; stops at the first other byte.
std::int32_t leading_integer(const char* token) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
    constexpr std::int64_t kMin = std::numeric_limits<std::int32_t>::min();
    bool negative = false;
    if (*token == '+' || *token == '-') negative = *token++ == '-';
    std::int64_t value = 0;
    for (; *token >= '0' && *token <= '9'; ++token) {
        value = value * 10 + (*token - '0');
        if (value > kMax + 1) value = kMax + 1; // saturate; keeps the product in range
    }
    if (negative) value = -value;
    return std::int32_t(std::clamp(value, kMin, kMax));
}

bool fits32(std::int64_t v) {
    return v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max();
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

// Closes the temporary file if still open and removes it unless kept.
struct TempFile {
    std::FILE* file = nullptr;
    const std::string& name;
    bool keep = false;
    explicit TempFile(const std::string& n) : name(n) {}
    ~TempFile() {
        if (file) std::fclose(file);
        if (!keep) std::remove(name.c_str());
    }
};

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

std::int32_t macfgets(char* buffer, int limit, LineReader& file) { return file.read_line(buffer, limit); }

void macfputs(const char* buffer, std::FILE* file) {
    if (buffer && file && numch > 0) fwrite_unlocked(buffer, 1, std::size_t(numch), file);
}

char* mfgets(char* buffer, int limit, std::FILE* file) {
    return macfgets(buffer, limit, file) > 0 ? buffer : nullptr;
}

void read_number(const char* text, int n, std::int32_t* values) {
    const char* p = text ? text : "";
    for (int i = 0; i < n; ++i) {
        while (is_space(static_cast<unsigned char>(*p))) ++p;
        std::size_t len = 0;
        while (p[len] != '\0' && !is_space(static_cast<unsigned char>(p[len]))) ++len;
        std::size_t keep = std::min(len, kNumberSize - 1); // enough for any leading integer
        std::memcpy(e_num, p, keep);
        e_num[keep] = '\0';
        values[i] = leading_integer(e_num);
        p += len;
    }
}

bool scanfile(const char* path) {
    LineReader in;
    if (!in.open(path)) return false;
    bool found = false;
    while ((numch = macfgets(ch, kLineLimit, in)) > 0) {
        set_keyword();
        if (starts_with(ch1, "BeginDocument")) {
            // One level only: the first EndDocument ends the skip.
            while ((numch = macfgets(ch, kLineLimit, in)) > 0) {
                set_keyword();
                if (starts_with(ch1, "EndDocument")) break;
            }
            continue;
        }
        if (starts_with(ch1, "BoundingBox: (atend)")) continue;
        if (found || !is_box_keyword(ch1)) continue;
        // The line is a C string here: a ':' after an embedded NUL is not seen.
        const char* colon = std::strchr(ch, ':');
        if (!colon) continue;
        std::size_t len = std::strlen(colon + 1); // < kLineLimit
        std::memcpy(command, colon + 1, len + 1);
        read_number(command, 4, bbox);
        take_box();
        found = true;
    }
    // A file that cannot be read to its end counts as having no box.
    return found && !in.error();
}

int prepare_eps(const char* path, std::string& tmpname, int* width_out, int* height_out) {
    bbneeded = true;
    wrotebb = false;
    tmpname = tmpPath + "/tmp1.eps";
    const char* name = path ? path : "";

    LineReader in;
    if (!in.open(name)) {
        text_printf("%s: File not found!\n", name);
        return 0;
    }
    if (!scanfile(name)) {
        text_printf("Bounding Box comment not found in %s!\n", name);
        return 0;
    }
    if (!bboxInRange) {
        text_printf("Bounding Box of %s is out of range!\n", name);
        return 0;
    }
    if (doDebug) text_printf("Creating temporary file %s.\n", tmpname.c_str());

    // Reopened so that the copy starts at the first PostScript byte again.
    if (!in.open(name)) {
        text_printf("%s: File not found!\n", name);
        return 0;
    }
    TempFile out(tmpname);
    out.file = std::fopen(tmpname.c_str(), "wb");
    if (!out.file) {
        out.keep = true; // nothing of ours to remove
        text_printf("\nCan't open temporary file.\n");
        return 0;
    }
    std::setvbuf(out.file, nullptr, _IOFBF, kWriteBufferSize);

    int writeError = 0;
    auto write_failed = [&] {
        if (!writeError && ferror_unlocked(out.file)) writeError = errno ? errno : EIO;
        return writeError != 0;
    };

    // Everything before the "!PS" line (a preview, mail headers...) is dropped.
    bool header = false;
    while ((numch = macfgets(ch, kLineLimit, in)) > 0) {
        if (numch >= 4 && std::memcmp(ch + 1, "!PS", 3) == 0) {
            macfputs(ch, out.file);
            header = true;
            break;
        }
    }
    if (header) {
        while (!write_failed() && (numch = macfgets(ch, kLineLimit, in)) > 0) {
            set_keyword();
            if (starts_with(ch1, "BeginDocument")) {
                macfputs(ch, out.file);
                while ((numch = macfgets(ch, kLineLimit, in)) > 0) {
                    macfputs(ch, out.file);
                    set_keyword();
                    if (starts_with(ch1, "EndDocument")) break;
                }
                continue;
            }
            if (is_box_keyword(ch1)) {
                if (bbneeded) {
                    std::fprintf(out.file, "%%%%BoundingBox: %d %d %d %d\n", 0, 0, int(width), int(height));
                    std::fprintf(out.file, "<< /PageSize [%d %d] >> setpagedevice \n", int(width), int(height));
                    std::fprintf(out.file, "gsave %d %d translate\n", int(xoffset), int(yoffset));
                    bbneeded = false;
                    wrotebb = true;
                }
                continue;
            }
            macfputs(ch, out.file);
        }
    }
    std::fputs("grestore \n", out.file);

    if (in.error()) {
        text_printf("\nCan't read %s: %s.\n", name, std::strerror(in.error_number()));
        text_printf("No output file created.\n");
        return 0;
    }
    if (!write_failed() && std::fflush(out.file) != 0) writeError = errno ? errno : EIO;
    std::FILE* f = out.file;
    out.file = nullptr;
    if (std::fclose(f) != 0 && !writeError) writeError = errno ? errno : EIO;
    if (writeError) {
        text_printf("\nCan't write temporary file %s: %s.\n", tmpname.c_str(), std::strerror(writeError));
        text_printf("No output file created.\n");
        return 0;
    }
    if (!wrotebb) {
        text_printf("\nUnable to write BoundingBox.\n");
        text_printf("No output file created.\n");
        return 0;
    }
    out.keep = true;
    if (width_out) *width_out = width;
    if (height_out) *height_out = height;
    return 1;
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
    return has_extension(std::string_view(name ? name : ""), std::string_view(extension ? extension : ""));
}

} // namespace vk
