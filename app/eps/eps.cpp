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
#include "app/state/state.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__SSE2__)
#include <immintrin.h>
#endif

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
constexpr std::size_t kMinReadBufferSize = 4096;
constexpr std::size_t kWriteBufferSize = std::size_t(256) << 10;
constexpr std::size_t kDirectWriteSize = std::size_t(64) << 10;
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
    // Small files get a small buffer: a preparation opens the file three times.
    struct stat st {};
    std::size_t want = kReadBufferSize;
    if (::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode))
        want = std::clamp<std::size_t>(std::size_t(st.st_size) + 1, kMinReadBufferSize,
                                       kReadBufferSize);
    if (!buf_ || bufSize_ < want) {
        buf_ = std::make_unique_for_overwrite<char[]>(want);
        bufSize_ = want;
    }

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
    std::size_t want = std::size_t(std::min<std::uint64_t>(bufSize_, remaining_));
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

#if defined(__SSE2__)
// CR and LF are looked for together, 16 bytes at a time: two memchr calls a
// line cost more than the line itself for typical 60 to 80 byte lines.
std::size_t LineReader::next_eol(std::size_t to) {
    const char* base = buf_.get();
    const __m128i lf = _mm_set1_epi8('\n');
    const __m128i cr = _mm_set1_epi8('\r');
    std::size_t i = pos_;
    for (; i + 16 <= to; i += 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + i));
        int hits = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, lf), _mm_cmpeq_epi8(v, cr)));
        if (hits) return i + std::size_t(__builtin_ctz(unsigned(hits)));
    }
    for (; i < to; ++i)
        if (base[i] == '\n' || base[i] == '\r') return i;
    return to;
}
#else
// Each memchr runs from the current position to the end of the buffer and its
// answer is kept until the position passes it, so every byte is searched at
// most once for each of the two bytes, whatever the mix of line ends.
std::size_t LineReader::next_eol(std::size_t to) {
    const char* base = buf_.get();
    if (nextCr_ < std::ptrdiff_t(pos_)) {
        const void* p = std::memchr(base + pos_, '\r', end_ - pos_);
        nextCr_ = p ? static_cast<const char*>(p) - base : std::ptrdiff_t(end_);
    }
    if (nextLf_ < std::ptrdiff_t(pos_)) {
        const void* p = std::memchr(base + pos_, '\n', end_ - pos_);
        nextLf_ = p ? static_cast<const char*>(p) - base : std::ptrdiff_t(end_);
    }
    return std::min(std::size_t(std::min(nextCr_, nextLf_)), to);
}
#endif

std::string_view LineReader::next_line(int limit, char* scratch) {
    if (limit <= 1 || fd_ < 0) return {};
    const std::size_t max = std::size_t(limit) - 1;
    if (pos_ == end_ && !fill()) return {};
    // The usual case: the whole piece lies in the buffer.
    std::size_t avail = std::min(end_ - pos_, max);
    std::size_t eol = next_eol(pos_ + avail);
    const char* start = buf_.get() + pos_;
    if (eol < pos_ + avail) {
        std::size_t take = eol - pos_ + 1;
        pos_ += take;
        return {start, take};
    }
    if (avail == max) {
        pos_ += max;
        return {start, max};
    }
    // The piece runs past the end of the buffer: put it together in scratch.
    std::size_t n = 0;
    while (n < max) {
        if (pos_ == end_ && !fill()) break;
        avail = std::min(end_ - pos_, max - n);
        eol = next_eol(pos_ + avail);
        bool ended = eol < pos_ + avail;
        std::size_t take = ended ? eol - pos_ + 1 : avail;
        std::memcpy(scratch + n, buf_.get() + pos_, take);
        n += take;
        pos_ += take;
        if (ended) break;
    }
    return {scratch, n};
}

