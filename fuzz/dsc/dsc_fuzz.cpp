// Fuzzes the DSC scanner, the EPS preparation and the line reader with
// whole files. Invariants checked on every input:
//   - a prepared file is only reported when a box with area was found,
//     exists, carries the three new lines with the reported size (padded
//     with blanks or not) and ends in "grestore \n";
//   - a failed preparation leaves no temporary file and says why;
//   - the buffered reader splits the PostScript section exactly as the FILE*
//     reader does, each piece ends at a CR or LF or is limit - 1 bytes long,
//     and the pieces put together are the section.
#include "app/console/output.h"
#include "app/eps/eps.h"
#include "app/state/state.h"
#include "fuzz/support/check.h"
#include "fuzz/support/work_dir.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

const std::string& work_dir() {
    return vkfuzz::work_dir("dsc", {"in.eps", "section"});
}

using vkfuzz::read_all;
using vkfuzz::write_all;

bool exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

std::uint32_t le32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}

// The PostScript section, worked out independently of the reader.
std::string section(const std::uint8_t* data, std::size_t size) {
    if (size < 4 || !(data[0] == 0xC5 && data[1] == 0xD0 && data[2] == 0xD3 && data[3] == 0xC6))
        return std::string(reinterpret_cast<const char*>(data), size);
    if (size < 12) return {};
    std::uint64_t off = le32(data + 4), len = le32(data + 8);
    if (off < 30 || off >= size) return {};
    return std::string(reinterpret_cast<const char*>(data) + off,
                       std::size_t(std::min<std::uint64_t>(len, size - off)));
}

// The three new lines, each possibly padded with blanks before its line
// feed (a box deferred to the trailer is written at the widest first).
bool has_box_lines(const std::string& out, int w, int h, int x, int y) {
    char text[3][64];
    std::snprintf(text[0], sizeof text[0], "%%%%BoundingBox: 0 0 %d %d", w, h);
    std::snprintf(text[1], sizeof text[1], "<< /PageSize [%d %d] >> setpagedevice ", w, h);
    std::snprintf(text[2], sizeof text[2], "gsave %d %d translate", x, y);
    for (std::size_t at = out.find(text[0]); at != std::string::npos;
         at = out.find(text[0], at + 1)) {
        std::size_t p = at;
        bool all = true;
        for (const char* line : text) {
            if (out.compare(p, std::strlen(line), line) != 0) {
                all = false;
                break;
            }
            p += std::strlen(line);
            while (p < out.size() && out[p] == ' ')
                ++p;
            if (p >= out.size() || out[p++] != '\n') {
                all = false;
                break;
            }
        }
        if (all) return true;
    }
    return false;
}

// The three lines at their widest: 32-bit values of 11 characters.
constexpr std::size_t kWidestBoxLines = 42 + 56 + 39 + 3;

void check_lines(const std::string& path, const std::string& sect, int limit) {
    std::vector<char> a(std::size_t(limit) + 1), b(std::size_t(limit) + 1);
    vk::eps::LineReader reader;
    CHECK(reader.open(path.c_str()));
    std::string sectPath = work_dir() + "/section";
    write_all(sectPath, sect);
    std::FILE* f = std::fopen(sectPath.c_str(), "rb");
    CHECK(f);
    std::string joined;
    for (;;) {
        std::int32_t n = vk::macfgets(a.data(), limit, reader);
        std::int32_t m = vk::macfgets(b.data(), limit, f);
        CHECK(n == m);
        if (n == 0) break;
        CHECK(n > 0 && n <= limit - 1);
        CHECK(a[std::size_t(n)] == '\0');
        CHECK(std::memcmp(a.data(), b.data(), std::size_t(n)) == 0);
        char last = a[std::size_t(n) - 1];
        bool ended = last == '\n' || last == '\r';
        CHECK(std::memchr(a.data(), '\n', std::size_t(n) - 1) == nullptr);
        CHECK(std::memchr(a.data(), '\r', std::size_t(n) - 1) == nullptr);
        if (!ended && n < limit - 1)
            CHECK(joined.size() + std::size_t(n) == sect.size()); // only the last piece
        joined.append(a.data(), std::size_t(n));
    }
    std::fclose(f);
    CHECK(!reader.error());
    CHECK(joined == sect);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string& dir = work_dir();
    vk::tmpPath = dir + "/tmp";
    vk::doDebug = false;
    std::string input = dir + "/in.eps";
    write_all(input, {reinterpret_cast<const char*>(data), size});
    vk::console::clear();

    bool found = vk::scanfile(input.c_str());
    std::string tmpname;
    int w = -1, h = -1;
    int r = vk::prepare_eps(input.c_str(), tmpname, &w, &h);
    CHECK(tmpname == vk::tmpPath + "/tmp1.eps");
    std::string sect = section(data, size);
    if (r == 1) {
        CHECK(found);
        CHECK(vk::console::document().empty());
        CHECK(w == vk::eps::width && h == vk::eps::height);
        std::string out = read_all(tmpname);
        CHECK(w > 0 && h > 0);
        CHECK(has_box_lines(out, w, h, vk::eps::xoffset, vk::eps::yoffset));
        CHECK(out.size() >= 10 && out.compare(out.size() - 10, 10, "grestore \n") == 0);
        CHECK(out.size() <= sect.size() + kWidestBoxLines + 10);
        std::remove(tmpname.c_str());
    } else {
        CHECK(r == 0);
        CHECK(!exists(tmpname));
        CHECK(!vk::console::document().empty());
    }

    int limit = size ? 2 + data[0] % 64 : 2;
    check_lines(input, sect, limit);
    check_lines(input, sect, vk::eps::kLineLimit);

    std::string text(reinterpret_cast<const char*>(data), size);
    std::int32_t values[8];
    vk::read_number(text.c_str(), 8, values);
    return 0;
}
