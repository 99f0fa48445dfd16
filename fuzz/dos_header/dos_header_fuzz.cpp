// Fuzzes the DOS EPS binary header: the 30 bytes that name the PostScript
// section of a file with a preview. The input's first byte picks how the
// header is made (as given, or with the magic number set and the offset and
// length folded into the file's size so that they land in, at and just past
// the file); the rest is the file. Invariants on every input:
//   - the reader yields exactly the section the header names, clipped to the
//     file (nothing for an offset inside the header or past the end), read
//     through next_line and plain_lines in an order the input picks;
//   - preparing the file gives what preparing its section as a plain file
//     gives: same result, same temporary file, same message;
//   - a file without the magic number is read whole.
#include "app/console/output.h"
#include "app/eps/eps.h"
#include "app/state/state.h"
#include "fuzz/support/check.h"
#include "fuzz/support/work_dir.h"

#include <algorithm>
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
    return vkfuzz::work_dir("dos", {"dos.eps", "plain.eps"});
}

using vkfuzz::read_all;
using vkfuzz::write_all;

std::uint32_t get32(const std::string& s, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = v << 8 | std::uint8_t(s[at + std::size_t(i)]);
    return v;
}

void put32(std::string& s, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        s[at + std::size_t(i)] = char(v >> (8 * i));
}

// What the header names, worked out without the reader.
std::string section(const std::string& file) {
    const bool magic = file.size() >= 4 && std::uint8_t(file[0]) == 0xC5 &&
                       std::uint8_t(file[1]) == 0xD0 && std::uint8_t(file[2]) == 0xD3 &&
                       std::uint8_t(file[3]) == 0xC6;
    if (!magic) return file;
    if (file.size() < 12) return {};
    const std::uint64_t off = get32(file, 4), len = get32(file, 8);
    if (off < 30 || off >= file.size()) return {};
    return file.substr(std::size_t(off),
                       std::size_t(std::min<std::uint64_t>(len, file.size() - off)));
}

// The whole section through the reader, plain runs and single lines mixed
// as the choices say.
std::string read_through(const std::string& path, const std::string& choices, bool magic) {
    vk::eps::LineReader reader;
    CHECK(reader.open(path.c_str()));
    CHECK(reader.dos_header() == magic);
    std::vector<char> scratch(vk::eps::kLineLimit);
    std::string got;
    for (std::size_t step = 0;; ++step) {
        if (choices.empty() || std::uint8_t(choices[step % choices.size()]) & 1)
            got.append(reader.plain_lines(vk::eps::kLineLimit));
        std::string_view line = reader.next_line(vk::eps::kLineLimit, scratch.data());
        if (line.empty()) break;
        got.append(line);
    }
    CHECK(!reader.error());
    return got;
}

struct Prepared {
    int result;
    std::string file, said;
};

Prepared prepare(const std::string& path) {
    vk::console::clear();
    std::string tmpname;
    int w = 0, h = 0;
    Prepared p;
    p.result = vk::prepare_eps(path.c_str(), tmpname, &w, &h);
    p.file = read_all(tmpname);
    std::remove(tmpname.c_str());
    p.said = vk::console::document();
    // The messages name the input; the comparison is of the rest.
    for (std::size_t at; (at = p.said.find(path)) != std::string::npos;)
        p.said.replace(at, path.size(), "INPUT");
    return p;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 + 30) return 0;
    const std::string& dir = work_dir();
    vk::tmpPath = dir + "/tmp";
    vk::doDebug = false;
    const std::uint8_t mode = data[0];
    std::string file(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (mode & 1) {
        const unsigned char magic[4] = {0xC5, 0xD0, 0xD3, 0xC6};
        std::memcpy(file.data(), magic, 4);
        // Offsets and lengths that mean something for this file.
        const std::uint32_t span = std::uint32_t(file.size()) + 8;
        if (mode & 2) put32(file, 4, get32(file, 4) % span);
        if (mode & 4) put32(file, 8, get32(file, 8) % span);
    }
    const std::string sect = section(file);
    const bool magic = std::memcmp(file.data(), "\xC5\xD0\xD3\xC6", 4) == 0;
    const std::string dosPath = dir + "/dos.eps", plainPath = dir + "/plain.eps";
    write_all(dosPath, file);
    write_all(plainPath, sect);

    CHECK(read_through(dosPath, file.substr(30, 16), magic) == sect);

    // The section is all the preparation sees; only an empty or NUL-only
    // section is told apart as such when it stands alone, and one that
    // starts with the magic number is a header itself when it does.
    const Prepared a = prepare(dosPath), b = prepare(plainPath);
    const bool nested = sect.compare(0, 4, "\xC5\xD0\xD3\xC6") == 0;
    if (!nested && vk::blank_file(plainPath.c_str()) == vk::Blank::no) {
        CHECK(a.result == b.result);
        CHECK(a.file == b.file);
        CHECK(a.said == b.said);
    } else if (!nested) {
        CHECK(a.result == 0 && a.file.empty());
    }
    if (a.result == 1) {
        CHECK(a.said.empty());
        CHECK(a.file.size() >= 10 && a.file.compare(a.file.size() - 10, 10, "grestore \n") == 0);
    }
    return 0;
}