namespace {

bool may_matter(char c) {
    return c == 'B' || c == 'H' || c == 'E';
}

// A line matters only when its third byte is one of three letters, and the
// third byte of a line is the one three after the previous line's end. So the
// buffer is looked at 64 bytes at a time: where lines end (eol, bit k for
// p[k]), and where those letters are three bytes further on (letter, bit k
// for p[k + 3]). A line only one or two bytes long makes the test look into
// the next line, which at worst sends a plain line the slow way. Past 64
// bytes a piece cannot end twice, nor a line after a line end, in one block.
constexpr std::size_t kBlock = 64;

// One block at i; false when the plain lines end at line.
inline bool plain_block(const char* base, std::size_t i, std::uint64_t eol, std::uint64_t letter,
                        std::size_t max, std::size_t& line) {
    // A line that runs max bytes without an end is cut there.
    if ((eol ? i + std::size_t(__builtin_ctzll(eol)) : i + kBlock) - line >= max) {
        line += max;
        if (may_matter(base[line + 2])) return false;
    }
    if (!eol) return true;
    if (std::uint64_t hit = eol & letter) {
        line = i + std::size_t(__builtin_ctzll(hit)) + 1;
        return false;
    }
    line = i + kBlock - std::size_t(__builtin_clzll(eol));
    return true;
}

// The start of the first line from start on that may matter or does not end
// before end. The vector forms below stop, too, after their last whole block.
std::size_t plain_end_bytes(const char* base, std::size_t start, std::size_t end, std::size_t max) {
    std::size_t line = start;
    while (end - line >= 3 && !may_matter(base[line + 2])) {
        std::size_t to = std::min(end, line + max), p = line;
        while (p < to && base[p] != '\n' && base[p] != '\r')
            ++p;
        if (p < to)
            line = p + 1;
        else if (to == line + max)
            line = to; // a whole piece of a longer line
        else
            break; // the line does not end in the buffer
    }
    return line;
}

#if defined(__SSE2__)
std::size_t plain_end_sse2(const char* base, std::size_t start, std::size_t end, std::size_t max) {
    const __m128i lf = _mm_set1_epi8('\n'), cr = _mm_set1_epi8('\r');
    const __m128i b = _mm_set1_epi8('B'), h = _mm_set1_epi8('H'), e = _mm_set1_epi8('E');
    std::size_t line = start;
    for (std::size_t i = start; i + kBlock + 3 <= end; i += kBlock) {
        std::uint64_t eol = 0, letter = 0;
        for (std::size_t k = 0; k < kBlock; k += 16) {
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + i + k));
            __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + i + k + 3));
            __m128i ends = _mm_or_si128(_mm_cmpeq_epi8(v, lf), _mm_cmpeq_epi8(v, cr));
            __m128i letters = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(w, b), _mm_cmpeq_epi8(w, h)),
                                           _mm_cmpeq_epi8(w, e));
            eol |= std::uint64_t(unsigned(_mm_movemask_epi8(ends))) << k;
            letter |= std::uint64_t(unsigned(_mm_movemask_epi8(letters))) << k;
        }
        if (!plain_block(base, i, eol, letter, max, line)) break;
    }
    return line;
}

// The same, 32 bytes to an instruction: this loop is all the preparation's
// own time on a long file.
__attribute__((target("avx2"))) std::size_t plain_end_avx2(const char* base, std::size_t start,
                                                           std::size_t end, std::size_t max) {
    const __m256i lf = _mm256_set1_epi8('\n'), cr = _mm256_set1_epi8('\r');
    const __m256i b = _mm256_set1_epi8('B'), h = _mm256_set1_epi8('H'), e = _mm256_set1_epi8('E');
    std::size_t line = start;
    for (std::size_t i = start; i + kBlock + 3 <= end; i += kBlock) {
        std::uint64_t eol = 0, letter = 0;
        for (std::size_t k = 0; k < kBlock; k += 32) {
            __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(base + i + k));
            __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(base + i + k + 3));
            __m256i ends = _mm256_or_si256(_mm256_cmpeq_epi8(v, lf), _mm256_cmpeq_epi8(v, cr));
            __m256i letters =
                _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(w, b), _mm256_cmpeq_epi8(w, h)),
                                _mm256_cmpeq_epi8(w, e));
            eol |= std::uint64_t(unsigned(_mm256_movemask_epi8(ends))) << k;
            letter |= std::uint64_t(unsigned(_mm256_movemask_epi8(letters))) << k;
        }
        if (!plain_block(base, i, eol, letter, max, line)) break;
    }
    return line;
}
#endif

