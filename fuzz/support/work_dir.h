// A private folder for one fuzzing process, with the "tmp" folder that EPS
// preparation writes its temporary into; the files named are removed with it
// at exit, so a long run leaves nothing behind.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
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

} // namespace vkfuzz
