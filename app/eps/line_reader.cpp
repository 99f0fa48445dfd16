#include "app/eps/line_reader.h"

#include "platform/bytes.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__SSE2__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace vk::eps {

namespace {

// Large enough that a 200 MB file costs a few hundred read calls.
constexpr std::size_t kReadBufferSize = std::size_t(1) << 20;
constexpr std::size_t kMinReadBufferSize = 4096;
constexpr unsigned char kDosMagic[4] = {0xC5, 0xD0, 0xD3, 0xC6};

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
    readAt_ = bufferAt_ = 0;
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
            std::uint32_t offset = bytes::le32(head + 4);
            std::uint32_t length = bytes::le32(head + 8);
            // An offset inside the header itself cannot be a PostScript section.
            if (offset >= kDosHeaderSize && ::lseek(fd_, off_t(offset), SEEK_SET) >= 0) {
                remaining_ = length; // clipped by end of file when reading
                readAt_ = off_t(offset);
            }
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
    bufferAt_ = readAt_;
    readAt_ += off_t(r);
    pos_ = 0;
    end_ = std::size_t(r);
    nextCr_ = nextLf_ = -1;
    return true;
}

#if defined(__SSE2__)
// CR and LF are looked for together, 16 bytes at a time: two memchr calls a
// line cost more than the line itself for typical 60 to 80 byte lines.
std::size_t LineReader::next_eol_sse2(std::size_t to) {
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
#endif

// Each memchr runs from the current position to the end of the buffer and its
// answer is kept until the position passes it, so every byte is searched at
// most once for each of the two bytes, whatever the mix of line ends. The
// form where there is no SSE2.
std::size_t LineReader::next_eol_memchr(std::size_t to) {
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

namespace detail {
int eolWidth = 0;
}

std::size_t LineReader::next_eol(std::size_t to) {
#if defined(__SSE2__)
    if (detail::eolWidth != 1) return next_eol_sse2(to);
#endif
    return next_eol_memchr(to);
}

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

#if defined(__SSE2__)
// Asked of the processor when a figure is first scanned, not at every start
// (as __builtin_cpu_supports has libgcc do): under a hypervisor each cpuid
// is a few microseconds, and a start asked a dozen.
bool has_avx2() {
    static const bool avx2 = [] {
        unsigned a = 0, b = 0, c = 0, d = 0;
        if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
        const unsigned osxsave = 1u << 27, avx = 1u << 28;
        if ((c & (osxsave | avx)) != (osxsave | avx)) return false;
        // The system saves the vector registers it needs (XMM and YMM state).
        unsigned lo = 0, hi = 0;
        __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
        if ((lo & 6) != 6) return false;
        if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
        return (b & (1u << 5)) != 0;
    }();
    return avx2;
}
#endif

using PlainEnd = std::size_t (*)(const char*, std::size_t, std::size_t, std::size_t);

PlainEnd plain_end_for(int width) {
#if defined(__SSE2__)
    if (width == 0) width = has_avx2() ? 32 : 16;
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

off_t LineReader::offset_of(const char* byte) const {
    const char* base = buf_.get();
    if (!base || byte < base || byte >= base + end_) return -1;
    return bufferAt_ + off_t(byte - base);
}

std::uint64_t LineReader::bytes_left() const {
    struct stat st {};
    if (fd_ < 0 || ::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode))
        return std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t rest = st.st_size > readAt_ ? std::uint64_t(st.st_size - readAt_) : 0;
    return (end_ - pos_) + std::min(rest, remaining_);
}

std::int32_t LineReader::read_line(char* buffer, int limit) {
    if (!buffer || limit <= 0) return 0;
    std::string_view line = next_line(limit, buffer);
    if (!line.empty() && line.data() != buffer) std::memcpy(buffer, line.data(), line.size());
    buffer[line.size()] = '\0';
    return std::int32_t(line.size());
}

} // namespace vk::eps
