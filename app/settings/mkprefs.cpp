// Build-time tool: writes the preferences template, a resource file of
// 'Cstr' resources, from the readable table of keys and values.
#include "platform/resfile/resfile.h"

#include <cstdio>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: vk_mkprefs TABLE OUTPUT\n");
        return 1;
    }
    std::ifstream in(argv[1]);
    if (!in) {
        std::fprintf(stderr, "vk_mkprefs: cannot read %s\n", argv[1]);
        return 1;
    }
    vk::resfile::ResourceFile file;
    std::string line;
    int lineno = 0;
    // Ids run up from 128 in table order; empty lines and comments use none.
    std::int16_t id = 128;
    while (std::getline(in, line)) {
        ++lineno;
        if (line.empty() || line[0] == '#') continue;
        auto blank = line.find(' ');
        // Refuses an empty key, a line without a space, and a key over 79 characters, which the
        // settings store would not look up.
        if (blank == 0 || blank == std::string::npos || blank > 79) {
            std::fprintf(stderr, "vk_mkprefs: %s:%d: expected \"KEY value\"\n", argv[1], lineno);
            return 1;
        }
        vk::resfile::Resource r;
        r.type = vk::resfile::fourcc("Cstr");
        r.id = id++;
        r.name = line.substr(0, blank);
        // Only the first space separates key from value: "KEY a b" stores "a b".
        r.data = line.substr(blank + 1);
        r.data.push_back('\0');
        file.put(std::move(r));
    }
    std::string error;
    // Reached only once the whole table has been read, so a malformed line leaves the output file
    // untouched.
    if (!vk::resfile::write_file(argv[2], file, &error)) {
        std::fprintf(stderr, "vk_mkprefs: %s\n", error.c_str());
        return 1;
    }
    return 0;
}
