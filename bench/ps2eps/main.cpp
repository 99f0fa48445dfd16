// A tiny driver for bench/ps2eps.sh: one PostScript-to-EPS conversion in
// process, as a request in the background runs it (the script waited for
// synchronously, no sheet). Exit status 0 when the EPS was written.
#include "app/console/output.h"
#include "app/conversions/conversions.h"
#include "app/runner/runner.h"
#include "app/runner/toolenv.h"
#include "app/state/state.h"

#include "bench/support/headless.h"

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: vk_bench_ps2eps BUNDLE_CONTENTS INPUT.ps\n");
        return 2;
    }
    vkbench::start_headless(argv[1], true);
    vk::do_ps2eps(argv[2]);
    const std::string& d = vk::console::document();
    return d.find("Processing complete.") != std::string::npos ? 0 : 1;
}
