// eps_prepare <input.eps> <temporary folder>: writes <folder>/tmp1.eps.
// Exits 0 when the preparation succeeded; the console text goes to stderr.
#include "app/console/output.h"
#include "app/eps/eps.h"
#include "app/state/state.h"

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: eps_prepare <input.eps> <temporary folder>\n");
        return 2;
    }
    vk::tmpPath = argv[2];
    std::string tmpname;
    int width = 0, height = 0;
    int ok = vk::prepare_eps(argv[1], tmpname, &width, &height);
    const std::string& said = vk::console::document();
    if (!said.empty()) std::fwrite(said.data(), 1, said.size(), stderr);
    return ok == 1 ? 0 : 1;
}
