// One PostScript-to-PDF run through the whole protocol, in the foreground:
// the script is started, the wait polls and sleeps until the completion
// signal, the worksheet is copied. For measuring what the protocol adds to
// Ghostscript's own time.
#include "app/console/output.h"
#include "app/conversions/conversions.h"
#include "app/runner/runner.h"
#include "app/runner/toolenv.h"
#include "app/state/state.h"

#include "bench/support/headless.h"

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: vk_bench_protocol BUNDLE_CONTENTS INPUT.ps OUTPUT.pdf\n");
        return 2;
    }
    vkbench::start_headless(argv[1], false);
    vk::do_ps2pdf2(argv[2], argv[3]);
    const std::string& d = vk::console::document();
    bool ok = d.find("Processing complete.") != std::string::npos && !vk::last_run_failed();
    return ok ? 0 : 1;
}