using PlainEnd = std::size_t (*)(const char*, std::size_t, std::size_t, std::size_t);

PlainEnd plain_end_for(int width) {
#if defined(__SSE2__)
    if (width == 0) width = __builtin_cpu_supports("avx2") ? 32 : 16;
    if (width == 32) return plain_end_avx2;
    if (width == 16) return plain_end_sse2;
#endif
    return plain_end_bytes;
}

} // namespace

namespace detail {
int plainWidth = 0;
}

std::string_view LineReader::plain_lines(int limit) {
    if (limit <= int(kBlock) + 1 || fd_ < 0 || end_ - pos_ < 3) return {};
    static const PlainEnd widest = plain_end_for(0);
    const PlainEnd scan = detail::plainWidth ? plain_end_for(detail::plainWidth) : widest;
    const char* base = buf_.get();
    const std::size_t start = pos_;
    if (may_matter(base[start + 2])) return {};
    pos_ = scan(base, start, end_, std::size_t(limit) - 1);
    return {base + start, pos_ - start};
}

std::int32_t LineReader::read_line(char* buffer, int limit) {
    if (!buffer || limit <= 0) return 0;
    std::string_view line = next_line(limit, buffer);
    if (!line.empty() && line.data() != buffer) std::memcpy(buffer, line.data(), line.size());
    buffer[line.size()] = '\0';
    return std::int32_t(line.size());
}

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

// Reads the next line into the scanner state: ch1 and the returned view point
// into the reader's buffer (or into ch when the line had to be put together),
// valid until the next read. False at end of file.
bool next_line(LineReader& in, std::string_view& line) {
    line = in.next_line(kLineLimit, ch);
    numch = std::int32_t(line.size());
    ch1 = numch > 2 ? line.substr(2) : std::string_view();
    return numch > 0;
}

// The temporary file, written through one buffer with plain write(2) calls so
// that the first failing write is known with its errno. Removed on
// destruction unless kept.
class TempWriter {
  public:
    explicit TempWriter(const std::string& name) : name_(name) {}
    ~TempWriter() {
        if (fd_ >= 0) ::close(fd_);
        if (opened_ && !keep_) ::unlink(name_.c_str());
    }
    TempWriter(const TempWriter&) = delete;
    TempWriter& operator=(const TempWriter&) = delete;

    bool open() {
        fd_ = ::open(name_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
        opened_ = fd_ >= 0;
        if (opened_) buf_ = std::make_unique_for_overwrite<char[]>(kWriteBufferSize);
        return opened_;
    }
    // Large pieces (runs of copied lines) go straight from the reader's
    // buffer to the file; small ones are gathered first.
    void put(std::string_view bytes) {
        if (error_) return;
        if (bytes.size() >= kDirectWriteSize) {
            flush();
            write_all(bytes.data(), bytes.size());
            return;
        }
        if (bytes.size() > kWriteBufferSize - used_) flush();
        std::memcpy(buf_.get() + used_, bytes.data(), bytes.size());
        used_ += bytes.size();
    }
    bool failed() const { return error_ != 0; }
    int error() const { return error_; }
    // Where the next byte put goes in the file.
    off_t offset() const { return off_t(written_ + used_); }
    // Writes bytes over what was put at offset (after flushing).
    void put_at(off_t offset, std::string_view bytes) {
        flush();
        const char* p = bytes.data();
        std::size_t n = bytes.size();
        while (n && !error_) {
            ssize_t w = ::pwrite(fd_, p, n, offset);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                error_ = w < 0 ? errno : EIO;
                break;
            }
            p += w;
            n -= std::size_t(w);
            offset += off_t(w);
        }
    }
    // Flushes and closes; false when any write, or the close, failed.
    bool close() {
        flush();
        if (::close(fd_) != 0 && !error_) error_ = errno;
        fd_ = -1;
        return error_ == 0;
    }
    void keep() { keep_ = true; }

