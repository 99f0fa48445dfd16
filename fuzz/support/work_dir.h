// A private folder for one fuzzing process, with the "tmp" folder that EPS
// preparation writes its temporary into; the files named are removed with it
// at exit, so a long run leaves nothing behind.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

namespace vkfuzz {

inline const std::string& work_dir(const char* tag, std::initializer_list<const char*> files) {
    static std::vector<std::string> removeAtExit;
    static const std::string dir = [&] {
        const char* base = std::getenv("TMPDIR");
        std::string tmpl =
            std::string(base && *base ? base : "/tmp") + "/vkfuzz-" + tag + "-XXXXXX";
        if (!mkdtemp(tmpl.data())) std::abort();
        if (mkdir((tmpl + "/tmp").c_str(), 0700) != 0) std::abort();
        for (const char* name : {"/tmp/tmp1.eps", "/tmp"})
            removeAtExit.push_back(tmpl + name);
        for (const char* name : files)
            removeAtExit.push_back(tmpl + "/" + name);
        removeAtExit.push_back(tmpl);
        std::atexit([] {
            for (const std::string& path : removeAtExit)
                std::remove(path.c_str());
        });
        return tmpl;
    }();
    return dir;
}

// A file of the work folder written whole; a failure ends the run, since
// every later input would be judged on stale bytes.
inline void write_all(const std::string& path, std::string_view bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) std::abort();
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size())
        std::abort();
    if (std::fclose(f) != 0) std::abort();
}

// The whole of a file; empty when it cannot be read.
inline std::string read_all(const std::string& path) {
    std::string out;
    if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
        char buf[65536];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
            out.append(buf, n);
        std::fclose(f);
    }
    return out;
}

} // namespace vkfuzz
