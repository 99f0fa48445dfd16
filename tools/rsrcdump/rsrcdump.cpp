// rsrcdump: lists the resources of a resource file, or of a file's resource
// fork kept in its "._" companion, and extracts one resource's bytes.
//
//   rsrcdump FILE            one line per resource: type, ID, attributes,
//                            size, name
//   rsrcdump FILE TYPE ID    the resource's bytes on standard output
//
// Exit status 0 on success, 1 when the input is not what it should be (one
// line on standard error says why), 2 for a wrong command line.
#include "platform/forks/forks.h"
#include "platform/resfile/resfile.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>

namespace {

using namespace vk;

int failure(const std::string& why) {
    std::fprintf(stderr, "rsrcdump: %s\n", why.c_str());
    return 1;
}

int usage() {
    std::fputs("usage: rsrcdump FILE [TYPE ID]\n", stderr);
    return 2;
}

// Printable ASCII as it is, everything else (Mac Roman, control bytes) as
// \xNN, so that one resource stays one line.
std::string escaped(std::string_view bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        if (c >= 0x20 && c < 0x7F && c != '\\' && c != '"') {
            out += char(c);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        }
    }
    return out;
}

std::string attribute_names(std::uint8_t a) {
    static const struct {
        std::uint8_t bit;
        const char* name;
    } names[] = {{resfile::resSysHeap, "sysheap"}, {resfile::resPurgeable, "purgeable"},
                 {resfile::resLocked, "locked"},   {resfile::resProtected, "protected"},
                 {resfile::resPreload, "preload"}, {resfile::resChanged, "changed"}};
    std::string out;
    for (const auto& n : names)
        if (a & n.bit) out += (out.empty() ? "" : ",") + std::string(n.name);
    return out.empty() ? "-" : out;
}

// The resource map of FILE: its companion's resource fork when it has one,
// else FILE itself read as a resource file. source names what was read.
bool load(const std::string& path, resfile::ResourceFile& file, std::string& source,
          std::string& error) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    std::string fork;
    switch (forks::read_resource_fork(path, fork, &error)) {
    case forks::Status::ok: {
        source = "resource fork in " + forks::companion_path(path);
        std::string why;
        auto parsed = resfile::parse(fork, &why);
        if (!parsed) {
            error = forks::companion_path(path) + ": resource fork is damaged: " + why;
            return false;
        }
        file = std::move(*parsed);
        return true;
    }
    case forks::Status::absent:
        break;
    case forks::Status::damaged:
    case forks::Status::io_error:
        return false;
    }
    source = "resource file";
    switch (resfile::read_file(path, file, &error)) {
    case resfile::ReadStatus::ok:
        return true;
    case resfile::ReadStatus::damaged:
        if (error.rfind(path + ": ", 0) == 0) error.erase(0, path.size() + 2);
        error = path + ": not a resource file: " + error;
        return false;
    default:
        return false;
    }
}

int list(const std::string& path, const resfile::ResourceFile& file, const std::string& source) {
    std::printf("%s: %s, %zu resource%s, map attributes 0x%04x\n", path.c_str(), source.c_str(),
                file.resources.size(), file.resources.size() == 1 ? "" : "s", file.fileAttributes);
    for (const resfile::Resource& r : file.resources) {
        std::printf("'%s' %6d  0x%02x %-16s %8zu", escaped(resfile::fourcc_text(r.type)).c_str(),
                    r.id, r.attributes, attribute_names(r.attributes).c_str(), r.data.size());
        if (r.name) std::printf("  \"%s\"", escaped(*r.name).c_str());
        std::printf("\n");
    }
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) return failure("cannot write the listing");
    return 0;
}

bool parse_id(const std::string& text, std::int16_t& id) {
    int value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < -32768 || value > 32767)
        return false;
    id = std::int16_t(value);
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2 && argc != 4) return usage();
    const std::string path = argv[1];
    std::uint32_t type = 0;
    std::int16_t id = 0;
    if (argc == 4) {
        // A type shorter than four characters is padded with spaces: "STR".
        std::string code = argv[2];
        if (code.empty() || code.size() > 4)
            return failure("resource type must be 1 to 4 characters: \"" + escaped(code) + "\"");
        code.resize(4, ' ');
        for (char c : code)
            type = (type << 8) | std::uint8_t(c);
        if (!parse_id(argv[3], id))
            return failure("resource ID must be a number from -32768 to 32767: \"" +
                           escaped(argv[3]) + "\"");
    }

    resfile::ResourceFile file;
    std::string source, error;
    if (!load(path, file, source, error)) return failure(error);
    if (argc == 2) return list(path, file, source);

    const resfile::Resource* r = file.find(type, id);
    if (!r)
        return failure(path + " has no resource '" + escaped(resfile::fourcc_text(type)) + "' " +
                       std::to_string(id) + " (" + source + ")");
    if (std::fwrite(r->data.data(), 1, r->data.size(), stdout) != r->data.size() ||
        std::fflush(stdout) != 0)
        return failure("cannot write the resource");
    return 0;
}