  private:
    void flush() {
        if (used_) write_all(buf_.get(), used_);
        used_ = 0;
    }
    void write_all(const char* p, std::size_t n) {
        while (n && !error_) {
            ssize_t w = ::write(fd_, p, n);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                error_ = w < 0 ? errno : EIO;
                break;
            }
            p += w;
            n -= std::size_t(w);
            written_ += std::size_t(w);
        }
    }

    const std::string& name_;
    int fd_ = -1;
    bool opened_ = false;
    bool keep_ = false;
    int error_ = 0;
    std::unique_ptr<char[]> buf_;
    std::size_t used_ = 0;
    std::size_t written_ = 0;
};

// Copied lines mostly follow each other in the reader's buffer: they are
// handed to the writer as one run instead of line by line, which saves a copy
// of every byte. A run is handed over before the reader may refill its buffer
// and before anything else is written, so the order of bytes is kept.
class Copier {
  public:
    Copier(TempWriter& out, LineReader& in) : out_(out), in_(in) {}
    void copy(std::string_view line) {
        if (line.data() == ch) { // put together in ch: gone with the next read
            flush();
            out_.put(line);
        } else if (!run_.empty() && run_.data() + run_.size() == line.data()) {
            run_ = std::string_view(run_.data(), run_.size() + line.size());
        } else {
            flush();
            run_ = line;
        }
    }
    void write(std::string_view bytes) {
        flush();
        out_.put(bytes);
    }
    bool next(std::string_view& line) {
        if (!run_.empty() && in_.may_refill(kLineLimit)) flush();
        return next_line(in_, line);
    }
    void flush() {
        if (!run_.empty()) out_.put(run_);
        run_ = {};
    }

  private:
    TempWriter& out_;
    LineReader& in_;
    std::string_view run_;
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
        values[i] = leading_integer(e_num);
        p += len;
    }
}

namespace {

// scanfile's reading of one line: the first box comment outside embedded
// documents, a deferred one passed over. True when this line gave the box.
struct BoxScan {
    bool found = false;
    bool skipping = false; // from a BeginDocument to the first EndDocument

    bool take(std::string_view line) {
        if (skipping) {
            if (starts_with(ch1, "EndDocument")) skipping = false; // one level only
            return false;
        }
        if (starts_with(ch1, "BeginDocument")) {
            skipping = true;
            return false;
        }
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
    if (refuse_blank(name)) return 0;
    auto no_box = [&] {
        text_printf("Bounding Box comment not found in %s!\n", name);
        return 0;
    };

    TempWriter out(tmpname);
    if (!out.open()) {
        // Said only for a file that would have been prepared.
        if (!scanfile(name)) return no_box();
        if (!usable_box(name)) return 0;
        if (doDebug) text_printf("Creating temporary file %s.\n", tmpname.c_str());
        text_printf("\nCan't open temporary file.\n");
        return 0;
    }

    BoxScan scan;
    Copier copier(out, in);
    char lines[kBoxLinesSize];
    off_t pending = -1; // where the new lines wait for the trailer's box
    bool header = false, embedded = false;
    std::string_view line;
    // A write error stops the copy at once: a full disk need not be read to the end.
    while (!out.failed()) {
        if (header) {
            std::string_view plain = in.plain_lines(kLineLimit);
            if (!plain.empty()) copier.copy(plain);
        }
        if (!copier.next(line)) break;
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
        if (embedded) {
            copier.copy(line);
            if (starts_with(ch1, "EndDocument")) embedded = false; // one level only
            continue;
        }
        if (starts_with(ch1, "BeginDocument")) {
            copier.copy(line);
            embedded = true;
            continue;
        }
        if (is_box_keyword(ch1)) {
            if (bbneeded) {
                copier.flush();
                if (!scan.found) pending = out.offset();
                copier.write(box_lines(lines, !scan.found));
                bbneeded = false;
                wrotebb = true;
            }
            continue; // dropped: the next copied line starts a new run
        }
        copier.copy(line);
    }
    copier.write("grestore \n");
    if (out.failed()) scan.finish(in); // which message is the right one
    ch1 = {};

    if (in.error()) {
        if (!scan.found) return no_box(); // as scanfile counts it
        text_printf("\nCan't read %s: %s.\n", name, std::strerror(in.error_number()));
        text_printf("No output file created.\n");
        return 0;
    }
    if (!scan.found) return no_box();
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
